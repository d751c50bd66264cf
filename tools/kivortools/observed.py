"""Readers and plots of the ray-traced observables that kivor-observe writes.

read_sed(path)     the SED table (sed_observed.dat, or the FITS table sed_observed.fits):
                   wavelengths, frequencies and F_nu in Jy at every inclination, the distance,
                   and for a polarised observation Q and U of F_nu (the polarised flux and
                   fraction from them); a damaged table is refused with the file, the line and
                   what is wrong.
read_image(path)   an image cube (image_i<incl>.fits): Jy/pixel per wavelength, the pixel
                   scale in AU and arcsec, distance, inclination and position angle; a cube
                   with a STOKES axis gives Stokes I, Q, U (V where present), the polarised
                   intensity, fraction and angle (IAU: from north through east).

Where Debian's python3-astropy is installed the values come as astropy Quantities (units
micron, Hz, Jy, Jy/pixel, pc, deg); without it (or with units=False) as plain numpy arrays
in those units.  The FITS reader then is a small one of this module (primary HDU only).

plot_sed(sed, ax=None, incl=None, escape=None, polarised=False)   nu F_nu at the requested
                   inclinations, over the escape-binned SED of kivor (spectrum_all.dat) where
                   one is given, and the polarised flux.
plot_image(img, ax=None, k=0, stokes="I", vectors=False)   log stretch, colour bar in
                   Jy/arcsec^2, axes in AU with arcsec on the opposite sides; Q, U, the
                   polarised intensity or fraction, and polarisation vectors.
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


def _angle(q, u):
    """chi = 0.5 atan2(U, Q) [deg] in (-90, 90]; NaN where Q = U = 0 (no polarisation, no angle)."""
    chi = np.degrees(0.5 * np.arctan2(u, q))
    chi = np.where(chi <= -90.0, chi + 180.0, chi)
    return np.where((q == 0.0) & (u == 0.0), np.nan, chi)


@dataclass
class ObservedSed:
    """lam [micron], nu [Hz] (nfreq); flux [Jy] (nincl, nfreq) at incl [deg]; distance [pc].
    rays / error: per inclination the rays used and the largest estimated relative error.
    q, u: Stokes Q and U of F_nu [Jy] (nincl, nfreq) of a polarised observation (IAU convention,
    Q > 0 along the projected symmetry axis), None for an unpolarised one."""
    lam: object
    nu: object
    flux: object
    incl: object
    distance: object
    rays: np.ndarray = field(default_factory=lambda: np.zeros(0))
    error: np.ndarray = field(default_factory=lambda: np.zeros(0))
    q: object = None
    u: object = None

    @property
    def polarised(self):
        return self.q is not None

    def _need_polarisation(self):
        if self.q is None:
            raise ModelError("the SED has no polarised flux (an observation without polarisation: the "
                             "model's iscat is 0, or the scattered light was left out)")

    def polarised_flux(self):
        """sqrt(Q^2 + U^2) [Jy] (nincl, nfreq)."""
        self._need_polarisation()
        return np.hypot(self.q, self.u)

    def polarisation_fraction(self):
        """sqrt(Q^2 + U^2) / F_nu (nincl, nfreq), NaN where F_nu is not positive."""
        self._need_polarisation()
        pf, f = _value(self.polarised_flux()), _value(self.flux)
        out = np.full(f.shape, np.nan)
        np.divide(pf, f, out=out, where=f > 0.0)
        return out

    def polarisation_angle(self):
        """The angle of the polarisation [deg], 0.5 atan2(U, Q): 0 along the projected axis (north at
        --pa 0), growing through east; NaN where Q = U = 0."""
        self._need_polarisation()
        return _angle(_value(self.q), _value(self.u))

    def polarised_nu_fnu(self):
        """nu times the polarised flux [erg/s/cm^2] at the distance, (nincl, nfreq)."""
        return _value(self.nu)[None, :] * _value(self.polarised_flux()) * JY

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

    A polarised observation's Q and U of F_nu [Jy] are read into q and u (nincl, nfreq): in the text
    table the last 2n of the columns after the fluxes, Q and U at each inclination in turn, named by
    the header line '# polarised flux: ...'; in the FITS table the columns POLQi and POLUi.
    """
    path = str(path)
    if not os.path.exists(path):
        raise ModelError(f"{path}: no such file")
    with open(path, "rb") as f:
        start = f.read(9)
    if start == b"SIMPLE  =":
        lam, nu, flux, incl, distance, q, qu = _read_sed_fits(path)
        rays = err = np.zeros(0)
    else:
        lam, nu, flux, incl, distance, rays, err, q, qu = _read_sed_text(path)
    _check_sed_rows(path, lam, nu, "row" if start == b"SIMPLE  =" else "value row")
    if _use_units(units):
        jy = (lambda x: None if x is None else x * u.Jy)
        return ObservedSed(lam * u.micron, nu * u.Hz, flux * u.Jy, incl * u.deg, distance * u.pc, rays, err,
                           jy(q), jy(qu))
    return ObservedSed(lam, nu, flux, incl, distance, rays, err, q, qu)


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
    pol_line = None  # the line that names the polarised flux, the last 2n of those columns
    rows, pol = [], []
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
                extra_line = lineno
            elif key == "polarised flux":
                pol_line = lineno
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
        pol.append(row[len(row) - 2 * incl.size:])
    if distance is None or incl is None or not rows:
        raise ModelError(f"{path}: not an SED table of kivor-observe (no "
                         + ("rows" if distance is not None and incl is not None else
                            "'# distance [pc]:' or '# inclination [deg]:' line") + ")")
    if rays.size and rays.size != incl.size:
        raise ModelError(f"{path}: line {rays_line}: the rays line gives {rays.size} inclination(s), the "
                         f"table {incl.size}")
    data = np.array(rows)
    q = qu = None
    if pol_line is not None:
        if extra < 2 * incl.size:
            raise ModelError(f"{path}: line {pol_line} names the polarised flux, Q and U at each of the "
                             f"{incl.size} inclinations, but "
                             + (f"line {extra_line} counts {extra}" if extra else "no line counts the")
                             + " columns after the fluxes: a damaged table")
        p = np.array(pol).T               # Q(incl 1), U(incl 1), Q(incl 2), ...
        q, qu = p[0::2].copy(), p[1::2].copy()
    return data[:, 0], data[:, 1], data[:, 2:].T.copy(), incl, distance, rays, err, q, qu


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
    q = qu = None
    pol = [f"POL{s}{i + 1}" for i in range(len(incl)) for s in "QU"]
    if any(n in columns for n in pol):
        missing = [n for n in pol if n not in columns]
        if missing:
            raise ModelError(f"{path}: table SED: polarised flux without the column(s) {', '.join(missing)} "
                             f"(POLQi and POLUi at each of the {len(incl)} inclinations)")
        for name in pol:
            bad = np.flatnonzero(~np.isfinite(columns[name]))
            if bad.size:
                raise ModelError(f"{path}: table SED: row {bad[0] + 1} of column {name} is "
                                 f"{columns[name][bad[0]]}, not a finite number (a damaged table, or a "
                                 "trace that went wrong: trace it again)")
        q = np.array([columns[f"POLQ{i + 1}"] for i in range(len(incl))])
        qu = np.array([columns[f"POLU{i + 1}"] for i in range(len(incl))])
    if f"POLQ{len(incl) + 1}" in columns or f"POLU{len(incl) + 1}" in columns:
        raise ModelError(f"{path}: table SED: more POLQ/POLU columns than inclinations "
                         f"(INCL1..INCL{len(incl)})")
    return columns["WAVELENGTH"], columns["FREQUENCY"], flux, incl, distance, q, qu


