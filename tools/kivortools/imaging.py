"""Images as observers use them: convolved with a beam, spectral-index maps, and the complex
visibilities an interferometer measures.

Sky coordinates of an image of kivor-observe: the first FITS axis runs to the west (CDELT1 < 0, RA
grows to the east, to the left), the second to the north; the reference pixel (CRPIX1, CRPIX2,
1-based) is the star, the phase centre.  l is the offset to the east and m to the north, in radians.

beam_kernel(pix_arcsec, bmaj, bmin, bpa, shape)  the elliptical Gaussian beam (FWHMs in arcsec,
                 position angle of the major axis from north through east, in deg) on the pixels
convolve_beam(cube, pix_arcsec, bmaj, bmin, bpa) Jy/pixel -> Jy/beam, plane by plane
convolve_psf(cube, psf, pix_arcsec)            the same with a given PSF; its beam from its moments
psf_beam(psf, pix_arcsec)                      (bmaj, bmin, bpa) of a PSF from its second moments
spectral_index(f1, lam1, f2, lam2, ...)        alpha = d ln F_nu / d ln nu, masked where faint
visibilities(image, l, m, u, v)                V(u, v) = sum I(l, m) exp(-2 pi i (u l + v m))
chi_square(model, measured, weight)            sum w |V_model - V_measured|^2
read_uv_rows(path, columns, layout)            the rows of a table of (u, v) points
"""

import math

import numpy as np

from . import ModelError

ARCSEC = math.pi / (180.0 * 3600.0)      # rad
FWHM_SIGMA = 2.0 * math.sqrt(2.0 * math.log(2.0))


def beam_area_arcsec2(bmaj, bmin):
    """Solid angle of an elliptical Gaussian beam [arcsec^2]: pi bmaj bmin / (4 ln 2)."""
    return math.pi * bmaj * bmin / (4.0 * math.log(2.0))


def _check_beam(bmaj, bmin, bpa):
    for name, v in (("bmaj", bmaj), ("bmin", bmin), ("bpa", bpa)):
        if not math.isfinite(v):
            raise ModelError(f"beam: {name} = {v} is not a number")
    if not (bmaj > 0.0 and bmin > 0.0):
        raise ModelError(f"beam: the FWHMs must be positive, got bmaj = {bmaj}, bmin = {bmin}")
    if bmin > bmaj:
        raise ModelError(f"beam: bmin ({bmin}) is larger than bmaj ({bmaj})")


def pixel_offsets(shape, crpix1, crpix2):
    """(x, y) in pixels from the reference pixel (1-based FITS values) of every pixel (numpy order
    [y, x]): x to the west (the first axis), y to the north."""
    ny, nx = shape
    x = np.arange(1, nx + 1, dtype=float) - crpix1
    y = np.arange(1, ny + 1, dtype=float) - crpix2
    return np.meshgrid(x, y)


def beam_kernel(pix_arcsec, bmaj, bmin, bpa, shape=None):
    """The beam on the pixels, centred on the middle pixel of an odd-sized array (`shape`, by default
    large enough for 5 FWHM of the major axis), normalised to a sum of 1.  The major axis points at
    position angle bpa: from north (y) through east (-x)."""
    _check_beam(bmaj, bmin, bpa)
    if shape is None:
        half = int(math.ceil(2.5 * bmaj / pix_arcsec)) + 1
        shape = (2 * half + 1, 2 * half + 1)
    x, y = pixel_offsets(shape, 0.5 * (shape[1] + 1), 0.5 * (shape[0] + 1))
    east, north = -x * pix_arcsec, y * pix_arcsec
    pa = math.radians(bpa)
    along = east * math.sin(pa) + north * math.cos(pa)       # along the major axis
    across = east * math.cos(pa) - north * math.sin(pa)
    smaj, smin = bmaj / FWHM_SIGMA, bmin / FWHM_SIGMA
    k = np.exp(-0.5 * ((along / smaj) ** 2 + (across / smin) ** 2))
    return k / k.sum()


