"""Readers and plots of the ray-traced observables that kivor-observe writes.

read_sed(path)     the SED table (sed_observed.dat, or the FITS table sed_observed.fits):
                   wavelengths, frequencies and F_nu in Jy at every inclination, the distance;
                   a damaged table is refused with the file, the line and what is wrong.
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
import re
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
    """Read the SED of kivor-observe: the text table (sed_observed.dat) or the FITS binary table
    (sed_observed.fits), told apart by their first bytes.

    A damaged table is refused with a ModelError that names the file, the line (or the FITS
    row and column) and what is wrong: a value that is not a number or not finite, a row without
    a flux at each inclination, a file cut off within a line or before the rows its FITS header
    declares, lambda and nu that do not agree, and a table that holds only the first of the
    frequencies of the frequency.inp beside it (cut off at a line end).  The FITS table is read by
    this module's own reader (no FITS library needed); it carries no rays or error estimates.
    """
    path = str(path)
    if not os.path.exists(path):
        raise ModelError(f"{path}: no such file")
    with open(path, "rb") as f:
        start = f.read(9)
    if start == b"SIMPLE  =":
        lam, nu, flux, incl, distance = _read_sed_fits(path)
        rays = err = np.zeros(0)
    else:
        lam, nu, flux, incl, distance, rays, err = _read_sed_text(path)
    _check_sed_rows(path, lam, nu, "row" if start == b"SIMPLE  =" else "value row")
    if _use_units(units):
        return ObservedSed(lam * u.micron, nu * u.Hz, flux * u.Jy, incl * u.deg, distance * u.pc, rays, err)
    return ObservedSed(lam, nu, flux, incl, distance, rays, err)


def _numbers(path, lineno, text, what):
    """The numbers of `text` (line lineno of path), each finite."""
    out = []
    for tok in text.split():
        try:
            v = float(tok)
        except ValueError:
            raise ModelError(f"{path}: line {lineno}: {what}: {tok!r} is not a number") from None
        if not np.isfinite(v):
            raise ModelError(f"{path}: line {lineno}: {what}: {tok} is not a finite number "
                             "(a damaged table, or a trace that went wrong: trace it again)")
        out.append(v)
    return out


def _read_sed_text(path):
    from .fortio import read_text
    text = read_text(path)
    lines = text.split("\n")
    if lines[-1] != "":
        raise ModelError(f"{path}: line {len(lines)}: the file ends within a line (it is cut off: trace "
                         "the SED again)")
    distance = incl = None
    rays = err = np.zeros(0)
    extra = 0  # the columns after the fluxes (their parts, the apertures' fluxes), as the header says
    rows = []
    for lineno, line in enumerate(lines[:-1], 1):
        s = line.strip()
        if not s:
            continue
        if s.startswith("#"):
            key, _, val = s[1:].partition(":")
            key = key.strip()
            if key == "distance [pc]":
                v = _numbers(path, lineno, val, "the distance")
                if len(v) != 1 or v[0] <= 0.0:
                    raise ModelError(f"{path}: line {lineno}: the distance must be one positive number")
                distance = v[0]
            elif key == "inclination [deg]":
                incl = np.array(_numbers(path, lineno, val, "the inclinations"))
                if incl.size == 0 or np.any((incl < 0.0) | (incl > 180.0)):
                    raise ModelError(f"{path}: line {lineno}: the inclinations must lie between 0 and "
                                     "180 deg")
            elif key.startswith("rays"):
                v = np.array(_numbers(path, lineno, val, "the rays and errors"))
                if v.size % 2:
                    raise ModelError(f"{path}: line {lineno}: the rays and errors do not come in pairs")
                rays, err = v[0::2].astype(int), v[1::2]
                rays_line = lineno
            elif key == "columns after the fluxes":
                v = _numbers(path, lineno, val, "the columns after the fluxes")
                if len(v) != 1 or v[0] < 0 or v[0] != int(v[0]):
                    raise ModelError(f"{path}: line {lineno}: the columns after the fluxes must be one count")
                extra = int(v[0])
            continue
        if distance is None or incl is None:
            raise ModelError(f"{path}: not an SED table of kivor-observe (line {lineno} holds values "
                             "before the '# distance [pc]:' and '# inclination [deg]:' lines)")
        row = _numbers(path, lineno, s, "a row")
        if len(row) != 2 + incl.size + extra:
            raise ModelError(f"{path}: line {lineno}: {len(row)} values, not the {2 + incl.size + extra} of "
                             f"lambda, nu and a flux at each of the {incl.size} inclinations"
                             + (f" and the {extra} columns after them" if extra else ""))
        rows.append(row[:2 + incl.size])
    if distance is None or incl is None or not rows:
        raise ModelError(f"{path}: not an SED table of kivor-observe (no "
                         + ("rows" if distance is not None and incl is not None else
                            "'# distance [pc]:' or '# inclination [deg]:' line") + ")")
    if rays.size and rays.size != incl.size:
        raise ModelError(f"{path}: line {rays_line}: the rays line gives {rays.size} inclination(s), the "
                         f"table {incl.size}")
    data = np.array(rows)
    return data[:, 0], data[:, 1], data[:, 2:].T.copy(), incl, distance, rays, err


def _check_sed_rows(path, lam, nu, where):
    """lambda nu = c on every row, and not only the first frequencies of the model beside the file."""
    bad = np.flatnonzero(~((lam > 0.0) & (nu > 0.0))
                         | (np.abs(lam * 1e-4 * nu / C_LIGHT - 1.0) > 1e-4))
    if bad.size:
        k = int(bad[0])
        raise ModelError(f"{path}: {where} {k + 1}: lambda = {lam[k]:g} micron and nu = "
                         f"{nu[k]:g} Hz do not belong together (lambda nu = c): a damaged table")
    freq = os.path.join(os.path.dirname(path) or ".", "frequency.inp")
    if not os.path.exists(freq):
        return
    from .grids import read_frequency
    try:
        model_nu = read_frequency(freq)
    except ModelError:
        return
    n = nu.size
    if n < model_nu.size and np.allclose(nu, model_nu[:n], rtol=1e-9, atol=0.0):
        raise ModelError(f"{path}: the table ends early: its {n} rows are the first {n} of the "
                         f"{model_nu.size} frequencies of {freq} (a file cut off at a line end): trace "
                         "the SED again")


# The binary table column types read: FITS code -> numpy type (big-endian).
_FITS_COLUMN_TYPES = {"D": ">f8", "E": ">f4", "K": ">i8", "J": ">i4", "I": ">i2"}


def _fits_header(raw, pos, path):
    """(header dict, position after its END block) of the HDU starting at pos: 2880-byte blocks
    of 80-character cards."""
    header = {}
    while True:
        if pos + 2880 > len(raw):
            raise ModelError(f"{path}: not a FITS file, or one cut off (a header without an END card)")
        block = raw[pos:pos + 2880].decode("ascii", "replace")
        pos += 2880
        for i in range(0, 2880, 80):
            card = block[i:i + 80]
            key = card[:8].strip()
            if key == "END":
                return header, pos
            if card[8:10] != "= ":
                continue
            val = card[10:]
            if val.lstrip().startswith("'"):
                # a string up to its closing quote; a quote inside it is written twice
                v, text, i = val.lstrip()[1:], [], 0
                while i < len(v) and (v[i] != "'" or v[i + 1:i + 2] == "'"):
                    text.append(v[i])
                    i += 2 if v[i] == "'" else 1
                header[key] = "".join(text).rstrip()
                continue
            v = val.split("/")[0].strip()
            if v in ("T", "F"):
                header[key] = v == "T"
                continue
            try:
                header[key] = int(v)
            except ValueError:
                try:
                    header[key] = float(v.replace("D", "E"))
                except ValueError:
                    raise ModelError(f"{path}: the FITS card {key} holds {v!r}, not a value") from None


def _count(header, key, where, default=None, signed=False):
    """The integer card `key` (not negative unless signed), or a ModelError naming it."""
    v = header.get(key, default)
    if isinstance(v, bool) or not isinstance(v, int) or (v < 0 and not signed):
        raise ModelError(f"{where}: the card {key} is " + ("missing" if v is None else f"{v!r}")
                         + (", not an integer" if signed else ", not a count"))
    return v


def _fits_hdus(path):
    """[(header, offset of the data, its length in bytes)] of every HDU of a FITS file; the data of
    each must be there whole."""
    with open(path, "rb") as f:
        raw = f.read()
    hdus, pos = [], 0
    while pos < len(raw):
        header, data = _fits_header(raw, pos, path)
        where = f"{path}: HDU {len(hdus)}"
        shape = [_count(header, f"NAXIS{i}", where) for i in range(1, _count(header, "NAXIS", where) + 1)]
        bits = abs(_count(header, "BITPIX", where, signed=True))
        size = (bits // 8) * _count(header, "GCOUNT", where, 1) * (
            _count(header, "PCOUNT", where, 0) + (int(np.prod(shape, dtype=object)) if shape else 0))
        if data + size > len(raw):
            raise ModelError(f"{path}: HDU {len(hdus)} declares {size} bytes of data, the file holds "
                             f"{max(len(raw) - data, 0)}: it is cut off")
        hdus.append((header, data, size, raw))
        pos = data + size + (-size % 2880)
    return hdus


def _read_sed_fits(path):
    hdus = _fits_hdus(path)
    sed = [h for h in hdus if h[0].get("XTENSION") == "BINTABLE" and h[0].get("EXTNAME") == "SED"]
    if not sed:
        raise ModelError(f"{path}: not an SED file of kivor-observe (no binary table SED)")
    header, data, size, raw = sed[0]
    primary = hdus[0][0]
    where = f"{path}: table SED"
    nrows, width = _count(header, "NAXIS2", where), _count(header, "NAXIS1", where)
    if nrows * width > size:
        raise ModelError(f"{where}: {nrows} rows of {width} bytes, more than its {size} bytes of data")
    columns, offset = {}, 0
    for c in range(1, _count(header, "TFIELDS", where, 0) + 1):
        form = str(header.get(f"TFORM{c}", "")).strip()
        m = re.match(r"^(\d*)([A-Z])", form)
        if not m or m.group(2) not in _FITS_COLUMN_TYPES or m.group(1) not in ("", "1"):
            raise ModelError(f"{path}: table SED: column {c} has the format {form!r}, not one number per "
                             "row")
        dtype = np.dtype(_FITS_COLUMN_TYPES[m.group(2)])
        name = str(header.get(f"TTYPE{c}", "")).strip()
        scale, zero = header.get(f"TSCAL{c}", 1.0), header.get(f"TZERO{c}", 0.0)
        if not all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in (scale, zero)):
            raise ModelError(f"{where}: TSCAL{c} or TZERO{c} is not a number")
        offset += dtype.itemsize
        if offset > width:
            raise ModelError(f"{where}: rows of {width} bytes, but its columns fill more")
        values = np.ndarray((nrows,), dtype=dtype, buffer=raw, offset=data + offset - dtype.itemsize,
                            strides=(width,))
        columns[name] = values.astype(float) * float(scale) + float(zero)
    if offset != width:
        raise ModelError(f"{where}: rows of {width} bytes, its columns fill {offset}")
    incl = []
    while f"INCL{len(incl) + 1}" in header or f"INCL{len(incl) + 1}" in primary:
        key = f"INCL{len(incl) + 1}"
        incl.append(header.get(key, primary.get(key)))
    distance = header.get("DISTANCE", primary.get("DISTANCE"))
    names = ["WAVELENGTH", "FREQUENCY"] + [f"FLUX{i + 1}" for i in range(len(incl))]
    missing = [n for n in names if n not in columns]
    if missing or not incl or nrows == 0:
        raise ModelError(f"{path}: not an SED table of kivor-observe ("
                         + (f"no column {', '.join(missing)}" if missing else
                            "no INCL1 key" if not incl else "no rows") + ")")
    if f"FLUX{len(incl) + 1}" in columns:
        raise ModelError(f"{path}: table SED: more FLUX columns than inclinations (INCL1..INCL{len(incl)})")
    try:
        distance, incl = float(distance), np.array(incl, dtype=float)
    except (TypeError, ValueError):
        raise ModelError(f"{path}: the keys DISTANCE and INCL1..INCL{len(incl)} must be numbers") from None
    if not (np.isfinite(distance) and distance > 0.0) or not np.all(np.isfinite(incl)):
        raise ModelError(f"{path}: the distance {distance:g} pc or an inclination is not a positive "
                         "finite number")
    for name in names:
        bad = np.flatnonzero(~np.isfinite(columns[name]))
        if bad.size:
            raise ModelError(f"{path}: table SED: row {bad[0] + 1} of column {name} is "
                             f"{columns[name][bad[0]]}, not a finite number (a damaged table, or a "
                             "trace that went wrong: trace it again)")
    flux = np.array([columns[f"FLUX{i + 1}"] for i in range(len(incl))])
    return columns["WAVELENGTH"], columns["FREQUENCY"], flux, incl, distance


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

    def beam(self):
        """(bmaj, bmin [arcsec], bpa [deg]) of an image in Jy/beam (kivor-tools beam), else None."""
        h = self.header
        if str(h.get("BUNIT", "")).strip().lower() != "jy/beam" or "BMAJ" not in h or "BMIN" not in h:
            return None
        return float(h["BMAJ"]) * 3600.0, float(h["BMIN"]) * 3600.0, float(h.get("BPA", 0.0))

    def _per_pixel(self):
        """The factor that turns the values into Jy/pixel: 1, or the pixel area over the beam's."""
        b = self.beam()
        if b is None:
            return 1.0
        return self.pixscale ** 2 / (np.pi * b[0] * b[1] / (4.0 * np.log(2.0)))

    def surface_brightness(self, k=0):
        """Jy/arcsec^2 of image plane k (of an image in Jy/pixel or in Jy/beam)."""
        return _value(self.data)[k] * self._per_pixel() / self.pixscale ** 2

    def total(self):
        """Flux [Jy] summed over the pixels, per wavelength."""
        return _value(self.data).sum(axis=(1, 2)) * self._per_pixel()