# The Stokes parameters of the FITS convention: the codes 1..4 of a STOKES axis.
STOKES_CODES = {1: "I", 2: "Q", 3: "U", 4: "V"}


def stokes_axis(header, nplanes, where):
    """The Stokes parameters ('I', 'Q', 'U', 'V') of the nplanes planes of the fourth axis of an image,
    which must be a STOKES axis: plane j (from 1) holds the code CRVAL4 + (j - CRPIX4) CDELT4 (the FITS
    defaults 0, 0 and 1 where a card is missing).  Only the codes 1..4 (I, Q, U, V) are read, each at
    most once, I among them, and Q together with U; anything else is refused with a ModelError: the
    negative codes of the correlations of circular (-1..-4) or linear feeds (-5..-8), an axis of
    another kind, a convention of the angle other than the IAU's (POLCONV)."""
    ctype = str(header.get("CTYPE4", "")).strip()
    if ctype.upper() != "STOKES":
        raise ModelError(f"{where}: its fourth axis is " + (f"{ctype!r}" if ctype else "unnamed (no CTYPE4)")
                         + ", not STOKES: not an image cube of kivor-observe")
    cards = {}
    for key, default in (("CRVAL4", 0.0), ("CRPIX4", 0.0), ("CDELT4", 1.0)):
        v = header.get(key, default)
        if isinstance(v, bool) or not isinstance(v, (int, float)) or not np.isfinite(v):
            raise ModelError(f"{where}: the STOKES axis's {key} is {v!r}, not a number")
        cards[key] = float(v)
    codes = [cards["CRVAL4"] + (j + 1 - cards["CRPIX4"]) * cards["CDELT4"] for j in range(nplanes)]
    names = []
    for j, c in enumerate(codes):
        k = int(round(c))
        whole = abs(c - k) <= 1e-6
        if not whole or k not in STOKES_CODES:
            what = ("a correlation of circular feeds (RR, LL, RL, LR: -1..-4)" if whole and -4 <= k <= -1 else
                    "a correlation of linear feeds (XX, YY, XY, YX: -5..-8)" if whole and -8 <= k <= -5 else
                    "no Stokes parameter")
            raise ModelError(f"{where}: plane {j + 1} of the STOKES axis has the code {c:g}, {what}: only "
                             "Stokes I, Q, U and V (codes 1..4) are read")
        names.append(STOKES_CODES[k])
    if len(set(names)) != len(names) or "I" not in names or (("Q" in names) != ("U" in names)):
        raise ModelError(f"{where}: the STOKES axis holds {', '.join(names)}: Stokes I is needed, each "
                         "parameter once, and Q together with U")
    conv = str(header.get("POLCONV", "IAU")).strip().upper()
    if "Q" in names and conv != "IAU":
        raise ModelError(f"{where}: POLCONV = {header['POLCONV']!r}: only the IAU convention of the "
                         "polarisation angle (from north through east) is read")
    return names


