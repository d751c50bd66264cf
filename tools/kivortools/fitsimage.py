"""FITS images in and out, for the tools that turn kivor-observe's images into what observers use
(beam, specindex, visibilities), and the model's provenance in their headers.

read_fits_image(path)      (FitsImage: header dict in card order, data as float array, the raw bytes
                           of any extension HDUs such as the wavelength table WCS-TAB)
write_fits_image(path, data, header, extensions=b"")
                           a primary array of 64-bit floats (BITPIX = -64, NaN where undefined) with
                           the header's cards, the extensions appended as they were; written under
                           path.tmp and renamed when complete
provenance(directory, tool)
                           the cards that say which model made an image: the tool, its version and
                           the date, and where the directory holds the model's input files the star
                           (R, M, L and the effective temperature), the grid, the packages, the seed
                           and the dust mass

The reader and writer are this module's own (no FITS library needed), so the tools give the same
files whether or not astropy is installed.
"""

import datetime
import math
import os
from dataclasses import dataclass, field

import numpy as np

from . import ModelError, __version__
from .constants import L_SUN, M_SUN, R_SUN, SIGMA_SB
from .observed import _fits_hdus, stokes_axis

# Cards that describe the array itself: the writer makes its own, they are not copied.
STRUCTURAL = ("SIMPLE", "BITPIX", "NAXIS", "EXTEND", "END", "BSCALE", "BZERO")
_TYPES = {-64: ">f8", -32: ">f4", 8: ">u1", 16: ">i2", 32: ">i4", 64: ">i8"}


@dataclass
class FitsImage:
    header: dict
    data: np.ndarray
    extensions: bytes = b""
    path: str = ""

    def card(self, key, default=None):
        return self.header.get(key, default)


def read_fits_image(path):
    """The primary array of a FITS file (numpy order: the last FITS axis first), its header (a dict
    of the cards' values in card order) and the raw bytes of the HDUs after it."""
    if not os.path.isfile(path):
        raise ModelError(f"{path}: no such file")
    hdus = _fits_hdus(path)
    header, start, size, raw = hdus[0]
    bitpix = header.get("BITPIX")
    if bitpix not in _TYPES:
        raise ModelError(f"{path}: BITPIX = {bitpix!r} is not a FITS data type")
    naxis = header.get("NAXIS", 0)
    if naxis < 2:
        raise ModelError(f"{path}: the primary HDU holds no image (NAXIS = {naxis})")
    shape = tuple(header[f"NAXIS{i}"] for i in range(naxis, 0, -1))
    data = np.frombuffer(raw, dtype=_TYPES[bitpix], count=int(np.prod(shape)), offset=start)
    data = data.reshape(shape).astype(float) * header.get("BSCALE", 1.0) + header.get("BZERO", 0.0)
    end = start + size + (-size % 2880)
    return FitsImage(header, data, bytes(raw[end:]) if len(hdus) > 1 else b"", path)


def _card(key, value, comment=""):
    key = key.upper()
    if len(key) > 8:
        raise ModelError(f"FITS key {key!r}: longer than 8 characters")
    if isinstance(value, bool):
        text = f"{'T' if value else 'F':>20}"
    elif isinstance(value, (int, np.integer)):
        text = f"{int(value):>20d}"
    elif isinstance(value, (float, np.floating)):
        v = float(value)
        if not math.isfinite(v):
            raise ModelError(f"FITS key {key}: {v} is not a value FITS can hold")
        text = f"{repr(v).upper():>20}"            # the shortest text that reads back as v
    else:
        s = str(value).replace("'", "''")[:68]      # a string card holds at most 68 characters
        if s.endswith("'") and not s.endswith("''"):
            s = s[:-1]
        text = f"'{s:<8}'"
        text = text.ljust(20)
    card = f"{key:<8}= {text}"
    if comment:
        card += f" / {comment}"
    return card[:80].ljust(80)


