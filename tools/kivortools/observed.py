"""Readers and plots of the ray-traced observables that kivor-observe writes.

read_sed(path)     the SED table (sed_observed.dat): wavelengths, frequencies and F_nu in Jy
                   at every inclination, the distance.
read_image(path)   an image cube (image_i<incl>.fits): Jy/pixel per wavelength, the pixel
                   scale in AU and arcsec, distance, inclination and position angle.

Where Debian's python3-astropy is installed the values come as astropy Quantities (units
micron, Hz, Jy, Jy/pixel, pc, deg); without it (or with units=False) as plain numpy arrays
in those units.  The FITS reader then is a small one of this module (primary HDU only).

plot_sed(sed, ax=None, incl=None, escape=None)   nu F_nu at the requested inclinations, over
                   the escape-binned SED of kivor (spectrum_all.dat) where one is given.
plot_image(img, ax=None, k=0)   log stretch, colour bar in Jy/arcsec^2, axes in AU with
                   arcsec on the opposite sides.
Each returns the matplotlib figure.
"""

import os
from dataclasses import dataclass, field

import numpy as np

from . import ModelError

try:  # pragma: no cover - depends on the machine
    import astropy.units as u
    from astropy.io import fits as _fits
    HAVE_ASTROPY = True
except ImportError:  # pragma: no cover
    u = None
    _fits = None
    HAVE_ASTROPY = False

C_LIGHT = 2.99792458e10      # cm/s
JY = 1e-23                   # erg/s/cm^2/Hz


def _use_units(units):
    if units is None:
        return HAVE_ASTROPY
    if units and not HAVE_ASTROPY:
        raise ModelError("units=True needs astropy (Debian: python3-astropy)")
    return bool(units)


def _value(x):
    """The numbers of a Quantity or an array."""
    return np.asarray(getattr(x, "value", x), dtype=float)


@dataclass
class ObservedSed:
    """lam [micron], nu [Hz] (nfreq); flux [Jy] (nincl, nfreq) at incl [deg]; distance [pc].
    rays / error: per inclination the rays used and the largest estimated relative error."""
    lam: object
    nu: object
    flux: object
    incl: object
    distance: object
    rays: np.ndarray = field(default_factory=lambda: np.zeros(0))
    error: np.ndarray = field(default_factory=lambda: np.zeros(0))

    def nu_fnu(self):
        """nu F_nu [erg/s/cm^2] at the distance, (nincl, nfreq)."""
        return _value(self.nu)[None, :] * _value(self.flux) * JY

    def index_of(self, incl_deg):
        """Index of the inclination nearest to incl_deg."""
        return int(np.argmin(np.abs(_value(self.incl) - incl_deg)))


def read_sed(path, units=None):
    """Read the SED table of kivor-observe (the .dat file)."""
    distance = None
    incl = None
    rays = err = np.zeros(0)
    rows = []
    with open(path) as f:
        for line in f:
            s = line.strip()
            if not s:
                continue
            if s.startswith("#"):
                key, _, val = s[1:].partition(":")
                key = key.strip()
                if key == "distance [pc]":
                    distance = float(val)
                elif key == "inclination [deg]":
                    incl = np.array([float(x) for x in val.split()])
                elif key.startswith("rays"):
                    v = np.array([float(x) for x in val.split()])
                    rays, err = v[0::2].astype(int), v[1::2]
                continue
            rows.append([float(x) for x in s.split()])
    if distance is None or incl is None or not rows:
        raise ModelError(f"{path}: not an SED table of kivor-observe")
    if any(len(r) != 2 + incl.size for r in rows):
        raise ModelError(f"{path}: rows without a flux for each of the {incl.size} inclinations")
    data = np.array(rows)
    lam, nu, flux = data[:, 0], data[:, 1], data[:, 2:].T.copy()
    if _use_units(units):
        return ObservedSed(lam * u.micron, nu * u.Hz, flux * u.Jy, incl * u.deg, distance * u.pc, rays, err)
    return ObservedSed(lam, nu, flux, incl, distance, rays, err)