@dataclass
class ObservedImage:
    """data [Jy/pixel] (nlam, ny, nx), Stokes I, x growing to the west, y to the north; lam [micron];
    pixau, pixscale [arcsec] the pixel size; distance [pc], incl and pa [deg].  stokes: every Stokes
    parameter of the cube by name ('I', and 'Q', 'U', 'V' where the cube has a STOKES axis holding
    them), each (nlam, ny, nx) in the unit of data."""
    data: object
    lam: object
    pixau: float
    pixscale: float
    distance: object
    incl: object
    pa: object
    header: dict
    stokes: dict = None

    def __post_init__(self):
        if self.stokes is None:
            self.stokes = {"I": self.data}

    @property
    def npix(self):
        return np.shape(self.data)[-1]

    @property
    def polarised(self):
        """True where the cube holds Stokes Q and U."""
        return "Q" in self.stokes

    @property
    def I(self):  # noqa: E743 - the Stokes parameter's name
        return self.stokes["I"]

    @property
    def Q(self):
        """Stokes Q (None for an unpolarised image): Q > 0 is polarisation along north-south."""
        return self.stokes.get("Q")

    @property
    def U(self):
        """Stokes U (None for an unpolarised image): U > 0 is polarisation along north-east."""
        return self.stokes.get("U")

    @property
    def V(self):
        """Stokes V where the cube holds it, else None."""
        return self.stokes.get("V")

    def _need_polarisation(self):
        if not self.polarised:
            raise ModelError("the image has no Stokes Q and U (an unpolarised observation: a cube without "
                             "a STOKES axis)")

    def polarised_intensity(self):
        """sqrt(Q^2 + U^2) (nlam, ny, nx), in the unit of the image."""
        self._need_polarisation()
        return np.hypot(self.Q, self.U)

    def polarisation_fraction(self):
        """sqrt(Q^2 + U^2) / I (nlam, ny, nx), NaN where I is not positive."""
        pi, i = _value(self.polarised_intensity()), _value(self.I)
        out = np.full(i.shape, np.nan)
        np.divide(pi, i, out=out, where=i > 0.0)
        return out

    def polarisation_angle(self):
        """The polarisation angle chi = 0.5 atan2(U, Q) [deg] in (-90, 90], from north through east (IAU);
        NaN where Q = U = 0."""
        self._need_polarisation()
        return _angle(_value(self.Q), _value(self.U))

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

    def surface_brightness(self, k=0, stokes="I"):
        """Jy/arcsec^2 of image plane k (of an image in Jy/pixel or in Jy/beam): of Stokes I, or of
        'Q', 'U', 'V' or 'PI' (the polarised intensity)."""
        if stokes == "PI":
            values = _value(self.polarised_intensity()[k])
        elif stokes in self.stokes:
            values = _value(self.stokes[stokes])[k]
        elif stokes in STOKES_CODES.values():
            raise ModelError(f"the image has no Stokes {stokes} (it holds {', '.join(self.stokes)})")
        else:
            raise ModelError(f"{stokes!r}: not a Stokes parameter (I, Q, U, V) nor PI")
        return values * self._per_pixel() / self.pixscale ** 2

    def total(self):
        """Flux [Jy] of Stokes I summed over the pixels, per wavelength."""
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
    """Read an image cube of kivor-observe (FITS): x, y, wavelength, and for a polarised observation a
    fourth axis STOKES (the planes I, Q, U, and V where present; see stokes_axis)."""
    if not os.path.exists(path):
        raise ModelError(f"{path}: no such file")
    if HAVE_ASTROPY:
        with _fits.open(path) as hdul:
            header = dict(hdul[0].header)
            data = np.array(hdul[0].data, dtype=float)
    else:
        header, data = _read_fits_primary(path)
    if data.ndim not in (3, 4) or "PIXAU" not in header:
        raise ModelError(f"{path}: not an image cube of kivor-observe")
    names = stokes_axis(header, data.shape[0], path) if data.ndim == 4 else ["I"]
    cube = data if data.ndim == 4 else data[None]
    lam = np.array([header[f"LAMBDA{k + 1}"] for k in range(cube.shape[1])])
    distance, incl, pa = header["DISTANCE"], header["INCL"], header["POSANG"]
    if _use_units(units):
        per_beam = str(header.get("BUNIT", "")).strip().lower() == "jy/beam"
        cube = cube * (u.Jy / (u.beam if per_beam else u.pix))
        lam = lam * u.micron
        distance, incl, pa = distance * u.pc, incl * u.deg, pa * u.deg
    stokes = {name: cube[j] for j, name in enumerate(names)}
    return ObservedImage(stokes["I"], lam, float(header["PIXAU"]), float(header["PIXSCALE"]), distance, incl,
                         pa, header, stokes)


