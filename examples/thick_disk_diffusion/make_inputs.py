#!/usr/bin/python3
"""Input files of an optically thick disk around a T Tauri star, with the diffusion
fix-up of the cells deep in the disk that few photon packages reach.

Star: 4000 K, 2 R_sun, 0.7 M_sun.  Disk: 0.5 .. 200 AU, surface density ~ R^-1,
Gaussian vertical profile with h = 10 AU (R / 100 AU)^1.125, dust mass 1e-4 M_sun
(vertical tau_V ~ 1e4 at 1 AU), the 0.12 micron silicate grains of the Pascucci et al.
(2004) benchmark.  Grid: 70 radial points (the inner rim refined), 40 listed theta points
refined towards the midplane, the 61 wavelengths of the dust table.

    make_inputs.py [--dir DIR] [--nphot N] [--nvstr K]

With --nvstr K the run also iterates the vertical structure K times (the model of
examples/thick_disk_vstruct).
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, os.pardir, "tools"))

from kivortools.cli import integer, run_script, script_parser  # noqa: E402
from kivortools.constants import AU, M_SUN, R_SUN  # noqa: E402
from kivortools.density import powerlaw_disk, scale_to_mass, write_dustdens  # noqa: E402
from kivortools.examples import pascucci_opacity  # noqa: E402
from kivortools.grids import (Grid, frequencies_from_wavelengths, refined_radial_grid,  # noqa: E402
                              theta_grid, write_frequency, write_radius, write_theta)
from kivortools.opacity import write_dustopac  # noqa: E402
from kivortools.params import write_kivor_inp  # noqa: E402
from kivortools.star import write_blackbody_star  # noqa: E402

RIN, ROUT = 0.5 * AU, 200.0 * AU
MDUST = 1e-4 * M_SUN


def make(directory, nphot, nvstr=0):
    os.makedirs(directory, exist_ok=True)
    p = lambda n: os.path.join(directory, n)
    r = refined_radial_grid(RIN, ROUT, 62, 8)
    theta = theta_grid(40, refine=2.0)
    op = pascucci_opacity()
    nu = frequencies_from_wavelengths(op.lam)
    grid = Grid(r, theta, True, nu)
    rho = powerlaw_disk(grid, sigma0=1.0, r0=100.0 * AU, plsig=1.0, h0=10.0 * AU, plh=1.125,
                        rin=RIN, rout=ROUT)
    rho = scale_to_mass(grid, rho, MDUST)
    write_radius(p("radius.inp"), r)
    write_theta(p("theta.inp"), theta, mirror=True)
    write_frequency(p("frequency.inp"), nu)
    write_dustopac(directory, [(op.kappa_abs, op.kappa_sca)], nu)
    write_dustdens(p("dustdens.inp"), rho[None], grid, nspec=1)
    write_blackbody_star(directory, nu, 4000.0, 2.0 * R_SUN, 0.7 * M_SUN)
    params = {"nphot": nphot, "imethod": 2, "istarsurf": 1, "nphotdiff": 30}
    if nvstr:
        params["nvstr"] = nvstr
    write_kivor_inp(p("kivor.inp"), params)


if __name__ == "__main__":
    ap = script_parser("make_inputs.py", __doc__.split("\n\n")[0])
    ap.add_argument("--dir", default=HERE)
    ap.add_argument("--nphot", type=integer(1, 2**31 - 1), default=500_000)
    ap.add_argument("--nvstr", type=integer(0), default=0)
    a = ap.parse_args()
    sys.exit(run_script("make_inputs.py", make, a.dir, a.nphot, a.nvstr))
