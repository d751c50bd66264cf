"""A model directory read as the solver reads it, and what follows from it before any run:
optical depths, dust masses, luminosities.

Optical depths are those of extinction (absorption plus scattering) at one wavelength,
0.55 micron by default (the V band), with the opacities interpolated log-log between the
model's own frequencies: tau = sum of rho_s kappa_ext,s over the species, times the path.
"""

import math
import os

import numpy as np

from . import ModelError
from .constants import C_LIGHT, MICRON, SSTAR_FACTOR
from .density import read_dustdens
from .grids import Grid, read_counted_column, read_radius, read_theta

LAMBDA_V = 0.55      # micron
M_SUN_SOLVER = 1.99e33   # the solar mass with which the solver prints dust masses
PI = 3.141592653589793
FOURPI = 12.566370614359172


def path_in(directory, name):
    return os.path.join(directory, name)


def grid_of(directory):
    """The Grid of radius.inp and theta.inp (walls as the solver derives them)."""
    r = read_radius(path_in(directory, "radius.inp"))
    theta, mirror = read_theta(path_in(directory, "theta.inp"))
    return Grid(r, theta, mirror)


def density_of(directory, grid):
    """dustdens.inp as the solver stores it: (nspec, nr, nth), values below 1e-90 (and
    NaN) raised to 1e-90; ModelError when its header does not fit the grid."""
    rho = read_dustdens(path_in(directory, "dustdens.inp"))
    if rho.shape[1:] != (grid.nr, grid.nth):
        raise ModelError(f"dustdens.inp holds {rho.shape[1]} x {rho.shape[2]} cells, the grid "
                         f"{grid.nr} x {grid.nth} (kivor stops with code 721)")
    return np.where(np.isnan(rho) | (rho < 1e-90), 1e-90, rho)


def kappa_ext_at(nu, species, lam_micron=LAMBDA_V):
    """Extinction opacity (cm^2/g) of each species at the wavelength, interpolated log-log
    between the model frequencies nu; returns (kappa (nspec,), the wavelength used, which is
    the nearest end of the grid when the wavelength lies outside it)."""
    lam = C_LIGHT / np.asarray(nu, dtype=float) / MICRON
    order = np.argsort(lam)
    lam_s = lam[order]
    used = float(np.clip(lam_micron, lam_s[0], lam_s[-1]))
    out = []
    for sp in species:
        kext = (sp.opacity.kappa_abs.sum(1) + sp.opacity.kappa_sca.sum(1))[order]
        if lam_s.size == 1:
            out.append(float(kext[0]))
        else:
            out.append(float(np.exp(np.interp(math.log(used), np.log(lam_s),
                                              np.log(np.maximum(kext, 1e-300))))))
    return np.array(out), used


def extinction(rho, kext):
    """Extinction coefficient (1/cm) of every cell: sum over species of rho_s kappa_s."""
    return np.tensordot(np.asarray(kext, dtype=float), np.asarray(rho, dtype=float), axes=1)


def radial_tau(grid, alpha):
    """Radial optical depth from the inner edge of the grid outward: (to the centre of
    every cell (nr, nth), through every theta row to the outer edge (nth))."""
    dr = np.diff(grid.ri)[:, None]
    cells = alpha * dr
    to_centre = np.cumsum(cells, axis=0) - 0.5 * cells
    return to_centre, cells.sum(axis=0)


def vertical_tau(grid, alpha):
    """Optical depth from the pole to the midplane along the sphere of each radius,
    sum of alpha r dtheta over the rows (nr)."""
    dth = np.abs(np.diff(grid.thetai))[None, :]
    return (alpha * grid.r[:, None] * dth).sum(axis=1)


def cell_tau(grid, alpha):
    """Optical depth of every cell across its radial width and across its polar width."""
    dr = np.diff(grid.ri)[:, None]
    dth = np.abs(np.diff(grid.thetai))[None, :]
    return alpha * dr, alpha * grid.r[:, None] * dth


def frequency_weights(nu, directory=None):
    """The solver's frequency integration weights: dustopac_fwgt.inp when it exists in
    the directory, else the trapezoidal weights of the grid (1 for a single frequency;
    none, returned as zeros, for 2 to 5 frequencies)."""
    nu = np.asarray(nu, dtype=float)
    if directory is not None and os.path.exists(path_in(directory, "dustopac_fwgt.inp")):
        w = read_counted_column(path_in(directory, "dustopac_fwgt.inp"))
        if w.size != nu.size:
            raise ModelError(f"dustopac_fwgt.inp holds {w.size} weights for {nu.size} "
                             "frequencies (kivor stops with code 13)")
        return w
    n = nu.size
    if n == 1:
        return np.ones(1)
    if n <= 5:
        return np.zeros(n)
    w = np.empty(n)
    w[0] = 0.5 * abs(nu[1] - nu[0])
    w[-1] = 0.5 * abs(nu[-1] - nu[-2])
    w[1:-1] = 0.5 * np.abs(nu[2:] - nu[:-2])
    return w


def stellar_luminosity(fnu_1pc, rstar, weights):
    """L_star (erg/s) as the solver sums it: pi S_star 4 pi R^2 w over the frequencies,
    S_star = 3.030841e36 F_nu(1 pc) / R^2."""
    s_star = SSTAR_FACTOR * np.asarray(fnu_1pc) / rstar**2
    return float(np.sum(PI * s_star * FOURPI * rstar**2 * weights))


def external_luminosity(jext, r_outer, weights):
    """L_ext (erg/s): the same sum with J_ext and the outer radius of the grid."""
    return float(np.sum(PI * np.asarray(jext) * FOURPI * r_outer**2 * weights))


def density_and_tau(directory, grid, lam_micron=LAMBDA_V):
    """(total dust density (nr, nth), radial optical depth from the star to every cell
    centre at the wavelength (nr, nth)) of the model in `directory`, for plots; either is
    None when the files it needs are missing or do not fit the grid."""
    from .grids import read_frequency
    from .opacity import read_dustopac_setup
    try:
        rho = density_of(directory, grid)
    except (ModelError, OSError):
        return None, None
    try:
        nu = read_frequency(path_in(directory, "frequency.inp"))
        species = read_dustopac_setup(directory)
        if len(species) != rho.shape[0] or nu.size == 0 or not np.all(nu > 0) or \
                any(sp.opacity.nfreq != nu.size for sp in species):
            return rho.sum(axis=0), None
        kext, _ = kappa_ext_at(nu, species, lam_micron)
    except (ModelError, OSError):
        return rho.sum(axis=0), None
    return rho.sum(axis=0), radial_tau(grid, extinction(rho, kext))[0]
