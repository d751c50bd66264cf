"""Filters as transmission curves for the fits of observed photometry: curve files, and a few common
filters named by their system, read from the published curves that Debian's packages ship.

A filter file is a text table, one point a line, '#' beginning a comment:

    # wavelength: angstrom               (micron, nm or angstrom; default micron)
    # counting: energy                   (photon or energy; default photon)
    5000  0.458
    5100  0.780

The second column is the filter's response at that wavelength, in any scale (only its shape counts).
A photon-counting curve T (the default) gives the fraction of the photons detected; an energy-counting
response R (a bolometer, or a curve tabulated for energy integrals, as Bessell 1990 did) is turned into
the photon-counting curve T = R / lambda, which counts the same signal.  The band average of F_nu is
then

    <F_nu> = int F_nu T dlambda/lambda / int T dlambda/lambda,

the flux density that a source of constant F_nu would need to give the same count.

The shipped filters (`SHIPPED`, names case-insensitive) are read from the data files of two Debian
packages, python3-sncosmo and python3-pysynphot; a name whose package is not installed is an error that
says which package to install.
"""

import importlib.util
import os

import numpy as np

from . import ModelError

WAVELENGTH_UNITS = {"micron": 1.0, "um": 1.0, "nm": 1e-3, "angstrom": 1e-4, "a": 1e-4}
COUNTING = ("photon", "energy")

_B90 = "Bessell (1990, PASP 102, 1181), Table 2: the Johnson-Cousins UBVRI passbands"
_BB88 = ("Bessell & Brett (1988, PASP 100, 1134), Table IV: the Johnson-Glass JHK passbands, with 1.2 air "
         "masses of a standard KPNO atmosphere")

# name: (Debian package, Python package, data file in it, wavelength unit, counting, source)
SHIPPED = {
    "Bessell_U": ("python3-sncosmo", "sncosmo", "data/bandpasses/bessell/bessell_ux.dat", "angstrom", "energy",
                  _B90),
    "Bessell_B": ("python3-sncosmo", "sncosmo", "data/bandpasses/bessell/bessell_b.dat", "angstrom", "energy",
                  _B90),
    "Bessell_V": ("python3-sncosmo", "sncosmo", "data/bandpasses/bessell/bessell_v.dat", "angstrom", "energy",
                  _B90),
    "Bessell_R": ("python3-sncosmo", "sncosmo", "data/bandpasses/bessell/bessell_r.dat", "angstrom", "energy",
                  _B90),
    "Bessell_I": ("python3-sncosmo", "sncosmo", "data/bandpasses/bessell/bessell_i.dat", "angstrom", "energy",
                  _B90),
    "Bessell_J": ("python3-pysynphot", "pysynphot", "data/generic/bessell_j.fits", "angstrom", "photon", _BB88),
    "Bessell_H": ("python3-pysynphot", "pysynphot", "data/generic/bessell_h.fits", "angstrom", "photon", _BB88),
    "Bessell_K": ("python3-pysynphot", "pysynphot", "data/generic/bessell_k.fits", "angstrom", "photon", _BB88),
}


def _check_curve(where, w, t):
    if w.size < 2:
        raise ModelError(f"{where}: a filter needs at least two points")
    if not (np.all(np.isfinite(w)) and np.all(np.isfinite(t))):
        raise ModelError(f"{where}: a wavelength or transmission is not a finite number")
    if np.any(w <= 0) or np.any(np.diff(w) <= 0):
        raise ModelError(f"{where}: the wavelengths must be positive and increasing")
    if np.any(t < 0) or not np.any(t > 0):
        raise ModelError(f"{where}: the transmissions must be >= 0, and one of them > 0")


def photon_curve(w_micron, response, counting):
    """The photon-counting curve of a response given in the convention `counting`."""
    if counting == "energy":
        return response / w_micron
    return response


def read_filter(path):
    """(wavelengths [micron], photon-counting transmission) of a filter file."""
    scale, counting = 1.0, "photon"
    rows = []
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            for n, line in enumerate(f, 1):
                s = line.strip()
                if s.startswith("#"):
                    key, _, value = s[1:].partition(":")
                    key, value = key.strip().lower(), value.strip().lower()
                    if key == "wavelength":
                        if value not in WAVELENGTH_UNITS:
                            raise ModelError(f"{path}:{n}: wavelength unit {value!r}: micron, nm or angstrom")
                        scale = WAVELENGTH_UNITS[value]
                    elif key == "counting":
                        if value not in COUNTING:
                            raise ModelError(f"{path}:{n}: counting {value!r}: photon or energy")
                        counting = value
                    continue
                words = s.split("#", 1)[0].split()
                if not words:
                    continue
                if len(words) < 2:
                    raise ModelError(f"{path}:{n}: a point is: wavelength transmission")
                try:
                    rows.append((float(words[0]), float(words[1])))
                except ValueError:
                    raise ModelError(f"{path}:{n}: not a wavelength and a transmission: {s!r}") from None
    except OSError as e:
        raise ModelError(f"{path}: not a filter file: {e}") from None
    d = np.array(rows, dtype=float).reshape(-1, 2)
    w, t = d[:, 0] * scale, d[:, 1]
    _check_curve(path, w, t)
    return w, photon_curve(w, t, counting)


def shipped_name(name):
    """The shipped filter's name as listed in SHIPPED (None where there is none of that name)."""
    return next((k for k in SHIPPED if k.lower() == name.lower()), None)


def shipped(name):
    """(wavelengths [micron], photon-counting transmission, source) of a shipped filter."""
    key = shipped_name(name)
    if key is None:
        raise ModelError(f"no shipped filter {name!r} (there are {', '.join(SHIPPED)})")
    deb, pkg, rel, unit, counting, source = SHIPPED[key]
    spec = importlib.util.find_spec(pkg)       # finds the package's directory without importing it
    locations = list(spec.submodule_search_locations or []) if spec else []
    path = next((os.path.join(p, rel) for p in locations if os.path.exists(os.path.join(p, rel))), None)
    if path is None:
        raise ModelError(f"the filter {key} is read from the Debian package {deb}, which is not installed "
                         f"(apt-get install {deb}), or give the curve as a file")
    if path.endswith(".fits"):
        from astropy.io import fits
        with fits.open(path) as h:
            w = np.asarray(h[1].data["WAVELENGTH"], dtype=float)
            t = np.asarray(h[1].data["THROUGHPUT"], dtype=float)
    else:
        d = np.loadtxt(path, ndmin=2)
        w, t = d[:, 0], d[:, 1]
    w = w * WAVELENGTH_UNITS[unit]
    _check_curve(path, w, t)
    return w, photon_curve(w, t, counting), source
