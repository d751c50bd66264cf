"""kivor-tools specindex: the spectral index alpha = d ln F_nu / d ln nu of two wavelength planes."""

import os

import numpy as np

from .. import ModelError
from .common import integer, not_negative, number_list

# The cards of the wavelength axis and of a STOKES axis: the index map has neither.
WAVE_AXIS = ("CTYPE3", "CUNIT3", "CRPIX3", "CRVAL3", "CDELT3", "PS3_0", "PS3_1", "NLAMBDA")
STOKES_AXIS = ("CTYPE4", "CUNIT4", "CRPIX4", "CRVAL4", "CDELT4", "POLCONV")


def cmd_specindex(a):
    from ..fitsimage import (need_unit, pixel_arcsec, plane, plane_wavelength, read_fits_image,
                             stokes_names, with_provenance, write_fits_image)
    from ..imaging import spectral_index
    if len(a.images) > 2:
        raise ModelError("specindex: one image with two planes, or two images")
    imgs = [read_fits_image(p) for p in a.images]
    if len(imgs) == 1:
        imgs = imgs * 2
    ks = a.planes if a.planes is not None else ([0, 1] if len(a.images) == 1 else [0, 0])
    if len(ks) != 2:
        raise ModelError(f"--planes: two planes are needed, got {len(ks)}")
    unit = str(imgs[0].header.get("BUNIT", "")).strip()
    for img in imgs[1:]:
        need_unit(img, unit, "specindex")
        if abs(pixel_arcsec(img) - pixel_arcsec(imgs[0])) > 1e-6 * pixel_arcsec(imgs[0]):
            raise ModelError("specindex: the two images have different pixel scales")
    # of a polarised cube its Stokes I: the index of the total flux
    polarised = [stokes_names(img) is not None for img in imgs]
    f = [plane(img, k) for img, k in zip(imgs, ks)]
    lam = [plane_wavelength(img, k) for img, k in zip(imgs, ks)]
    alpha = spectral_index(f[0], lam[0], f[1], lam[1], a.threshold, a.floor)
    header, comments = with_provenance(imgs[0].header, os.path.dirname(a.images[0]) or ".", "specindex")
    for key in list(header):
        if key in WAVE_AXIS or key in STOKES_AXIS or (key.startswith("LAMBDA") and key[6:].isdigit()):
            del header[key]
    header.update(BUNIT="", BTYPE="spectral index", LAMBDA1=lam[0], LAMBDA2=lam[1],
                  SITHRESH=a.threshold, SIFLOOR=a.floor)
    comments.update(BTYPE="alpha = d ln F_nu / d ln nu; NaN where masked",
                    LAMBDA1="first wavelength [um]", LAMBDA2="second wavelength [um]",
                    SITHRESH="masked below this fraction of either plane's peak",
                    SIFLOOR=f"and below this flux [{unit}]")
    write_fits_image(a.out, alpha, header, comments=comments)
    n = int(np.isfinite(alpha).sum())
    print(f"{a.out}: spectral index between {lam[0]:g} and {lam[1]:g} micron at {n} of {alpha.size} "
          "pixels (the others masked)" + (", of Stokes I" if any(polarised) else ""))


def register(sub, parents):
    p = sub.add_parser("specindex", parents=list(parents),
                       help="spectral-index map of two wavelength planes",
                       description="the spectral index alpha = d ln F_nu / d ln nu of two wavelength "
                                   "planes, of one image or of two, per pixel (of Stokes I for a "
                                   "polarised cube); NaN where masked")
    p.set_defaults(func=cmd_specindex)
    p.add_argument("images", nargs="+", metavar="IMAGE.fits", help="one image (two planes) or two")
    p.add_argument("--out", required=True, help="the FITS map written")
    p.add_argument("--planes", type=number_list(integer(0), "plane numbers"),
                   help="the two planes (from 0): of the one image (default 0,1) or the first of "
                        "each image (default 0,0)")
    p.add_argument("--threshold", type=not_negative, default=1e-3,
                   help="mask the pixels below this fraction of either plane's peak (default 1e-3)")
    p.add_argument("--floor", type=not_negative, default=0.0,
                   help="mask the pixels below this flux in the image's unit (default 0)")
    return p
