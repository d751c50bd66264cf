"""Images and visibilities as data sets of a fit, beside the photometry: a line of the observations
table that begins with `image` or `visibilities` names a file,

    image         disk_1300.fits  rms=5e-5         an image in Jy/beam (mJy/beam, uJy/beam) with its beam
    image         disk_1300.fits  error=err.fits   ... or with an error map of the same pixels
    visibilities  disk_uv.txt                      rows of u v Re Im weight wavelength

and `weight=W` on either line sets the data set's weight in the sum of chi-squares (below).

An image: the primary array of a FITS file, one plane (axes of length 1 are dropped), its unit BUNIT,
its beam BMAJ, BMIN [deg] and BPA [deg, north through east], its pixels CDELT1/2 [deg] about the
reference pixel CRPIX1/2, which is the star (the phase centre); its wavelength `lambda=` [micron] on the
line, else LAMBDA1, a WAVE axis [micron] or a FREQ axis [Hz].  `rms=` is the error of every pixel in the
image's unit; `error=` an error map of the same pixels and unit.  Pixels that are NaN in the image or its
error map, or whose error is not positive, are left out.

A visibility table: rows of u, v [wavelengths], Re, Im [Jy], the weight 1/sigma^2 of each part [1/Jy^2]
and the wavelength [micron] of the model image it is compared with.

The model: every model of the study and inclination whose directory holds kivor-observe's image
`image_i<incl>.fits` with a plane at the data set's wavelength (the grid's `image_lambda`) is compared;
the others are left out of the fit.  At the grid point's distance d (the models' d0 scaled by the SED's
fit) and extinction A_V, the model image's angular offsets shrink by d0/d and its fluxes by (d0/d)^2 and
10^(-0.4 A_V A_lambda/A_V).  For an image it is convolved with the observed beam (kivortools.imaging,
in Jy/beam) on its own pixels and interpolated bilinearly at the observed pixels' centres (zero outside
the model's field: its images must cover the observed one; its pixels should be at most half the beam's
minor axis, and the fit warns where they are not); for visibilities its direct Fourier sum is taken at
the observed (u, v).

The chi-square of an image is weight * sum ((observed - model) / error)^2 over its pixels, with the
default weight the pixel's area over the beam's area: neighbouring pixels inside one beam are not
independent, and each beam's worth of pixels counts as about one measurement.  Of visibilities it is
weight * sum w |V_model - V_observed|^2, default weight 1 (the points are independent).
"""

import math
import os
from dataclasses import dataclass, field

import numpy as np

from . import ModelError

C_LIGHT = 2.99792458e10
KINDS = ("image", "visibilities")
IMAGE_UNITS = {"jy/beam": 1.0, "mjy/beam": 1e-3, "ujy/beam": 1e-6}


@dataclass
class ImageSet:
    label: str
    lam: float                       # [micron]
    data: np.ndarray                 # [Jy/beam] (ny, nx)
    err: np.ndarray                  # [Jy/beam]
    ok: np.ndarray                   # the pixels used
    l: np.ndarray                    # [rad] of the columns, to the east
    m: np.ndarray                    # [rad] of the rows, to the north
    beam: tuple                      # (bmaj, bmin [arcsec], bpa [deg])
    pix: float                       # [arcsec]
    weight: float
    kind: str = "image"
    coarse: int = 0                  # grid points at which the model's pixels were over half the beam

    @property
    def npoints(self):
        return int(self.ok.sum())


@dataclass
class VisibilitySet:
    label: str
    u: np.ndarray                    # [wavelengths]
    v: np.ndarray
    vis: np.ndarray                  # [Jy], complex
    w: np.ndarray                    # 1/sigma^2 of each part
    lam: np.ndarray                  # [micron] of each row
    weight: float
    kind: str = "visibilities"
    lams: list = field(default_factory=list)

    @property
    def npoints(self):
        return int(np.count_nonzero(self.w))


def _options(where, words, allowed):
    out = {}
    for w in words:
        key, eq, value = w.partition("=")
        if not eq or key not in allowed:
            raise ModelError(f"{where}: {w!r}: the options are {', '.join(k + '=' for k in allowed)}")
        if key in out:
            raise ModelError(f"{where}: {key}= given twice")
        out[key] = value
    return out


def _positive(where, key, text):
    try:
        v = float(text)
    except ValueError:
        v = float("nan")
    if not (math.isfinite(v) and v > 0):
        raise ModelError(f"{where}: {key}= must be a positive number, got {text!r}")
    return v


