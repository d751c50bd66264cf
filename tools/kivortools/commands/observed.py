"""kivor-tools observed sed|image: a result of kivor-observe plotted to PNG."""

import os

from .. import ModelError
from .common import inclination, number_list


def cmd_observed(a):
    import matplotlib
    matplotlib.use("Agg")
    from ..observed import _value, plot_image, plot_sed, read_image, read_sed
    from ..results import read_spectrum
    if a.kind == "sed":
        path = a.file or os.path.join(a.dir, "sed_observed.dat")
        spec = os.path.join(os.path.dirname(path) or ".", "spectrum_all.dat")
        escape = read_spectrum(spec) if os.path.exists(spec) and not a.no_escape else None
        fig = plot_sed(read_sed(path), incl=a.incl, escape=escape)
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
        fig = plot_image(img, k=a.plane)
        out = a.out or os.path.splitext(path)[0] + f"_{a.plane}.png"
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
    return p
