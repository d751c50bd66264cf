"""The Pascucci et al. (2004) benchmark disks as run by the validation and shipped in
examples/pascucci_tau*.

The model is kivortools' benchmark disk (star, dust, density, radial grid with the inner
rim refined until its first cell has tau_V < 0.05) on a theta grid shaped for the
benchmark observables: the inclination bins of the escaping spectrum are the theta rows,
so wide rows near the pole, where the disk holds no dust, collect many more packages for
the 12.5 and 42.5 deg SEDs, while rows of under 1 deg cover the disk from 55 deg to the
midplane (its surface, the rim and the 77.5 deg line of sight).
"""

import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tools"))

from kivortools.examples import (PASCUCCI_RD, PASCUCCI_RHO0_TAU01, PASCUCCI_RIN,  # noqa: E402
                                 PASCUCCI_ROUT, PASCUCCI_ZD, _write_model,
                                 pascucci_opacity, pascucci_rim_levels)
from kivortools.density import pascucci_disk  # noqa: E402
from kivortools.grids import (Grid, frequencies_from_wavelengths,  # noqa: E402
                              refined_radial_grid)

NR_BASE = 100        # log-spaced radial cells 1..1000 AU before the rim refinement
NTHETA = 50          # listed theta points (upper half; the solver mirrors them)


def benchmark_theta_grid(n=NTHETA, pole_step=10.0, eq_step=1.0, transition=45.0, width=6.0):
    """Upper-half theta centres [rad]: the spacing goes smoothly (tanh in theta) from about
    pole_step degrees at the pole to eq_step at the midplane around `transition`, scaled
    so that n points fill 0..90 deg; the first centre sits half a step from the pole."""
    th = np.linspace(0.0, 90.0, 90001)
    step = eq_step + (pole_step - eq_step) * 0.5 * (1.0 + np.tanh((transition - th) / width))
    g = np.concatenate(([0.0], np.cumsum(0.5 * (1.0 / step[1:] + 1.0 / step[:-1])
                                         * np.diff(th))))
    g *= n / g[-1]
    centres = np.interp(np.arange(n) + 0.5, g, th)
    return np.radians(centres)


def write_benchmark(directory, tau_v, nphot, nphotdiff=None):
    """All input files of one benchmark disk in `directory`; returns the Grid.
    The diffusion fix-up (nphotdiff = 30) is on for tau_V >= 10 unless nphotdiff is given."""
    nlev = pascucci_rim_levels(tau_v, NR_BASE)
    r = refined_radial_grid(PASCUCCI_RIN, PASCUCCI_ROUT, NR_BASE, nlev)
    theta = benchmark_theta_grid()
    op = pascucci_opacity()
    nu = frequencies_from_wavelengths(op.lam)
    grid = Grid(r, theta, True, nu)
    rho = pascucci_disk(grid, PASCUCCI_RHO0_TAU01 * tau_v / 0.1, PASCUCCI_RIN, PASCUCCI_ROUT,
                        PASCUCCI_RD, PASCUCCI_ZD)
    params = {"nphot": int(nphot), "imethod": 2, "istarsurf": 1}
    if nphotdiff is None:
        nphotdiff = 30 if tau_v >= 10.0 else 0
    if nphotdiff:
        params["nphotdiff"] = int(nphotdiff)
    return _write_model(directory, r, theta, nu, (op.kappa_abs, op.kappa_sca), rho[None], params)


if __name__ == "__main__":  # print the theta grid
    t = np.degrees(benchmark_theta_grid())
    print(" ".join(f"{x:.2f}" for x in t))
    print("steps:", " ".join(f"{x:.2f}" for x in np.diff(t)), "last:", f"{2 * (90 - t[-1]):.2f}")


def example_main(tau_v, default_dir):
    """Command line of examples/pascucci_tau*/make_inputs.py: write the disk of one optical depth."""
    import argparse

    ap = argparse.ArgumentParser(
        description=f"Input files of the Pascucci et al. (2004) benchmark disk with tau_V = {tau_v}.")
    ap.add_argument("--dir", default=default_dir)
    ap.add_argument("--nphot", type=int, default=2_000_000)
    a = ap.parse_args()
    write_benchmark(a.dir, tau_v, a.nphot)