def _one_plane(img, where):
    d = np.squeeze(img.data)
    if d.ndim != 2:
        raise ModelError(f"{where}: {img.path} holds {img.data.shape} values: one plane is needed")
    return d


def _image_wavelength(img, where):
    from .fitsimage import plane_wavelength
    try:
        return plane_wavelength(img, 0)
    except (ModelError, KeyError, TypeError, ValueError):
        pass
    for ax in (3, 4):
        if str(img.header.get(f"CTYPE{ax}", "")).strip().upper() == "FREQ":
            return C_LIGHT / float(img.header[f"CRVAL{ax}"]) * 1e4
    raise ModelError(f"{where}: {img.path} names no wavelength (LAMBDA1, a WAVE or FREQ axis): give lambda=")


def read_image_set(where, base, words):
    from .fitsimage import pixel_arcsec, read_fits_image
    from .imaging import beam_area_arcsec2, image_lm
    if not words:
        raise ModelError(f"{where}: image FILE.fits rms=R or error=ERR.fits [lambda=W] [weight=W]")
    opts = _options(where, words[1:], ("rms", "error", "lambda", "weight"))
    path = words[0] if os.path.isabs(words[0]) else os.path.join(base, words[0])
    img = read_fits_image(path)
    data = _one_plane(img, where)
    unit = str(img.header.get("BUNIT", "")).strip()
    if unit.lower() not in IMAGE_UNITS:
        raise ModelError(f"{where}: {path} is in {unit or 'no unit (BUNIT)'}; an observed image is in Jy/beam, "
                         "mJy/beam or uJy/beam")
    scale = IMAGE_UNITS[unit.lower()]
    try:
        bmaj, bmin = float(img.header["BMAJ"]) * 3600.0, float(img.header["BMIN"]) * 3600.0
        bpa = float(img.header.get("BPA", 0.0))
    except KeyError:
        raise ModelError(f"{where}: {path} has no beam (BMAJ, BMIN, BPA)") from None
    if not (bmaj > 0 and bmin > 0):
        raise ModelError(f"{where}: {path}: the beam's BMAJ and BMIN must be positive")
    if ("rms" in opts) == ("error" in opts):
        raise ModelError(f"{where}: give either rms=R or error=ERR.fits")
    if "rms" in opts:
        err = np.full(data.shape, _positive(where, "rms", opts["rms"]))
    else:
        ep = opts["error"] if os.path.isabs(opts["error"]) else os.path.join(base, opts["error"])
        err = _one_plane(read_fits_image(ep), where)
        if err.shape != data.shape:
            raise ModelError(f"{where}: the error map {ep} has {err.shape} pixels, the image {data.shape}")
    lam = _positive(where, "lambda", opts["lambda"]) if "lambda" in opts else _image_wavelength(img, where)
    pix = pixel_arcsec(img)
    ok = np.isfinite(data) & np.isfinite(err) & (err > 0)
    if not ok.any():
        raise ModelError(f"{where}: {path}: no pixel with a value and a positive error")
    weight = (_positive(where, "weight", opts["weight"]) if "weight" in opts
              else pix ** 2 / beam_area_arcsec2(bmaj, bmin))
    l, m = image_lm(data.shape, img.header)
    return ImageSet(words[0], lam, np.where(ok, data, 0.0) * scale, np.where(ok, err, 1.0) * scale, ok, l, m,
                    (bmaj, bmin, bpa), pix, weight)


def read_visibility_set(where, base, words):
    from .imaging import read_uv_rows
    if not words:
        raise ModelError(f"{where}: visibilities FILE [weight=W]")
    opts = _options(where, words[1:], ("weight",))
    path = words[0] if os.path.isabs(words[0]) else os.path.join(base, words[0])
    if not os.path.isfile(path):
        raise ModelError(f"{where}: {path}: no such file")
    t = read_uv_rows(path, (6,), "u v Re Im weight wavelength")
    if np.any(t[:, 5] <= 0):
        raise ModelError(f"{where}: {path}: a wavelength is not positive")
    weight = _positive(where, "weight", opts["weight"]) if "weight" in opts else 1.0
    lams = []
    for x in t[:, 5]:
        if not any(abs(x / y - 1) < 1e-6 for y in lams):
            lams.append(float(x))
    return VisibilitySet(words[0], t[:, 0], t[:, 1], t[:, 2] + 1j * t[:, 3], t[:, 4], t[:, 5], weight, lams=lams)


