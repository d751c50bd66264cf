"""Ready-made models: a small example disk and the four Pascucci et al. (2004) benchmark
disks.  Each generator writes every input file the solver needs into a directory.
"""

import math
import os

import numpy as np

from .constants import AU, M_SUN, R_SUN
from .density import dust_mass, pascucci_disk, write_dustdens
from .grids import (Grid, frequencies_from_wavelengths, log_wavelength_grid,
                    refined_radial_grid, theta_grid, write_frequency, write_radius,
                    write_theta)
from .opacity import opacity_from_cross_sections, read_cross_section_table, write_dustopac
from .params import write_kivor_inp
from .star import write_blackbody_star

# The published data files: installed inside the package (kivortools/data), in the source
# tree beside it (tools/data).
_HERE = os.path.dirname(os.path.abspath(__file__))
DATA_DIR = next((d for d in (os.path.join(_HERE, "data"), os.path.join(_HERE, os.pardir, "data"))
                 if os.path.isdir(d)), os.path.join(_HERE, os.pardir, "data"))
PASCUCCI_DUST = os.path.join(DATA_DIR, "dust_a0.12um_Csca_Cext.dat")

# The benchmark problem of Pascucci et al. (2004), A&A 417, 793.
PASCUCCI_TSTAR = 5800.0
PASCUCCI_RIN = 1.0 * AU
PASCUCCI_ROUT = 1000.0 * AU
PASCUCCI_RD = 500.0 * AU
PASCUCCI_ZD = 125.0 * AU
PASCUCCI_RHO0_TAU01 = 8.2068e-23      # g/cm^3 for tau_V = 0.1; scales with tau_V
PASCUCCI_GRAIN_MASS = 2.6058e-14      # g: a = 0.12 micron, 3.6 g/cm^3
PASCUCCI_TAUS = (0.1, 1.0, 10.0, 100.0)


def pascucci_opacity():
    """The benchmark's dust (per gram) on its own 61 wavelengths."""
    lam, c_abs, c_sca = read_cross_section_table(PASCUCCI_DUST, "lam,csca,cext", unit="m2")
    return opacity_from_cross_sections(lam, c_abs, c_sca, PASCUCCI_GRAIN_MASS, unit="m2")


def _write_model(directory, r, theta, nu, opacity, rho, params):
    os.makedirs(directory, exist_ok=True)
    p = lambda n: os.path.join(directory, n)
    grid = Grid(r, theta, True, nu)
    write_radius(p("radius.inp"), r)
    write_theta(p("theta.inp"), theta, mirror=True)
    write_frequency(p("frequency.inp"), nu)
    write_dustopac(directory, [opacity], nu)
    write_dustdens(p("dustdens.inp"), rho, grid, nspec=1)
    write_blackbody_star(directory, nu, PASCUCCI_TSTAR, R_SUN, M_SUN)
    write_kivor_inp(p("kivor.inp"), params)
    return grid


def make_example(directory, nphot=20000, nr=40, ntheta=20, nfreq=40, tau_v=1.0):
    """A small flared disk around a sun-like star (5800 K, 1 R_sun, 1 M_sun).

    The disk is the benchmark disk (1..1000 AU, tau_V = 1 by default) on a coarse grid:
    nr radial points (6 of them refining the inner rim), ntheta listed theta points
    refined to the midplane, nfreq wavelengths log-spaced over the dust table
    (0.12..2000 micron).  Returns the Grid.
    """
    nlev = 6
    r = refined_radial_grid(PASCUCCI_RIN, PASCUCCI_ROUT, nr - nlev, nlev)
    theta = theta_grid(ntheta, refine=2.0)
    lam = log_wavelength_grid(0.12, 2000.0, nfreq)
    nu = frequencies_from_wavelengths(lam)
    opac = pascucci_opacity().on_frequencies(nu, extrapolate="error")
    grid = Grid(r, theta, True, nu)
    rho = pascucci_disk(grid, PASCUCCI_RHO0_TAU01 * tau_v / 0.1, PASCUCCI_RIN,
                        PASCUCCI_ROUT, PASCUCCI_RD, PASCUCCI_ZD)
    params = {"nphot": nphot, "iseed": -17933201, "imethod": 2, "istarsurf": 1}
    return _write_model(directory, r, theta, nu, (opac.kappa_abs, opac.kappa_sca), rho[None],
                        params)


