"""kivor-tools beam: an image convolved with a Gaussian beam or a given PSF, in Jy/beam."""

import os

from .. import ModelError
from .common import positive, number


def cmd_beam(a):
    from ..fitsimage import (need_unit, pixel_arcsec, planes, read_fits_image, stokes_names,
                             with_provenance, write_fits_image)
    from ..imaging import convolve_beam, convolve_psf
    img = read_fits_image(a.image)
    need_unit(img, "Jy/pixel", "beam")
    pix = pixel_arcsec(img)
    # Every Stokes plane of a polarised cube is convolved: Q and U add linearly as I does (the
    # polarisation that the beam averages away is then gone from the result, as in a telescope).
    stokes = stokes_names(img)
    cube = planes(img) if stokes is None else img.data
    if a.psf:
        if any(v is not None for v in (a.bmaj, a.bmin, a.bpa)):
            raise ModelError("beam: give either --psf or --bmaj/--bmin/--bpa")
        psf = read_fits_image(a.psf)
        if any(k in psf.header for k in ("CDELT1", "CDELT2", "PIXSCALE")):
            ppix = pixel_arcsec(psf)
            if abs(ppix - pix) > 1e-3 * pix:
                raise ModelError(f"beam: the PSF's pixels are {ppix:.6g} arcsec, the image's {pix:.6g}")
        out, bmaj, bmin, bpa = convolve_psf(cube, planes(psf)[0], pix)
        how = f"the PSF {a.psf} (as a Gaussian: {bmaj:.4g} x {bmin:.4g} arcsec, PA {bpa:.4g} deg)"
    else:
        if a.bmaj is None or a.bmin is None:
            raise ModelError("beam: give --bmaj and --bmin [arcsec] (and --bpa [deg]), or --psf")
        bmaj, bmin, bpa = a.bmaj, a.bmin, 0.0 if a.bpa is None else a.bpa
        out = convolve_beam(cube, pix, bmaj, bmin, bpa)
        how = f"a Gaussian beam of {bmaj:g} x {bmin:g} arcsec at PA {bpa:g} deg"
    header, comments = with_provenance(img.header, os.path.dirname(a.image) or ".", "beam")
    header.update(BUNIT="Jy/beam", BMAJ=bmaj / 3600.0, BMIN=bmin / 3600.0, BPA=bpa)
    comments.update(BUNIT="flux density per beam", BMAJ="beam FWHM, major axis [deg]",
                    BMIN="beam FWHM, minor axis [deg]", BPA="beam major axis, north through east [deg]")
    write_fits_image(a.out, out.reshape(img.data.shape), header, img.extensions, comments)
    what = (f"{cube.shape[0]} plane(s)" if stokes is None else
            f"{cube.shape[1]} plane(s) of Stokes {', '.join(stokes)} each")
    print(f"{a.out}: {what} of {a.image} convolved with {how}, in Jy/beam")


def register(sub, parents):
    p = sub.add_parser("beam", parents=list(parents),
                       help="convolve an image with a Gaussian beam or a PSF (Jy/beam)",
                       description="convolve every wavelength plane of an image of kivor-observe "
                                   "(Jy/pixel; every Stokes plane of a polarised cube) with an "
                                   "elliptical Gaussian beam or a given PSF and write it in Jy/beam "
                                   "with BMAJ, BMIN, BPA")
    p.set_defaults(func=cmd_beam)
    p.add_argument("image", help="the FITS image (Jy/pixel)")
    p.add_argument("out", help="the FITS file written")
    p.add_argument("--bmaj", type=positive, help="FWHM of the major axis [arcsec]")
    p.add_argument("--bmin", type=positive, help="FWHM of the minor axis [arcsec]")
    p.add_argument("--bpa", type=number, help="position angle of the major axis, from north "
                                              "through east [deg] (default 0)")
    p.add_argument("--psf", help="a FITS PSF on the image's pixels, centred on its middle pixel")
    return p