def write_fits_image(path, data, header, extensions=b"", comments=None):
    """Write `data` (numpy order) as the primary array, 64-bit floats, with the cards of `header`
    (a dict; the structural cards are made here).  The file appears whole or not at all."""
    data = np.asarray(data, dtype=float)
    comments = comments or {}
    cards = [_card("SIMPLE", True, "a FITS file"), _card("BITPIX", -64, "64-bit floats"),
             _card("NAXIS", data.ndim)]
    cards += [_card(f"NAXIS{i}", data.shape[data.ndim - i]) for i in range(1, data.ndim + 1)]
    if extensions:
        cards.append(_card("EXTEND", True))
    for key, value in header.items():
        if key in STRUCTURAL or (key.startswith("NAXIS") and key[5:].isdigit()):
            continue
        cards.append(_card(key, value, comments.get(key, "")))
    cards.append("END".ljust(80))
    text = "".join(cards)
    text += " " * (-len(text) % 2880)
    body = data.astype(">f8").tobytes()
    body += b"\0" * (-len(body) % 2880)
    tmp = path + ".tmp"
    try:
        with open(tmp, "wb") as f:
            f.write(text.encode("ascii"))
            f.write(body)
            f.write(extensions)
        os.replace(tmp, path)
    finally:
        if os.path.exists(tmp):
            os.remove(tmp)


# ------------------------------------------------------------------------- provenance
PROVENANCE_COMMENTS = {
    "CREATOR": "the tool that wrote this file",
    "TOOLVER": "its version (kivortools)",
    "DATE": "when it was written (UTC)",
    "STAR_R": "stellar radius [R_sun]",
    "STAR_M": "stellar mass [M_sun]",
    "STAR_L": "stellar luminosity [L_sun] from starspectrum.inp",
    "STAR_T": "effective temperature [K] from L and R",
    "GRID_NR": "radial cells of the model",
    "GRID_NT": "theta cells listed (the upper half, mirrored)",
    "GRID_NF": "frequencies of the model",
    "NPHOT": "photon packages of the Monte Carlo run",
    "SEED": "seed of the random numbers (iseed)",
    "DUSTMASS": "dust mass [M_sun] from dustdens.inp",
    "NSPEC": "dust species",
}


def provenance(directory, tool, now=None):
    """(cards, comments): the tool and its version and the date, then what the model's input files in
    `directory` give; a file that is missing or does not read adds nothing."""
    from .density import dust_mass, read_dustdens
    from .grids import read_grid
    from .model import frequency_weights, stellar_luminosity
    from .params import read_kivor_inp
    from .star import read_starinfo, read_starspectrum

    now = now or datetime.datetime.now(datetime.timezone.utc)
    cards = {"CREATOR": f"kivor-tools {tool}", "TOOLVER": __version__,
             "DATE": now.strftime("%Y-%m-%dT%H:%M:%S")}
    p = lambda name: os.path.join(directory, name)

    def attempt(f):
        try:
            f()
        except (ModelError, OSError, ValueError, KeyError, IndexError):
            pass

    def star():
        rstar, mstar = read_starinfo(p("starinfo.inp"))
        cards["STAR_R"] = rstar / R_SUN
        cards["STAR_M"] = mstar / M_SUN
        nu, fnu = read_starspectrum(p("starspectrum.inp"))[:2]
        lum = stellar_luminosity(fnu, rstar, frequency_weights(nu, directory))
        if lum > 0.0:
            cards["STAR_L"] = lum / L_SUN
            cards["STAR_T"] = (lum / (4.0 * math.pi * rstar**2 * SIGMA_SB)) ** 0.25

    def params():
        k = read_kivor_inp(p("kivor.inp"))
        cards["NPHOT"] = int(k["nphot"])
        cards["SEED"] = int(k["iseed"])

    grid = []

    def model_grid():
        g = read_grid(directory)
        grid.append(g)
        cards["GRID_NR"] = int(g.nr)
        cards["GRID_NT"] = int(len(g.theta))
        if g.nu is not None:
            cards["GRID_NF"] = int(len(g.nu))

    def mass():
        rho = read_dustdens(p("dustdens.inp"))
        g = grid[0]
        if rho.shape[1:] != (g.nr, len(g.theta)):
            return
        cards["NSPEC"] = int(rho.shape[0])
        cards["DUSTMASS"] = sum(dust_mass(g, rho[s]) for s in range(rho.shape[0])) / M_SUN

    if os.path.isdir(directory):
        attempt(star)
        attempt(params)
        attempt(model_grid)
        if grid and os.path.exists(p("dustdens.inp")):
            attempt(mass)
    return cards, dict(PROVENANCE_COMMENTS)