def _convolve_planes(cube, kernel):
    """Each plane (the last two axes) convolved with the kernel by FFTs, zero-padded so that nothing
    wraps around; the result has the plane's size, the kernel's middle pixel on each pixel."""
    cube = np.asarray(cube, dtype=float)
    planes = cube.reshape((-1,) + cube.shape[-2:])
    ny, nx = planes.shape[1:]
    ky, kx = kernel.shape
    full = (ny + ky - 1, nx + kx - 1)
    fk = np.fft.rfft2(kernel, s=full)
    y0, x0 = (ky - 1) // 2, (kx - 1) // 2
    out = np.stack([np.fft.irfft2(np.fft.rfft2(p, s=full) * fk, s=full)[y0:y0 + ny, x0:x0 + nx]
                    for p in planes])
    return out.reshape(cube.shape)


def convolve_beam(cube, pix_arcsec, bmaj, bmin, bpa):
    """Each plane (Jy/pixel, the last two axes y, x) convolved with the Gaussian beam, in Jy/beam.
    The kernel's sum is 1, so the flux summed over the pixels is kept (what the beam spreads past the
    edges of the image is lost); multiplied by the beam's area in pixels it becomes Jy/beam."""
    kernel = beam_kernel(pix_arcsec, bmaj, bmin, bpa)
    return _convolve_planes(cube, kernel) * (beam_area_arcsec2(bmaj, bmin) / pix_arcsec**2)


def psf_beam(psf, pix_arcsec):
    """(bmaj, bmin [arcsec], bpa [deg]) of the Gaussian with the PSF's second moments about its
    centroid, and its solid angle [arcsec^2]: the PSF's sum over its peak, times the pixel area."""
    psf = np.asarray(psf, dtype=float)
    w = psf.sum()
    x, y = pixel_offsets(psf.shape, 1.0, 1.0)
    east, north = -x * pix_arcsec, y * pix_arcsec
    ce, cn = (psf * east).sum() / w, (psf * north).sum() / w
    de, dn = east - ce, north - cn
    cov = np.array([[(psf * de * de).sum(), (psf * de * dn).sum()],
                    [(psf * de * dn).sum(), (psf * dn * dn).sum()]]) / w
    vals, vecs = np.linalg.eigh(cov)
    if vals[0] <= 0.0:
        raise ModelError("PSF: its second moments vanish (a single pixel, or negative wings)")
    e, n = vecs[:, 1]
    bpa = math.degrees(math.atan2(e, n)) % 180.0
    area = w / psf.max() * pix_arcsec**2
    return FWHM_SIGMA * math.sqrt(vals[1]), FWHM_SIGMA * math.sqrt(vals[0]), bpa, area


def convolve_psf(cube, psf, pix_arcsec):
    """Each plane convolved with the PSF (centred on its middle pixel, odd sizes), in Jy/beam with the
    PSF's solid angle as the beam; returns (cube, bmaj, bmin, bpa)."""
    psf = np.asarray(psf, dtype=float)
    if psf.ndim != 2 or psf.shape[0] % 2 == 0 or psf.shape[1] % 2 == 0:
        raise ModelError(f"PSF: a 2-D array of odd sizes is needed (its centre a pixel), got {psf.shape}")
    if not np.all(np.isfinite(psf)) or psf.sum() <= 0.0:
        raise ModelError("PSF: it holds values that are not finite, or no positive sum")
    bmaj, bmin, bpa, area = psf_beam(psf, pix_arcsec)
    out = _convolve_planes(cube, psf / psf.sum()) * (area / pix_arcsec**2)
    return out, bmaj, bmin, bpa