def _figure(ax, **kw):
    import matplotlib.pyplot as plt
    if ax is None:
        fig, ax = plt.subplots(**kw)
    else:
        fig = ax.figure
    return fig, ax


def plot_sed(sed, ax=None, incl=None, escape=None, polarised=False):
    """nu F_nu against wavelength at the inclinations incl (default all of the file); with
    escape (a kivortools.results.Spectrum, at 1 pc) the escape-binned SED of the bin holding
    each inclination, moved to the same distance, is drawn beneath; with polarised the polarised
    flux nu sqrt(Q^2 + U^2) of each inclination, dashed in its colour (a ModelError for an SED
    without polarisation)."""
    if polarised:
        sed._need_polarisation()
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
        if polarised:
            # a wavelength without polarised flux is a gap, not a drop to the axis
            plot_gapped(ax, lam[order], sed.polarised_nu_fnu()[j][order], color=colour, lw=1.2, ls="--",
                        label=f"polarised {_value(sed.incl)[j]:g} deg")
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel(r"$\lambda$ [$\mu$m]")
    ax.set_ylabel(rf"$\nu F_\nu$ [erg s$^{{-1}}$ cm$^{{-2}}$] at {d:g} pc")
    # The y range follows the ray-traced curves (down to 1e-7 of their peak at most); the legend stands
    # beside the axes, not over the data.
    shown = [sed.nu_fnu()[sed.index_of(inc)] for inc in chosen]
    if polarised:
        shown += [sed.polarised_nu_fnu()[sed.index_of(inc)] for inc in chosen]
    shown = np.asarray(shown, dtype=float)
    positive = shown[np.isfinite(shown) & (shown > 0)]
    if positive.size:
        top = positive.max()
        ax.set_ylim(max(positive.min(), top * 1e-7) / 2, top * 2)
    ax.legend(fontsize=7, loc="upper left", bbox_to_anchor=(1.02, 1.0), borderaxespad=0.0)
    return fig