def with_provenance(header, directory, tool):
    """(header, comments): the input header's cards, updated by the provenance of `directory`."""
    cards, comments = provenance(directory, tool)
    out = {k: v for k, v in header.items() if k not in cards}
    out.update(cards)
    return out, comments


# ------------------------------------------------------------------ what the tools need of an image
def pixel_arcsec(img):
    """The pixel scale [arcsec] of square pixels: from CDELT1/2 [deg], else PIXSCALE."""
    h, where = img.header, img.path or "the image"
    if "CDELT1" in h and "CDELT2" in h:
        d1, d2 = abs(float(h["CDELT1"])), abs(float(h["CDELT2"]))
        if d1 <= 0.0 or abs(d1 - d2) > 1e-6 * d2:
            raise ModelError(f"{where}: the pixels are not square (CDELT1 = {h['CDELT1']}, "
                             f"CDELT2 = {h['CDELT2']} deg)")
        return d2 * 3600.0
    if "PIXSCALE" in h and float(h["PIXSCALE"]) > 0.0:
        return float(h["PIXSCALE"])
    raise ModelError(f"{where}: no pixel scale (CDELT1/2 or PIXSCALE)")


def plane_wavelength(img, k):
    """The wavelength [micron] of plane k (from 0): LAMBDA<k+1>, else the WAVE axis."""
    h = img.header
    if f"LAMBDA{k + 1}" in h:
        return float(h[f"LAMBDA{k + 1}"])
    if h.get("CTYPE3") == "WAVE":
        return float(h["CRVAL3"]) + (k + 1 - float(h.get("CRPIX3", 1.0))) * float(h["CDELT3"])
    raise ModelError(f"{img.path}: no wavelength for plane {k} (LAMBDA{k + 1})")


def stokes_names(img):
    """The Stokes parameters of the planes of the STOKES axis (the fourth) of a cube, e.g. ['I', 'Q',
    'U']; None for an image without one.  An axis that holds other codes is refused (stokes_axis)."""
    if img.data.ndim != 4:
        return None
    return stokes_axis(img.header, img.data.shape[0], img.path or "the image")


def planes(img):
    """The image as a stack of planes (nplanes, ny, nx): of a cube with a STOKES axis, the planes of
    its Stokes I."""
    d = img.data
    if d.ndim == 2:
        return d[None]
    if d.ndim == 3:
        return d
    if d.ndim == 4:
        return d[stokes_names(img).index("I")]
    raise ModelError(f"{img.path}: {d.ndim} axes; an image or a cube of images is needed")


def plane(img, k):
    """Wavelength plane k (from 0) of an image (of its Stokes I for a cube with a STOKES axis)."""
    cube = planes(img)
    if not 0 <= k < cube.shape[0]:
        raise ModelError(f"plane {k}: {img.path} holds the planes 0..{cube.shape[0] - 1}")
    return cube[k]


def need_unit(img, unit, what):
    bunit = str(img.header.get("BUNIT", "")).strip()
    if bunit.lower() != unit.lower():
        raise ModelError(f"{what}: {img.path} is in {bunit or 'no unit (BUNIT)'}, {unit} is needed")
