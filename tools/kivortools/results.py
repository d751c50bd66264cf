"""Readers of the solver's result files.

Every per-cell array is returned with the index order [.., ir, it]: radial column
first (outward), theta row of the upper half second (from the pole), whatever the
record order of the file.  Each result carries the model grid when it is known: pass
grid=..., or keep radius.inp and theta.inp in the directory of the result file.
"""

import math
import os
from dataclasses import dataclass
from typing import Optional

import numpy as np

from . import ModelError
from .constants import C_LIGHT, MICRON, PC
from .density import read_dustdens
from .fortio import RecordReader
from .grids import Grid, read_grid, read_walls


def _grid_for(path, grid):
    """The grid given, else that of radius.inp and theta.inp beside the file (a ModelError
    when they are there but damaged or do not fit their wall files), else None."""
    if grid is not None:
        return grid
    d = os.path.dirname(os.path.abspath(path))
    if os.path.exists(os.path.join(d, "radius.inp")) and \
            os.path.exists(os.path.join(d, "theta.inp")):
        return read_grid(d)
    return None


def _check_counts(path, **counts):
    """Every count of a header at least 1 (a result file of some other program, or damaged)."""
    for what, n in counts.items():
        if n < 1:
            raise ModelError(f"{path}: a header count of {n} {what}")


def _check_grid(grid, nr, nth, path):
    if grid is not None and (grid.nr, grid.nth) != (nr, nth):
        raise ModelError(f"{path}: {nr} x {nth} cells, but the grid has "
                         f"{grid.nr} x {grid.nth}")


@dataclass
class DustTemperature:
    """temp: (nspec, nsize, nr, nth) in K."""
    temp: np.ndarray
    grid: Optional[Grid] = None

    @property
    def t(self):
        """Temperature of the first grain size: (nspec, nr, nth)."""
        return self.temp[:, 0]


def read_dusttemp(path, grid=None):
    """dusttemp_final.dat or dusttemp_mc.dat."""
    rd = RecordReader(path)
    nspec, nr, nth, _ = rd.ints(4)
    _check_counts(path, species=nspec, nr=nr, nth=nth)
    per_species = []
    for _ in range(nspec):
        nsize = rd.int()
        _check_counts(path, sizes=nsize)
        per_species.append(rd.column(nsize * nr * nth).reshape(nsize, nr, nth))
    if len({a.shape[0] for a in per_species}) > 1:
        raise ModelError(f"{path}: species with different numbers of grain sizes")
    grid = _grid_for(path, grid)
    _check_grid(grid, nr, nth, path)
    return DustTemperature(np.array(per_species), grid)


@dataclass
class SED:
    """One spectral energy distribution: the flux density fnu (erg/s/cm^2/Hz) at the
    frequencies nu (Hz) as seen from distance_pc, with a label for plots.

    This is the form plot_sed draws: the Monte Carlo inclination bins of spectrum_all.dat
    (Spectrum.seds), and any other SED, e.g. one ray-traced at a given inclination or an
    observed one, made into an SED with its own label."""
    nu: np.ndarray
    fnu: np.ndarray
    label: str
    inclination: Optional[float] = None
    distance_pc: float = 1.0

    @property
    def lam(self):
        """Wavelengths in micron."""
        return C_LIGHT / np.asarray(self.nu, dtype=float) / MICRON


# Five lines of sight evenly spaced in cos i (cos i = 0.9, 0.7, 0.5, 0.3, 0.1), so that each
# stands for a fifth of all observers: 26, 46, 60, 73 and 84 deg.
DEFAULT_INCLINATIONS = tuple(round(math.degrees(math.acos(c)), 1) for c in (0.9, 0.7, 0.5, 0.3, 0.1))


@dataclass
class Spectrum:
    """The escaping spectrum per inclination bin: F_nu at 1 pc (erg/s/cm^2/Hz).

    nu (nfreq), flux (nbins, nfreq), theta_lo/theta_hi (nbins) the bin limits in
    degrees from the pole (the inclination of the line of sight).
    """
    nu: np.ndarray
    flux: np.ndarray
    theta_lo: np.ndarray
    theta_hi: np.ndarray

    @property
    def lam(self):
        """Wavelengths in micron."""
        return C_LIGHT / self.nu / MICRON

    @property
    def inclination(self):
        """Bin centres in degrees."""
        return 0.5 * (self.theta_lo + self.theta_hi)

    def bin_of(self, incl_deg):
        """Index of the bin that contains the inclination (deg, folded to 0..90)."""
        i = float(incl_deg) % 180.0
        if i > 90.0:
            i = 180.0 - i
        k = int(np.searchsorted(self.theta_hi, i, side="left"))
        return min(k, self.flux.shape[0] - 1)

    def nu_fnu(self, distance_pc=1.0):
        """lambda F_lambda = nu F_nu at the distance (pc), erg/s/cm^2: (nbins, nfreq)."""
        return self.nu[None, :] * self.flux / distance_pc**2

    def nu_lnu(self):
        """nu L_nu = 4 pi (1 pc)^2 nu F_nu(1 pc), erg/s, of an isotropic emitter."""
        return 4.0 * np.pi * PC**2 * self.nu_fnu(1.0)

    def seds(self, inclinations=DEFAULT_INCLINATIONS):
        """The SEDs (at 1 pc) of the bins that hold the inclinations (deg; each bin once, in
        the order of the bins); inclinations=None gives every bin."""
        if inclinations is None:
            bins = range(self.flux.shape[0])
        else:
            bins = sorted({self.bin_of(i) for i in inclinations})
        return [SED(self.nu, self.flux[b],
                    f"i = {self.theta_lo[b]:.3g}-{self.theta_hi[b]:.3g} deg (bin {b + 1})",
                    float(self.inclination[b])) for b in bins]


