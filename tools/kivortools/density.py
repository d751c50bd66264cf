"""Dust density laws evaluated at the cell centres, and the file dustdens.inp.

All density arrays have the shape (nspec, nr, nth) or, for one species, (nr, nth):
radial column ir outer, theta row it (from the pole, upper half only) inner -- the
record order of dustdens.inp.  Lengths in cm, densities in g/cm^3.
"""

import math

import numpy as np

from . import ModelError
from .build import resolve
from .fortio import RecordReader, fmt_double, write_lines


def _rz(grid):
    return grid.rz_centres()


def pascucci_disk(grid, rho0, rin, rout, rd, zd):
    """Flared disk of the Pascucci et al. (2004) benchmark.

    rho = rho0 (R/rd)^-1 exp(-(pi/4) (z/h)^2), h = zd (R/rd)^1.125, for rin <= R <= rout
    in cylindrical radius R (sharp edges), zero elsewhere.
    """
    R, z = _rz(grid)
    inside = (R >= rin) & (R <= rout)
    Rs = np.where(inside, R, rd)
    h = zd * (Rs / rd) ** 1.125
    rho = rho0 * (Rs / rd) ** -1.0 * np.exp(-(math.pi / 4.0) * (z / h) ** 2)
    return np.where(inside, rho, 0.0)


def powerlaw_disk(grid, sigma0, r0, plsig, h0, plh, rin, rout):
    """Disk with surface density Sigma = sigma0 (R/r0)^-plsig (g/cm^2, both halves)
    and a Gaussian vertical profile of scale height h = h0 (R/r0)^plh:
    rho = Sigma / (sqrt(2 pi) h) exp(-z^2 / (2 h^2)), for rin <= R <= rout.
    """
    R, z = _rz(grid)
    inside = (R >= rin) & (R <= rout)
    Rs = np.where(inside, R, r0)
    h = h0 * (Rs / r0) ** plh
    sigma = sigma0 * (Rs / r0) ** -plsig
    rho = sigma / (math.sqrt(2.0 * math.pi) * h) * np.exp(-0.5 * (z / h) ** 2)
    return np.where(inside, rho, 0.0)


def powerlaw_envelope(grid, rho0, r0, plrho, rin, rout):
    """Spherical envelope rho = rho0 (r/r0)^-plrho for rin <= r <= rout (spherical r)."""
    rr = np.broadcast_to(grid.r[:, None], (grid.nr, grid.nth))
    inside = (rr >= rin) & (rr <= rout)
    return np.where(inside, rho0 * (rr / r0) ** -plrho, 0.0)


def dust_mass(grid, rho):
    """Dust mass (g) of a density (nr, nth) over both hemispheres: 2 sum rho V_cell."""
    return float(2.0 * np.sum(np.asarray(rho, dtype=float) * grid.cell_volumes()))


def solver_dust_mass(grid, rho):
    """The dust mass (g) that the solver reports at start-up.

    Its rule treats r dtheta as the vertical extent of a cell: surface density
    2 r sum |dtheta| rho, times the annulus area pi (ri+^2 - ri-^2).  This equals the
    true mass for a thin disk near the midplane, and exceeds it for matter far from
    the midplane (by pi/2 for a uniform sphere).
    """
    rho = np.asarray(rho, dtype=float)
    dth = np.abs(np.diff(grid.thetai))
    sigma = 2.0 * grid.r * (rho * dth[None, :]).sum(axis=1)
    return float(np.sum(math.pi * (grid.ri[1:] ** 2 - grid.ri[:-1] ** 2) * sigma))


def scale_to_mass(grid, rho, mass):
    """rho rescaled so that dust_mass(grid, rho) equals `mass` (g)."""
    m = dust_mass(grid, rho)
    if m <= 0.0:
        raise ModelError("cannot scale an empty density to a mass")
    return np.asarray(rho) * (mass / m)


def _as_species(rho):
    rho = np.asarray(rho, dtype=float)
    if rho.ndim == 2:
        rho = rho[None]
    if rho.ndim != 3:
        raise ModelError("density must have the shape (nspec, nr, nth) or (nr, nth)")
    return rho


def check_density(rho, grid=None, nspec=None, build=None):
    rho = _as_species(rho)
    build = resolve(build)
    if rho.shape[0] > build.DUST_SPECIES_MAX:
        raise ModelError("dustdens.inp: " + build.exceeded("DUST_SPECIES_MAX", rho.shape[0],
                                                           "dust species"))
    if nspec is not None and rho.shape[0] != nspec:
        raise ModelError(f"dustdens.inp: {rho.shape[0]} species, but the opacity set-up "
                         f"has {nspec}")
    if grid is not None and rho.shape[1:] != (grid.nr, grid.nth):
        raise ModelError(f"dustdens.inp: density of {rho.shape[1]} x {rho.shape[2]} cells "
                         f"does not match the grid of {grid.nr} x {grid.nth} cells")
    if not np.all(np.isfinite(rho)) or np.any(rho < 0.0):
        raise ModelError("dustdens.inp: densities must be finite and not negative")
    return rho


def write_dustdens(path, rho, grid=None, nspec=None, build=None):
    """Write dustdens.inp: 'nspec nr nth 1', then one density per line, species outer,
    ir middle, it inner."""
    rho = check_density(rho, grid, nspec, build)
    ns, nr, nth = rho.shape
    write_lines(path, [f"{ns} {nr} {nth} 1"] + [fmt_double(v) for v in rho.ravel()])


def read_dustdens(path):
    """Read dustdens.inp: array (nspec, nr, nth)."""
    rd = RecordReader(path)
    ns, nr, nth, _ = rd.ints(4)
    return rd.column(ns * nr * nth).reshape(ns, nr, nth)