@dataclass
class ObservedImage:
    """data [Jy/pixel] (nlam, ny, nx), x growing to the west, y to the north; lam [micron];
    pixau, pixscale [arcsec] the pixel size; distance [pc], incl and pa [deg]."""
    data: object
    lam: object
    pixau: float
    pixscale: float
    distance: object
    incl: object
    pa: object
    header: dict

    @property
    def npix(self):
        return np.shape(self.data)[-1]

    def offsets_au(self):
        """Pixel-centre offsets from the star [AU] along x (and y, the same)."""
        n = self.npix
        return (np.arange(n) - 0.5 * (n - 1)) * self.pixau

    def surface_brightness(self, k=0):
        """Jy/arcsec^2 of image plane k."""
        return _value(self.data)[k] / self.pixscale ** 2

    def total(self):
        """Flux [Jy] summed over the pixels, per wavelength."""
        return _value(self.data).sum(axis=(1, 2))


def _read_fits_primary(path):
    """(header dict, data array) of the primary HDU, without astropy: 2880-byte blocks of
    80-character cards, the data big-endian."""
    with open(path, "rb") as f:
        raw = f.read()
    header = {}
    pos = 0
    while True:
        if pos + 2880 > len(raw):
            raise ModelError(f"{path}: not a FITS file (no END card)")
        block = raw[pos:pos + 2880].decode("ascii", "replace")
        pos += 2880
        done = False
        for i in range(0, 2880, 80):
            card = block[i:i + 80]
            key = card[:8].strip()
            if key == "END":
                done = True
                break
            if card[8:10] != "= ":
                continue
            val = card[10:]
            if val.lstrip().startswith("'"):
                v = val.lstrip()[1:]
                header[key] = v[:v.find("'")].rstrip()
            else:
                v = val.split("/")[0].strip()
                if v in ("T", "F"):
                    header[key] = v == "T"
                else:
                    try:
                        header[key] = int(v)
                    except ValueError:
                        header[key] = float(v)
        if done:
            break
    types = {-64: ">f8", -32: ">f4", 8: ">u1", 16: ">i2", 32: ">i4", 64: ">i8"}
    shape = tuple(header[f"NAXIS{i}"] for i in range(header["NAXIS"], 0, -1))
    n = int(np.prod(shape)) if shape else 0
    data = np.frombuffer(raw, dtype=types[header["BITPIX"]], count=n, offset=pos).reshape(shape)
    return header, data.astype(float)


def read_image(path, units=None):
    """Read an image cube of kivor-observe (FITS)."""
    if not os.path.exists(path):
        raise ModelError(f"{path}: no such file")
    if HAVE_ASTROPY:
        with _fits.open(path) as hdul:
            header = dict(hdul[0].header)
            data = np.array(hdul[0].data, dtype=float)
    else:
        header, data = _read_fits_primary(path)
    if data.ndim != 3 or "PIXAU" not in header:
        raise ModelError(f"{path}: not an image cube of kivor-observe")
    lam = np.array([header[f"LAMBDA{k + 1}"] for k in range(data.shape[0])])
    distance, incl, pa = header["DISTANCE"], header["INCL"], header["POSANG"]
    if _use_units(units):
        data = data * (u.Jy / u.pix)
        lam = lam * u.micron
        distance, incl, pa = distance * u.pc, incl * u.deg, pa * u.deg
    return ObservedImage(data, lam, float(header["PIXAU"]), float(header["PIXSCALE"]), distance, incl, pa,
                         header)


def _figure(ax, **kw):
    import matplotlib.pyplot as plt
    if ax is None:
        fig, ax = plt.subplots(**kw)
    else:
        fig = ax.figure
    return fig, ax