def _read_fits_primary(path):
    """(header dict, data array) of the primary HDU, without astropy: 2880-byte blocks of
    80-character cards, the data big-endian."""
    header, data, size, raw = _fits_hdus(path)[0]
    types = {-64: ">f8", -32: ">f4", 8: ">u1", 16: ">i2", 32: ">i4", 64: ">i8"}
    shape = tuple(header[f"NAXIS{i}"] for i in range(header["NAXIS"], 0, -1))
    n = int(np.prod(shape)) if shape else 0
    if header.get("BITPIX") not in types:
        raise ModelError(f"{path}: BITPIX = {header.get('BITPIX')!r} is not a FITS data type")
    arr = np.frombuffer(raw, dtype=types[header["BITPIX"]], count=n, offset=data).reshape(shape)
    return header, arr.astype(float)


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
        per_beam = str(header.get("BUNIT", "")).strip().lower() == "jy/beam"
        data = data * (u.Jy / (u.beam if per_beam else u.pix))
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
    from .plots import plot_gapped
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
            # the bins that no package reached are gaps, not drops to the axis
            plot_gapped(ax, escape.lam[o], nuf[o], color=colour, lw=0.8, ls=":", alpha=0.8,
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
    from matplotlib.ticker import MaxNLocator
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
        # few enough ticks that long labels (0.0005 arcsec and the like) do not run together
        (sec.xaxis if axis == ax.secondary_xaxis else sec.yaxis).set_major_locator(MaxNLocator(5))
    lam = float(_value(img.lam)[k])
    ax.set_title(f"{lam:g} $\\mu$m, i = {float(_value(img.incl)):g} deg", fontsize=9)
    # The colour bar stands to the right of the arcsec axis, its tick labels and its label, however
    # wide they are: their extent is measured once the figure is laid out.
    fig.canvas.draw()
    renderer = fig.canvas.get_renderer()
    to_figure = fig.transFigure.inverted()
    right = to_figure.transform((ax.get_tightbbox(renderer).x1, 0.0))[0]
    pos = ax.get_position()
    cax = fig.add_axes([right + 0.025, pos.y0, 0.035, pos.height])
    cb = fig.colorbar(im, cax=cax)
    cb.set_label(r"surface brightness [Jy arcsec$^{-2}$]")
    beam = img.beam()
    if beam is not None:
        # The beam in the lower left corner: its major axis at BPA from north (up) through east (left).
        from matplotlib.patches import Ellipse
        bmaj, bmin = beam[0] * au_per_arcsec, beam[1] * au_per_arcsec
        at = -half + 0.6 * bmaj + 0.04 * half
        ax.add_patch(Ellipse((at, at), bmin, bmaj, angle=beam[2], facecolor="none", edgecolor="white",
                             lw=1.2, hatch="////", label="beam"))
    return fig