def _stretch_top(values):
    """The top of a log stretch: the 99.9th percentile of the positive values, not their peak (the
    few pixels that hold the star are many decades brighter than the disk)."""
    positive = values[np.isfinite(values) & (values > 0)]
    return float(np.percentile(positive, 99.9, method="lower")) if positive.size else 1.0


@dataclass
class PolarisationVectors:
    """The bars of plot_image's polarisation vectors, one per bin of `step` x `step` pixels whose
    Stokes I exceeds the threshold: x, y the bin's centre [AU] in the plot's axes (x to the west, y to
    the north), p the fraction and chi [deg] the angle (north through east) of the bin's summed Q and
    U over its summed I, segments (n, 2, 2) the bars' end points [AU], of length p / p_max times
    0.9 bins, along chi; p_max the largest fraction drawn."""
    x: np.ndarray
    y: np.ndarray
    p: np.ndarray
    chi: np.ndarray
    segments: np.ndarray
    step: int
    p_max: float


def polarisation_vectors(img, k=0, threshold=1e-3, step=None):
    """The polarisation vectors of image plane k (see PolarisationVectors): the pixels binned into
    step x step blocks (by default about 24 across the image; the pixels left over at the edges are
    left out, as many on each side), I, Q and U summed over each block; a bin is drawn where its mean
    Stokes I exceeds `threshold` times the top of the image's stretch (the 99.9th percentile of its
    positive pixels, not the star's pixel).

    The bar points at chi from north (up, +y) through east: east is to the left (-x) in the plot
    (the first axis of the image runs to the west), so its direction is (-sin chi, cos chi)."""
    img._need_polarisation()
    i, q, uu = (_value(img.stokes[n])[k] for n in ("I", "Q", "U"))
    n = img.npix
    if step is None:
        step = max(1, int(round(n / 24.0)))
    if not (isinstance(step, (int, np.integer)) and 1 <= step <= n):
        raise ModelError(f"vectors: a bin of {step} pixels: from 1 to the image's {n}")
    nb = n // step
    lo = (n - nb * step) // 2
    def binned(a):
        return a[lo:lo + nb * step, lo:lo + nb * step].reshape(nb, step, nb, step).sum(axis=(1, 3))
    bi, bq, bu = binned(i), binned(q), binned(uu)
    centres = img.offsets_au()[lo:lo + nb * step].reshape(nb, step).mean(axis=1)
    x, y = np.meshgrid(centres, centres)          # [row = y, column = x]
    top = _stretch_top(i)
    shown = np.isfinite(bi) & (bi / step**2 > threshold * top) & (bi > 0.0)
    p = np.hypot(bq, bu)[shown] / bi[shown]
    chi = _angle(bq[shown], bu[shown])
    chi_rad = np.radians(np.nan_to_num(chi))
    p_max = float(p.max()) if p.size and p.max() > 0.0 else 1.0
    half = 0.5 * 0.9 * step * img.pixau * p / p_max
    dx, dy = -np.sin(chi_rad) * half, np.cos(chi_rad) * half
    xs, ys = x[shown], y[shown]
    segments = np.stack([np.column_stack([xs - dx, ys - dy]), np.column_stack([xs + dx, ys + dy])], axis=1)
    return PolarisationVectors(xs, ys, p, chi, segments, int(step), p_max)


# What plot_image shows: the colour bar's label of each choice of `stokes`.
IMAGE_QUANTITIES = {"I": r"surface brightness [Jy arcsec$^{-2}$]",
                    "Q": r"Stokes Q [Jy arcsec$^{-2}$]",
                    "U": r"Stokes U [Jy arcsec$^{-2}$]",
                    "PI": r"polarised intensity [Jy arcsec$^{-2}$]",
                    "P": "polarisation fraction [%]"}