def pascucci_rim_levels(tau_v, nr_base, tau_cell=0.05):
    """Refinement levels so that the first cell's midplane radial optical depth at
    550 nm stays below tau_cell."""
    op = pascucci_opacity()
    iv = int(np.argmin(np.abs(op.lam - 0.55)))
    kext = op.kappa_abs[iv] + op.kappa_sca[iv]
    rho_rim = PASCUCCI_RHO0_TAU01 * tau_v / 0.1 * (PASCUCCI_RD / PASCUCCI_RIN)
    width = PASCUCCI_RIN * ((PASCUCCI_ROUT / PASCUCCI_RIN) ** (1.0 / nr_base) - 1.0)
    tau0 = rho_rim * kext * width
    return max(0, int(math.ceil(math.log2(tau0 / tau_cell)))) if tau0 > tau_cell else 0


def pascucci_theta_grid(n=50, pole_step=10.0, eq_step=1.0, transition=45.0, width=6.0):
    """Upper-half theta centres [rad] shaped for the benchmark observables.

    The inclination bins of the escaping spectrum are the theta rows, so wide rows near the
    pole, where the disk holds no dust, collect many packages for the 12.5 and 42.5 deg
    SEDs, while rows of under 1 deg cover the disk from 55 deg to the midplane (its
    surface, the rim and the 77.5 deg line of sight). The spacing goes smoothly (tanh in
    theta) from about pole_step degrees at the pole to eq_step at the midplane around
    `transition`, scaled so that n points fill 0..90 deg; the first centre sits half a
    step from the pole.
    """
    th = np.linspace(0.0, 90.0, 90001)
    step = eq_step + (pole_step - eq_step) * 0.5 * (1.0 + np.tanh((transition - th) / width))
    g = np.concatenate(([0.0], np.cumsum(0.5 * (1.0 / step[1:] + 1.0 / step[:-1])
                                         * np.diff(th))))
    g *= n / g[-1]
    centres = np.interp(np.arange(n) + 0.5, g, th)
    return np.radians(centres)


def make_pascucci(directory, tau_v, nphot=1000000, nr_base=100, ntheta=50, theta_refine=None,
                  nphotdiff=None):
    """One Pascucci et al. (2004) benchmark disk (tau_V = 0.1, 1, 10 or 100).

    Radial grid: nr_base log-spaced cells 1..1000 AU plus halvings of the first cell
    until its radial tau_V is below 0.05 (at most 130 points); theta: ntheta listed
    points, by default the benchmark grid of pascucci_theta_grid (the shipped
    examples/pascucci_tau* and the validation), or with theta_refine = R the grid
    theta_grid(ntheta, R) refined to the midplane; frequencies: the 61 wavelengths of
    the benchmark dust table.  The diffusion fix-up is enabled (nphotdiff = 30) for
    tau_V >= 10 unless nphotdiff is given.  Returns the Grid.
    """
    nlev = pascucci_rim_levels(tau_v, nr_base)
    r = refined_radial_grid(PASCUCCI_RIN, PASCUCCI_ROUT, nr_base, nlev)
    theta = pascucci_theta_grid(ntheta) if theta_refine is None else theta_grid(ntheta, theta_refine)
    op = pascucci_opacity()
    nu = frequencies_from_wavelengths(op.lam)
    grid = Grid(r, theta, True, nu)
    rho = pascucci_disk(grid, PASCUCCI_RHO0_TAU01 * tau_v / 0.1, PASCUCCI_RIN,
                        PASCUCCI_ROUT, PASCUCCI_RD, PASCUCCI_ZD)
    params = {"nphot": int(nphot), "imethod": 2, "istarsurf": 1}
    if nphotdiff is None:
        nphotdiff = 30 if tau_v >= 10.0 else 0
    if nphotdiff:
        params["nphotdiff"] = int(nphotdiff)
    return _write_model(directory, r, theta, nu, (op.kappa_abs, op.kappa_sca), rho[None],
                        params)


def make_pascucci_all(directory, **kw):
    """The four benchmark disks in directory/tau0.1, tau1, tau10, tau100."""
    out = {}
    for tau in PASCUCCI_TAUS:
        out[tau] = make_pascucci(os.path.join(directory, f"tau{tau:g}"), tau, **kw)
    return out


def model_dust_mass(grid, rho):
    return dust_mass(grid, rho)