def read_set(where, base, words):
    """The data set of an observations table's line (its words after the keyword words[0])."""
    if words[0] == "image":
        return read_image_set(where, base, words[1:])
    return read_visibility_set(where, base, words[1:])


# ---- the models' images ----

class ModelImages:
    """The image planes of the study's models, read once: (plane [Jy/pixel], l, m [rad], pixel [arcsec])
    of a model directory, inclination and wavelength, or None where the model has no such image."""

    def __init__(self, out):
        self.out, self.cache = out, {}

    def plane(self, name, incl, lam):
        from .fitsimage import pixel_arcsec, plane_wavelength, planes, read_fits_image
        from .imaging import image_lm
        path = os.path.join(self.out, name, f"image_i{incl:.6g}.fits")
        if path not in self.cache:
            try:
                img = read_fits_image(path)
            except ModelError:
                img = None
            if img is not None and str(img.header.get("BUNIT", "")).strip().lower() != "jy/pixel":
                raise ModelError(f"{path}: the model image is in {img.header.get('BUNIT')}, not Jy/pixel")
            self.cache[path] = img
        img = self.cache[path]
        if img is None:
            return None
        cube = planes(img)
        for k in range(cube.shape[0]):
            if abs(plane_wavelength(img, k) / lam - 1) < 1e-3:
                key = (path, k)
                if key not in self.cache:
                    l, m = image_lm(cube.shape, img.header)
                    self.cache[key] = (cube[k], l, m, pixel_arcsec(img))
                return self.cache[key]
        return None


def _bilinear(a, y, x):
    """a at the fractional indices (y, x) (broadcast), linear between the pixels' centres, zero outside."""
    ny, nx = a.shape
    x0, y0 = np.floor(x).astype(int), np.floor(y).astype(int)
    out = np.zeros(np.broadcast(y, x).shape)
    for dy in (0, 1):
        for dx in (0, 1):
            xi, yi = x0 + dx, y0 + dy
            w = (1.0 - np.abs(x - xi)) * (1.0 - np.abs(y - yi))
            inside = (xi >= 0) & (xi < nx) & (yi >= 0) & (yi < ny)
            out += w * np.where(inside, a[np.clip(yi, 0, ny - 1), np.clip(xi, 0, nx - 1)], 0.0)
    return out


def model_on_image(model, shrink, ds):
    """The model image (Jy/pixel at the models' distance, with its l, m and pixel) seen at a distance
    d0/shrink, convolved with the data set's beam and sampled at its pixels [Jy/beam, before the flux
    scale]."""
    from .imaging import convolve_beam
    plane, l0, m0, pix0 = model
    pix = pix0 * shrink
    bmaj, bmin, bpa = ds.beam
    if bmin < 2.0 * pix:
        ds.coarse += 1          # counted, and said by the fit: the interpolation between pixels is rough
    conv = convolve_beam(plane, pix, bmaj, bmin, bpa)
    fx = (ds.l / shrink - l0[0]) / (l0[1] - l0[0])
    fy = (ds.m / shrink - m0[0]) / (m0[1] - m0[0])
    return _bilinear(conv, fy[:, None], fx[None, :])


def model_visibilities(model, shrink, u, v):
    """V(u, v) [Jy, before the flux scale] of the model image seen at the distance d0/shrink."""
    from .imaging import visibilities
    plane, l0, m0, _ = model
    return visibilities(plane, l0 * shrink, m0 * shrink, u, v)


def chi2(ds, planes, shrink, flux_scale):
    """The weighted chi-square of the data set against the model planes ({wavelength: plane}) seen at
    the distance d0/shrink with the flux scale (d0/d)^2 10^(-0.4 A_lambda)."""
    if ds.kind == "image":
        m = flux_scale(ds.lam) * model_on_image(planes[ds.lam], shrink, ds)
        r = (ds.data - m) / ds.err
        return ds.weight * float(np.sum(r[ds.ok] ** 2))
    total = 0.0
    for lam in ds.lams:
        rows = np.abs(ds.lam / lam - 1) < 1e-6
        mv = flux_scale(lam) * model_visibilities(planes[lam], shrink, ds.u[rows], ds.v[rows])
        d = mv - ds.vis[rows]
        total += float(np.sum(ds.w[rows] * (d.real ** 2 + d.imag ** 2)))
    return ds.weight * total


def wavelengths(ds):
    return [ds.lam] if ds.kind == "image" else list(ds.lams)