def plot_image(img, ax=None, k=0, dynamic_range=1e4, cmap=None, stokes="I", vectors=False, threshold=1e-3,
               step=None):
    """Image plane k, colour bar beside it, axes in AU from the star (arcsec on the top and right
    axes), x to the west (east to the left), y to the north.

    stokes: "I" (the default) or "PI" (the polarised intensity) with a log stretch over dynamic_range
    below its top, in Jy/arcsec^2; "Q" or "U" with a symmetric log stretch about 0 (blue negative,
    red positive); "P" the polarisation fraction in per cent, linear, blank where Stokes I is below
    `threshold` times the top of its stretch.  vectors: the polarisation vectors over the image
    (polarisation_vectors: bars at the angle chi, their length proportional to the fraction, a
    legend entry giving the longest's), binned to bins of `step` pixels, where Stokes I exceeds the
    same threshold.

    The top of the stretch is the 99.9th percentile of the positive pixels, not their
    peak: the few pixels that hold the star are many decades brighter than the disk
    and would otherwise push the whole disk below the stretch (they are shown
    saturated)."""
    from matplotlib.colors import LogNorm, Normalize, SymLogNorm
    from matplotlib.ticker import MaxNLocator
    if stokes not in IMAGE_QUANTITIES:
        raise ModelError(f"stokes {stokes!r}: one of {', '.join(IMAGE_QUANTITIES)}")
    fig, ax = _figure(ax, figsize=(6.0, 5.0))
    if stokes == "P":
        sb_i = img.surface_brightness(k)
        shown = 100.0 * img.polarisation_fraction()[k]
        shown = np.where(np.isfinite(sb_i) & (sb_i > threshold * _stretch_top(sb_i)), shown, np.nan)
        finite = shown[np.isfinite(shown)]
        top = float(np.percentile(finite, 99.9, method="lower")) if finite.size else 100.0
        norm = Normalize(vmin=0.0, vmax=top if top > 0.0 else 100.0)
        cmap = cmap or "viridis"
    elif stokes in ("Q", "U"):
        sb = img.surface_brightness(k, stokes)
        top = _stretch_top(np.abs(sb))
        shown = sb
        norm = SymLogNorm(linthresh=top / dynamic_range, vmin=-top, vmax=top, base=10)
        cmap = cmap or "RdBu_r"
    else:
        sb = img.surface_brightness(k, stokes)
        top = _stretch_top(sb)
        shown = np.where(sb > 0, sb, np.nan)
        norm = LogNorm(vmin=top / dynamic_range, vmax=top)
        cmap = cmap or "inferno"
    n = img.npix
    half = 0.5 * n * img.pixau
    im = ax.imshow(shown, origin="lower", extent=(-half, half, -half, half), cmap=cmap,
                   norm=norm, interpolation="nearest")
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
    what = {"I": "", "Q": ", Stokes Q", "U": ", Stokes U", "PI": ", polarised intensity",
            "P": ", polarisation fraction"}[stokes]
    ax.set_title(f"{lam:g} $\\mu$m, i = {float(_value(img.incl)):g} deg{what}", fontsize=9)
    if vectors:
        from matplotlib.collections import LineCollection
        vec = polarisation_vectors(img, k, threshold, step)
        bars = LineCollection(vec.segments, colors="white" if stokes in ("I", "PI") else "black",
                              linewidths=1.0, capstyle="butt",
                              label=f"polarisation, longest bar p = {100.0 * vec.p_max:.3g} %")
        bars.set_gid("polarisation vectors")
        ax.add_collection(bars)
        ax.legend(handles=[bars], loc="upper left", fontsize=7, framealpha=0.6)
    # The colour bar stands to the right of the arcsec axis, its tick labels and its label, however
    # wide they are: their extent is measured once the figure is laid out.
    fig.canvas.draw()
    renderer = fig.canvas.get_renderer()
    to_figure = fig.transFigure.inverted()
    right = to_figure.transform((ax.get_tightbbox(renderer).x1, 0.0))[0]
    pos = ax.get_position()
    cax = fig.add_axes([right + 0.025, pos.y0, 0.035, pos.height])
    cb = fig.colorbar(im, cax=cax)
    cb.set_label(IMAGE_QUANTITIES[stokes])
    beam = img.beam()
    if beam is not None:
        # The beam in the lower left corner: its major axis at BPA from north (up) through east (left).
        from matplotlib.patches import Ellipse
        bmaj, bmin = beam[0] * au_per_arcsec, beam[1] * au_per_arcsec
        at = -half + 0.6 * bmaj + 0.04 * half
        ax.add_patch(Ellipse((at, at), bmin, bmaj, angle=beam[2], facecolor="none", edgecolor="white",
                             lw=1.2, hatch="////", label="beam"))
    return fig
