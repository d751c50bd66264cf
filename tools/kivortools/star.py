"""Blackbody star: starinfo.inp and starspectrum.inp.

starspectrum.inp holds the stellar flux at 1 parsec, F_nu = pi B_nu(T) R^2 / pc^2
(erg/s/cm^2/Hz), so that the solver's surface intensity 3.030841e36 F_nu / R^2 is
B_nu(T) again.
"""

import math

import numpy as np

from . import ModelError
from .constants import C_LIGHT, H_PLANCK, K_BOLTZ, PC
from .fortio import RecordReader, fmt_double, write_lines


def planck_bnu(nu, temp):
    """Planck function B_nu(T), erg/s/cm^2/Hz/sr; 0 where h nu / kT overflows."""
    nu = np.asarray(nu, dtype=float)
    x = H_PLANCK * nu / (K_BOLTZ * temp)
    with np.errstate(over="ignore"):
        return 2.0 * H_PLANCK * nu**3 / C_LIGHT**2 / np.expm1(x)


def blackbody_flux_1pc(nu, temp, rstar):
    """Flux at 1 pc of a blackbody sphere of radius rstar (cm): pi B_nu R^2 / pc^2."""
    return math.pi * planck_bnu(nu, temp) * rstar**2 / PC**2


def write_starinfo(path, rstar, mstar):
    """Write starinfo.inp: an ignored integer (1), R_star (cm), M_star (g)."""
    if not (math.isfinite(rstar) and rstar > 0.0):
        raise ModelError("starinfo.inp: the stellar radius must be positive")
    if not (math.isfinite(mstar) and mstar >= 0.0):
        raise ModelError("starinfo.inp: the stellar mass must not be negative")
    write_lines(path, ["1", fmt_double(rstar), fmt_double(mstar)])


def read_starinfo(path):
    """Returns (R_star, M_star)."""
    rd = RecordReader(path)
    rd.int()
    return rd.double(), rd.double()


def write_starspectrum(path, nu, flux, nu_model=None):
    """Write starspectrum.inp: count, then 'nu F_nu(1 pc)' per line.

    With nu_model (the frequency.inp grid) the count and every frequency are checked
    as the solver does (relative difference |f - nu| / (f + nu) <= 0.001).
    """
    nu = np.asarray(nu, dtype=float)
    flux = np.asarray(flux, dtype=float)
    if nu.shape != flux.shape or nu.ndim != 1:
        raise ModelError("starspectrum.inp: frequencies and fluxes must be 1-D of equal length")
    if not np.all(np.isfinite(flux)) or np.any(flux < 0.0):
        raise ModelError("starspectrum.inp: fluxes must be finite and not negative")
    if nu_model is not None:
        nu_model = np.asarray(nu_model, dtype=float)
        if nu_model.size != nu.size:
            raise ModelError(f"starspectrum.inp: {nu.size} frequencies, but frequency.inp "
                             f"has {nu_model.size}")
        if nu.size > 1 and np.any(np.abs(nu - nu_model) / (nu + nu_model) > 0.001):
            raise ModelError("starspectrum.inp: frequency grid unequal to frequency.inp")
    write_lines(path, [str(nu.size)] +
                [f"{fmt_double(a)} {fmt_double(b)}" for a, b in zip(nu, flux)])


def read_starspectrum(path):
    """Returns (nu, F_nu at 1 pc)."""
    rd = RecordReader(path)
    n = rd.int()
    t = rd.column(n, 2)
    return t[:, 0], t[:, 1]


def write_blackbody_star(directory, nu, temp, rstar, mstar):
    """starinfo.inp and starspectrum.inp of a blackbody star in `directory`."""
    import os
    write_starinfo(os.path.join(directory, "starinfo.inp"), rstar, mstar)
    write_starspectrum(os.path.join(directory, "starspectrum.inp"), nu,
                       blackbody_flux_1pc(nu, temp, rstar), nu_model=nu)
