#!/usr/bin/python3
"""Input files of a spherical dusty envelope heated from inside by its star and from
outside by an interstellar radiation field.

Star: 4000 K, 2 R_sun, 0.7 M_sun.  Envelope: rho ~ r^-1.5 from 5 to 10,000 AU, dust
mass 1e-3 M_sun (radial tau_V ~ 16), the 0.12 micron silicate grains of the Pascucci et
al. (2004) benchmark.  External field (external_meanint.inp): an ISRF-like sum of diluted
blackbodies, the three stellar components of Mathis, Mezger & Panagia (1983; W = 1e-14,
1e-13, 4e-13 at 7500, 4000, 3000 K) plus the 2.728 K cosmic background.  Grid: 80 radial
points (the inner edge refined), 10 listed theta points (the model is spherical, the
theta rows only bin the escaping spectrum), the 61 wavelengths of the dust table.

    make_inputs.py [--dir DIR] [--nphot N] [--no-isrf]
"""
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, os.pardir, "tools"))

from kivortools.cli import integer, run_script, script_parser  # noqa: E402
from kivortools.constants import AU, M_SUN, R_SUN  # noqa: E402
from kivortools.density import powerlaw_envelope, scale_to_mass, write_dustdens  # noqa: E402
from kivortools.examples import pascucci_opacity  # noqa: E402
from kivortools.grids import (Grid, frequencies_from_wavelengths, refined_radial_grid,  # noqa: E402
                              theta_grid, write_frequency, write_radius, write_theta)
from kivortools.opacity import write_dustopac  # noqa: E402
from kivortools.params import write_kivor_inp  # noqa: E402
from kivortools.sources import write_external_meanint  # noqa: E402
from kivortools.star import planck_bnu, write_blackbody_star  # noqa: E402

RIN, ROUT = 5.0 * AU, 1.0e4 * AU
MDUST = 1e-3 * M_SUN
# (dilution W, temperature K) of the ISRF-like field
ISRF = ((1.0e-14, 7500.0), (1.0e-13, 4000.0), (4.0e-13, 3000.0), (1.0, 2.728))


def isrf_meanint(nu):
    """J_ext(nu) [erg cm^-2 s^-1 Hz^-1 sr^-1]: sum of W B_nu(T)."""
    return sum(w * planck_bnu(nu, t) for w, t in ISRF)


def make(directory, nphot, isrf=True):
    os.makedirs(directory, exist_ok=True)
    p = lambda n: os.path.join(directory, n)
    r = refined_radial_grid(RIN, ROUT, 76, 4)
    theta = theta_grid(10, refine=1.0)
    op = pascucci_opacity()
    nu = frequencies_from_wavelengths(op.lam)
    grid = Grid(r, theta, True, nu)
    rho = powerlaw_envelope(grid, rho0=1.0, r0=RIN, plrho=1.5, rin=RIN, rout=ROUT)
    rho = scale_to_mass(grid, rho, MDUST)
    write_radius(p("radius.inp"), r)
    write_theta(p("theta.inp"), theta, mirror=True)
    write_frequency(p("frequency.inp"), nu)
    write_dustopac(directory, [(op.kappa_abs, op.kappa_sca)], nu)
    write_dustdens(p("dustdens.inp"), rho[None], grid, nspec=1)
    write_blackbody_star(directory, nu, 4000.0, 2.0 * R_SUN, 0.7 * M_SUN)
    if isrf:
        write_external_meanint(p("external_meanint.inp"), nu, isrf_meanint(nu), nu_model=nu)
    elif os.path.exists(p("external_meanint.inp")):
        os.remove(p("external_meanint.inp"))
    write_kivor_inp(p("kivor.inp"), {"nphot": nphot, "imethod": 2, "istarsurf": 1})


if __name__ == "__main__":
    ap = script_parser("make_inputs.py", __doc__.split("\n\n")[0])
    ap.add_argument("--dir", default=HERE)
    ap.add_argument("--nphot", type=integer(1, 2**31 - 1), default=1_000_000)
    ap.add_argument("--no-isrf", action="store_true", help="star only, no external field")
    a = ap.parse_args()
    sys.exit(run_script("make_inputs.py", make, a.dir, a.nphot, not a.no_isrf))