def spectral_index(f1, lam1, f2, lam2, threshold=1e-3, floor=0.0):
    """alpha = ln(F2/F1) / ln(nu2/nu1) per pixel (F_nu ~ nu^alpha), NaN where either plane lies below
    `threshold` times its peak or below `floor` (in the planes' unit)."""
    f1, f2 = np.asarray(f1, dtype=float), np.asarray(f2, dtype=float)
    if f1.shape != f2.shape:
        raise ModelError(f"specindex: the planes differ in size ({f1.shape} and {f2.shape})")
    if not lam1 > 0.0 or not lam2 > 0.0 or lam1 == lam2:
        raise ModelError(f"specindex: two different wavelengths are needed, got {lam1} and {lam2} micron")
    ok = np.ones(f1.shape, dtype=bool)
    for f in (f1, f2):
        peak = np.nanmax(f) if np.any(np.isfinite(f)) else 0.0
        ok &= np.isfinite(f) & (f > 0.0) & (f >= threshold * peak) & (f >= floor)
    alpha = np.full(f1.shape, np.nan)
    ratio = math.log(lam1 / lam2)         # ln(nu2/nu1)
    alpha[ok] = np.log(f2[ok] / f1[ok]) / ratio
    return alpha


def image_lm(shape, header):
    """(l, m) [rad] of the pixel columns and rows: l to the east, m to the north, from the
    reference pixel (the phase centre) and CDELT1/2 [deg]."""
    ny, nx = shape[-2:]
    try:
        cdelt1, cdelt2 = float(header["CDELT1"]), float(header["CDELT2"])
        crpix1, crpix2 = float(header["CRPIX1"]), float(header["CRPIX2"])
    except KeyError as e:
        raise ModelError(f"the image has no sky axes: the card {e.args[0]} is missing") from None
    l = (np.arange(1, nx + 1) - crpix1) * math.radians(cdelt1)
    m = (np.arange(1, ny + 1) - crpix2) * math.radians(cdelt2)
    return l, m


def visibilities(image, l, m, u, v, chunk=1024):
    """V(u, v) = sum over pixels of I(l, m) exp(-2 pi i (u l + v m)) [the image's flux unit; Jy for
    Jy/pixel], u, v in wavelengths, image[j, i] at (l[i], m[j]).  A direct sum, exact to rounding;
    the sum splits into a product of the two axes' phase factors, so its cost is that of a matrix
    product, N_uv x N_pixels complex multiplications (a 256 x 256 image at 10^4 points: about a
    second)."""
    image = np.asarray(image, dtype=float)
    u, v = np.atleast_1d(np.asarray(u, dtype=float)), np.atleast_1d(np.asarray(v, dtype=float))
    out = np.empty(u.shape, dtype=complex)
    for s in range(0, u.size, chunk):
        uu, vv = u[s:s + chunk], v[s:s + chunk]
        ex = np.exp(-2j * np.pi * np.outer(uu, l))          # (n, nx)
        ey = np.exp(-2j * np.pi * np.outer(vv, m))          # (n, ny)
        out[s:s + chunk] = np.einsum("ni,ni->n", ey @ image, ex)
    return out


def chi_square(model, measured, weight):
    """sum w |V_model - V_measured|^2, with w = 1/sigma^2 the weight of each point (sigma the error of
    the real and of the imaginary part)."""
    d = np.asarray(model) - np.asarray(measured)
    return float(np.sum(np.asarray(weight) * (d.real**2 + d.imag**2)))


def read_uv_rows(path, columns, layout):
    """The rows of a table of (u, v) points as an array (rows, columns): every row of one of the numbers
    of columns `columns` (the same in every row), finite, the weight (the fifth column) not negative;
    '#' begins a comment.  layout names the columns for the messages."""
    rows = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for lineno, line in enumerate(f, 1):
            text = line.split("#", 1)[0].split()
            if not text:
                continue
            try:
                vals = [float(t) for t in text]
            except ValueError:
                raise ModelError(f"{path}, line {lineno}: not a row of numbers: {line.strip()!r}") from None
            if len(vals) not in columns or (rows and len(vals) != len(rows[0])):
                raise ModelError(f"{path}, line {lineno}: {len(vals)} columns; the table holds {layout}, in "
                                 "every row")
            if not all(math.isfinite(v) for v in vals) or (len(vals) >= 5 and vals[4] < 0.0):
                raise ModelError(f"{path}, line {lineno}: a value that is not finite, or a negative weight")
            rows.append(vals)
    if not rows:
        raise ModelError(f"{path}: no (u, v) points")
    return np.array(rows)
