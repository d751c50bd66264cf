"""kivor-tools visibilities: the complex visibilities of an image at given (u, v) points, and the
chi-square against measured ones."""

import math
import os
import sys

import numpy as np

from .common import integer, positive


def read_uv_table(path):
    """(u, v, measured or None, weight or None) of a table of 2 columns (u, v) or 5 (u, v, Re, Im,
    weight); '#' begins a comment."""
    from ..imaging import read_uv_rows
    t = read_uv_rows(path, (2, 5), "u v, or u v Re Im weight")
    if t.shape[1] == 2:
        return t[:, 0], t[:, 1], None, None
    return t[:, 0], t[:, 1], t[:, 2] + 1j * t[:, 3], t[:, 4]


def cmd_visibilities(a):
    from ..fitsimage import need_unit, plane, plane_wavelength, provenance, read_fits_image, stokes_names
    from ..imaging import chi_square, image_lm, visibilities
    img = read_fits_image(a.image)
    need_unit(img, "Jy/pixel", "visibilities")
    image = plane(img, a.plane)           # of a polarised cube, its Stokes I
    stokes = ", Stokes I" if stokes_names(img) is not None else ""
    lam_um = a.wavelength if a.wavelength is not None else plane_wavelength(img, a.plane)
    u, v, measured, weight = read_uv_table(a.uv)
    if a.units == "m":
        u, v = u / (lam_um * 1e-6), v / (lam_um * 1e-6)
    l, m = image_lm(image.shape, img.header)
    vis = visibilities(image, l, m, u, v)
    cards, _ = provenance(os.path.dirname(a.image) or ".", "visibilities")
    lines = [f"# visibilities of {a.image}, plane {a.plane} ({plane_wavelength(img, a.plane):g} micron){stokes}"
             + (f", (u, v) in metres at {lam_um:g} micron" if a.units == "m" else ""),
             "# V(u, v) = sum over pixels of I(l, m) exp(-2 pi i (u l + v m)); l east, m north [rad], "
             f"from the reference pixel ({img.header.get('CRPIX1')}, {img.header.get('CRPIX2')})",
             "# " + " ".join(f"{k}={val}" for k, val in cards.items()),
             "# u [lambda]  v [lambda]  Re [Jy]  Im [Jy]  |V| [Jy]  phase [deg]"]
    for uu, vv, z in zip(u, v, vis):
        lines.append(f"{uu:.10e} {vv:.10e} {z.real:.10e} {z.imag:.10e} {abs(z):.10e} "
                     f"{math.degrees(math.atan2(z.imag, z.real)):.6f}")
    summary = None
    if measured is not None:
        chi2 = chi_square(vis, measured, weight)
        n = int(np.count_nonzero(weight))
        summary = (f"chi-square {chi2:.8g} over {n} points ({2 * n} real numbers): "
                   f"{chi2 / max(2 * n, 1):.6g} per real number")
        lines.append("# " + summary)
    text = "\n".join(lines) + "\n"
    if a.out:
        with open(a.out, "w", encoding="utf-8") as f:
            f.write(text)
        print(f"{a.out}: {u.size} visibilities")
        if summary:
            print(summary)
    else:
        sys.stdout.write(text)


def register(sub, parents):
    p = sub.add_parser("visibilities", parents=list(parents),
                       help="complex visibilities of an image at (u, v) points, and their chi-square",
                       description="the complex visibilities of one plane of an image (Jy/pixel; "
                                   "Stokes I of a polarised cube) at "
                                   "the (u, v) points of a table, by a direct Fourier sum about the "
                                   "reference pixel; with measured visibilities (u v Re Im weight) "
                                   "the chi-square")
    p.set_defaults(func=cmd_visibilities)
    p.add_argument("image", help="the FITS image (Jy/pixel)")
    p.add_argument("uv", help="table of u v, or u v Re Im weight (Jy; weight 1/sigma^2)")
    p.add_argument("--plane", type=integer(0), default=0, help="wavelength plane (from 0)")
    p.add_argument("--units", choices=["lambda", "m"], default="lambda",
                   help="u, v in wavelengths (default) or in metres")
    p.add_argument("--wavelength", type=positive,
                   help="wavelength [micron] that turns metres into wavelengths (default the plane's)")
    p.add_argument("--out", help="the table written (default standard output)")
    return p