def read_spectrum(path):
    """spectrum_all.dat (values in Fortran E format or any float form)."""
    rd = RecordReader(path)
    nfreq, nbins = rd.ints(2)
    _check_counts(path, frequencies=nfreq, bins=nbins)
    if nbins * (nfreq + 1) > len(rd.lines):
        raise ModelError(f"{path}: file ends early: {nbins} bins of {nfreq} frequencies announced")
    lo = np.empty(nbins)
    hi = np.empty(nbins)
    flux = np.empty((nbins, nfreq))
    nu = None
    for i in range(nbins):
        lo[i], hi[i] = rd.doubles(2)
        t = rd.column(nfreq, 2)
        if nu is None:
            nu = t[:, 0]
        flux[i] = t[:, 1]
    if not (np.all(lo < hi) and np.all(np.diff(lo) > 0) and lo[0] >= 0.0 and hi[-1] <= 90.0 + 1e-6):
        raise ModelError(f"{path}: the inclination bins are not increasing ranges within 0..90 deg")
    if not (np.all(np.isfinite(flux)) and np.all(np.isfinite(nu)) and np.all(nu > 0)):
        raise ModelError(f"{path}: frequencies or fluxes that are not finite")
    return Spectrum(nu, flux, lo, hi)


@dataclass
class CellSpectrum:
    """Per-cell, per-frequency field (scatsource.dat, meanint_quantum.dat):
    values (nfreq, nr, nth)."""
    values: np.ndarray
    grid: Optional[Grid] = None


def read_cell_spectrum(path, grid=None):
    """scatsource.dat or meanint_quantum.dat (records: inu outer, it, ir inner)."""
    rd = RecordReader(path)
    nfreq, nr, nth, _ = rd.ints(4)
    _check_counts(path, frequencies=nfreq, nr=nr, nth=nth)
    v = rd.column(nfreq * nth * nr).reshape(nfreq, nth, nr).transpose(0, 2, 1)
    grid = _grid_for(path, grid)
    _check_grid(grid, nr, nth, path)
    return CellSpectrum(np.ascontiguousarray(v), grid)


read_scatsource = read_cell_spectrum
read_meanint_quantum = read_cell_spectrum


@dataclass
class CellMap:
    """Integer map per cell: values (nr, nth)."""
    values: np.ndarray
    grid: Optional[Grid] = None


def _read_rowmajor_map(rd, nr, nth):
    return rd.column(nr * nth).reshape(nth, nr).T.astype(np.int64)


def read_photstat(path, grid=None):
    """photstat.info: photon packages that visited each cell in the last run."""
    rd = RecordReader(path)
    rd.int()
    nr, nth = rd.ints(2)
    _check_counts(path, nr=nr, nth=nth)
    grid = _grid_for(path, grid)
    _check_grid(grid, nr, nth, path)
    return CellMap(_read_rowmajor_map(rd, nr, nth), grid)


def read_diffusion(path, grid=None):
    """diffusion.info: 0 outside the diffusion region, 1 boundary cell, 2 interior cell."""
    rd = RecordReader(path)
    rd.int()
    nr, nth = rd.ints(2)
    _check_counts(path, nr=nr, nth=nth)
    grid = _grid_for(path, grid)
    _check_grid(grid, nr, nth, path)
    return CellMap(_read_rowmajor_map(rd, nr, nth), grid)


@dataclass
class Density:
    """rho: (nspec, nr, nth) in g/cm^3."""
    rho: np.ndarray
    grid: Optional[Grid] = None


def read_density(path, grid=None):
    """dustdens.inp with the grid attached."""
    rho = read_dustdens(path)
    grid = _grid_for(path, grid)
    _check_grid(grid, rho.shape[1], rho.shape[2], path)
    return Density(rho, grid)


read_radius_i = read_walls
read_theta_i = read_walls


RESULT_FILES = {
    "dusttemp_final.dat": read_dusttemp,
    "dusttemp_mc.dat": read_dusttemp,
    "spectrum_all.dat": read_spectrum,
    "scatsource.dat": read_cell_spectrum,
    "meanint_quantum.dat": read_cell_spectrum,
    "photstat.info": read_photstat,
    "diffusion.info": read_diffusion,
    "dustdens.inp": read_density,
    "radius_i.dat": read_walls,
    "theta_i.dat": read_walls,
}


def load_results(directory="."):
    """All result files present in `directory`, as a dict file name -> result."""
    out = {}
    for name, reader in RESULT_FILES.items():
        p = os.path.join(directory, name)
        if os.path.exists(p):
            out[name] = reader(p)
    return out