def plot_sed(sed, ax=None, incl=None, escape=None):
    """nu F_nu against wavelength at the inclinations incl (default all of the file); with
    escape (a kivortools.results.Spectrum, at 1 pc) the escape-binned SED of the bin holding
    each inclination, moved to the same distance, is drawn beneath."""
    fig, ax = _figure(ax, figsize=(8.4, 4.8))
    lam = _value(sed.lam)
    order = np.argsort(lam)
    d = float(_value(sed.distance))
    chosen = list(_value(sed.incl)) if incl is None else list(incl)
    for k, inc in enumerate(chosen):
        j = sed.index_of(inc)
        colour = f"C{k % 10}"
        if escape is not None:
            b = escape.bin_of(inc)
            nuf = escape.nu_fnu(d)[b]
            lo, hi = escape.theta_lo[b], escape.theta_hi[b]
            o = np.argsort(escape.lam)
            ax.plot(escape.lam[o], nuf[o], color=colour, lw=0.8, ls=":", alpha=0.8,
                    label=f"escaping packages {lo:.1f}-{hi:.1f} deg")
        ax.plot(lam[order], sed.nu_fnu()[j][order], color=colour, lw=1.5,
                label=f"ray traced {_value(sed.incl)[j]:g} deg")
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel(r"$\lambda$ [$\mu$m]")
    ax.set_ylabel(rf"$\nu F_\nu$ [erg s$^{{-1}}$ cm$^{{-2}}$] at {d:g} pc")
    # The y range follows the ray-traced curves (down to 1e-7 of their peak at most); the legend stands
    # beside the axes, not over the data.
    shown = np.asarray([sed.nu_fnu()[sed.index_of(inc)] for inc in chosen], dtype=float)
    positive = shown[np.isfinite(shown) & (shown > 0)]
    if positive.size:
        top = positive.max()
        ax.set_ylim(max(positive.min(), top * 1e-7) / 2, top * 2)
    ax.legend(fontsize=7, loc="upper left", bbox_to_anchor=(1.02, 1.0), borderaxespad=0.0)
    return fig


def plot_image(img, ax=None, k=0, dynamic_range=1e4, cmap="inferno"):
    """Image plane k with a log stretch over dynamic_range below its top, colour bar in
    Jy/arcsec^2, axes in AU from the star (arcsec on the top and right axes).

    The top of the stretch is the 99.9th percentile of the positive pixels, not their
    peak: the few pixels that hold the star are many decades brighter than the disk
    and would otherwise push the whole disk below the stretch (they are shown
    saturated)."""
    from matplotlib.colors import LogNorm
    fig, ax = _figure(ax, figsize=(6.0, 5.0))
    sb = img.surface_brightness(k)
    positive = sb[np.isfinite(sb) & (sb > 0)]
    peak = float(np.percentile(positive, 99.9, method="lower")) if positive.size else 1.0
    n = img.npix
    half = 0.5 * n * img.pixau
    shown = np.where(sb > 0, sb, np.nan)
    im = ax.imshow(shown, origin="lower", extent=(-half, half, -half, half), cmap=cmap,
                   norm=LogNorm(vmin=peak / dynamic_range, vmax=peak), interpolation="nearest")
    ax.set_xlabel("offset [AU]")
    ax.set_ylabel("offset [AU]")
    au_per_arcsec = img.pixau / img.pixscale
    for axis, fn in ((ax.secondary_xaxis, "set_xlabel"), (ax.secondary_yaxis, "set_ylabel")):
        sec = axis("top" if axis == ax.secondary_xaxis else "right",
                   functions=(lambda x: x / au_per_arcsec, lambda x: x * au_per_arcsec))
        getattr(sec, fn)("offset [arcsec]")
    lam = float(_value(img.lam)[k])
    ax.set_title(f"{lam:g} $\\mu$m, i = {float(_value(img.incl)):g} deg", fontsize=9)
    cb = fig.colorbar(im, ax=ax, pad=0.12)
    cb.set_label(r"surface brightness [Jy arcsec$^{-2}$]")
    return fig
