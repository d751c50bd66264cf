"""kivor-tools observed sed|image: a result of kivor-observe plotted to PNG."""

import os

from .. import ModelError
from .common import inclination, not_negative, number_list


def cmd_observed(a):
    import matplotlib
    matplotlib.use("Agg")
    from ..observed import _value, plot_image, plot_sed, read_image, read_sed
    from ..results import read_spectrum
    if a.kind == "sed":
        path = a.file or os.path.join(a.dir, "sed_observed.dat")
        spec = os.path.join(os.path.dirname(path) or ".", "spectrum_all.dat")
        escape = read_spectrum(spec) if os.path.exists(spec) and not a.no_escape else None
        fig = plot_sed(read_sed(path), incl=a.incl, escape=escape, polarised=a.polarised)
        out = a.out or os.path.splitext(path)[0] + ".png"
    else:
        path = a.file
        if not path:
            found = sorted(f for f in os.listdir(a.dir) if f.startswith("image_") and f.endswith(".fits"))
            if len(found) != 1:
                raise ModelError("observed image: give the FITS file with --file ("
                                 + (f"{len(found)} image files in {a.dir}" if found else
                                    f"no image_*.fits in {a.dir}") + ")")
            path = os.path.join(a.dir, found[0])
        img = read_image(path)
        nplanes = len(_value(img.lam))
        if not 0 <= a.plane < nplanes:
            raise ModelError(f"--plane {a.plane}: {path} holds the planes 0..{nplanes - 1}")
        if (a.stokes in ("Q", "U", "PI", "P") or a.vectors) and not img.polarised:
            raise ModelError(f"{'--vectors' if a.vectors else '--stokes ' + a.stokes}: {path} has no Stokes Q "
                             "and U (an unpolarised observation: a cube without a STOKES axis)")
        fig = plot_image(img, k=a.plane, stokes=a.stokes, vectors=a.vectors, threshold=a.threshold)
        suffix = "" if a.stokes == "I" else "_" + a.stokes
        out = a.out or os.path.splitext(path)[0] + f"_{a.plane}{suffix}.png"
    fig.savefig(out, dpi=120, bbox_inches="tight")
    print(out)


def register(sub, parents):
    p = sub.add_parser("observed", help="plot an SED or an image of kivor-observe to PNG",
                       description="plot an SED (sed_observed.dat, over the escape-binned "
                                   "spectrum_all.dat beside it) or an image cube of kivor-observe",
                       parents=list(parents))
    p.set_defaults(func=cmd_observed)
    p.add_argument("kind", choices=["sed", "image"])
    p.add_argument("--dir", default=".")
    p.add_argument("--file", help="the SED table (.dat or .fits) or the FITS image (default "
                                  "DIR/sed_observed.dat)")
    p.add_argument("--out", help="PNG file")
    p.add_argument("--incl", type=number_list(inclination, "inclinations [deg]"),
                   help="inclinations of the SED shown [deg], e.g. 12.5,77.5")
    p.add_argument("--no-escape", action="store_true", help="without the escape-binned SED")
    p.add_argument("--plane", type=int, default=0, help="wavelength plane of the image (0 = first)")
    p.add_argument("--polarised", action="store_true",
                   help="also the polarised flux sqrt(Q^2 + U^2) of the SED, dashed")
    p.add_argument("--stokes", choices=["I", "Q", "U", "PI", "P"], default="I",
                   help="what the image shows: Stokes I (default), Q, U, the polarised intensity PI "
                        "or the polarisation fraction P [%%]")
    p.add_argument("--vectors", action="store_true",
                   help="polarisation vectors over the image: bars at the angle (north through east), "
                        "their length proportional to the fraction")
    p.add_argument("--threshold", type=not_negative, default=1e-3,
                   help="vectors and fraction only where Stokes I exceeds this fraction of its top "
                        "(the 99.9th percentile of the pixels; default 1e-3)")
    return p
