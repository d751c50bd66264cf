"""kivor-tools plot: maps, temperature cuts and SEDs of a run directory, to PNG."""

import os

import numpy as np

from .. import ModelError
from ..constants import AU
from .common import add_command, existing_dir, inclinations, integer, number_list, positive

KINDS = ["temp-map", "midplane", "vertical", "sed", "photons", "diffusion", "density"]


def sed_curves(d, incl=None, escape_binned=False):
    """The SEDs that `plot sed` draws for the run directory d, and the frequencies of the run.

    Without a choice of inclinations (incl None), the ray-traced SEDs of kivor-observe
    (sed_observed.dat) where they exist and are not older than the run's spectrum_all.dat:
    they are free of photon noise and at exact inclinations.  Otherwise (or with
    escape_binned) the escape-binned SEDs of spectrum_all.dat: the bins holding incl, "all"
    bins, or five inclinations evenly spaced in cos i."""
    from .. import results
    from ..observed import read_sed
    spec_path = os.path.join(d, "spectrum_all.dat")
    traced_path = os.path.join(d, "sed_observed.dat")
    if incl is None and not escape_binned and os.path.exists(traced_path) and (
            not os.path.exists(spec_path) or os.path.getmtime(traced_path) >= os.path.getmtime(spec_path)):
        t = read_sed(traced_path, units=False)
        fnu_cgs = np.asarray(t.flux) * 1.0e-23
        return [results.SED(np.asarray(t.nu), fnu_cgs[k], f"ray traced, i = {inc:g} deg", float(inc),
                            float(t.distance)) for k, inc in enumerate(t.incl)], np.asarray(t.nu)
    spec = results.read_spectrum(spec_path)
    chosen = None if incl == "all" else (incl or results.DEFAULT_INCLINATIONS)
    return spec.seds(chosen), spec.nu


def cmd_plot(a):
    import matplotlib
    matplotlib.use("Agg")
    from .. import model
    d = existing_dir(a.dir)
    kinds = list(dict.fromkeys(a.kind))     # each kind once, in the order given
    if a.out and len(kinds) > 1:
        raise ModelError(f"--out names one file: give one KIND, not {len(kinds)}")
    view = "zr" if a.zoverr else a.view
    rlim = None if a.rmin is None and a.rmax is None else (
        None if a.rmin is None else a.rmin * AU, None if a.rmax is None else a.rmax * AU)
    if rlim and rlim[0] is not None and rlim[1] is not None and not rlim[0] < rlim[1]:
        raise ModelError(f"--rmin {a.rmin:g} must be smaller than --rmax {a.rmax:g}")
    shape = dict(view=view, rlim=rlim, zmax=a.zmax)
    species = (a.species or 1) - 1

    def context(grid):
        return model.density_and_tau(d, grid) if grid is not None else (None, None)

    # Several kinds in one call share the start-up (Python, numpy, matplotlib: most of a plot's time).
    for kind in kinds:
        _plot_kind(a, kind, a.out or os.path.join(d, f"{kind}.png"), d, context, shape, species, rlim)


def _plot_kind(a, kind, out, d, context, shape, species, rlim):
    """One plot of cmd_plot: KIND of the run directory d to the PNG file out."""
    from .. import plots, results
    from ..star import read_starspectrum
    if kind == "temp-map":
        t = results.read_dusttemp(os.path.join(d, a.tempfile))
        rho, tau = context(t.grid)
        plots.plot_temperature_map(t, out, species, density=rho, tau=tau, **shape)
    elif kind == "midplane":
        t = results.read_dusttemp(os.path.join(d, a.tempfile))
        plots.plot_midplane_temperature(t, out, None if a.species is None else species,
                                        rlim=_full(rlim, t.grid))
    elif kind == "vertical":
        plots.plot_vertical_temperature(results.read_dusttemp(os.path.join(d, a.tempfile)), out,
                                        a.radii, species)
    elif kind == "sed":
        seds, nu = sed_curves(d, a.incl, a.escape_binned)
        star = None
        if not a.no_star and os.path.exists(os.path.join(d, "starspectrum.inp")):
            star = read_starspectrum(os.path.join(d, "starspectrum.inp"))
            if star[0].size != nu.size:
                star = None
        plots.plot_sed(seds, out, a.distance, star=star, units=a.units)
    elif kind == "photons":
        ph = results.read_photstat(os.path.join(d, "photstat.info"))
        rho, _ = context(ph.grid)
        plots.plot_photon_counts(ph, out, density=rho, **shape)
    elif kind == "diffusion":
        plots.plot_diffusion_map(results.read_diffusion(os.path.join(d, "diffusion.info")), out,
                                 **shape)
    elif kind == "density":
        dn = results.read_density(os.path.join(d, "dustdens.inp"))
        _, tau = context(dn.grid)
        plots.plot_density_map(dn, out, species, tau=tau, **shape)
    print(out)


def _full(rlim, grid):
    if rlim is None or grid is None:
        return None
    return (grid.ri[0] if rlim[0] is None else rlim[0], grid.ri[-1] if rlim[1] is None else rlim[1])


def register(sub, parents):
    p = add_command(sub, parents, "plot", cmd_plot, "plot results to PNG")
    p.add_argument("kind", nargs="+", metavar="KIND", choices=KINDS,
                   help="temp-map, midplane, vertical, sed, photons, diffusion or density; several at once "
                        "share the start-up")
    p.add_argument("--dir", default=".", help="run directory (default .)")
    p.add_argument("--out", help="PNG file (default DIR/KIND.png; with one KIND only)")
    p.add_argument("--tempfile", default="dusttemp_final.dat")
    p.add_argument("--species", type=integer(1), default=None, help="dust species (default 1)")
    p.add_argument("--view", choices=["zr", "rz"], default="zr",
                   help="maps: zr = log r against z/r (default), rz = R and z in AU")
    p.add_argument("--zoverr", action="store_true", help="the same as --view zr (the default)")
    p.add_argument("--rmin", type=positive, help="inner radius shown [AU]")
    p.add_argument("--rmax", type=positive, help="outer radius shown [AU]")
    p.add_argument("--zmax", type=positive, help="maps: largest z/r (zr) or z/R (rz) shown")
    p.add_argument("--radii", type=number_list(positive, "radii [AU]"), default=[1.0, 10.0, 100.0],
                   help="radii of vertical cuts [AU]")
    p.add_argument("--distance", type=positive,
                   help="SED: distance [pc] (default: that of the SEDs drawn, the distance kivor-observe "
                        "traced sed_observed.dat at, 1 pc for the escape-binned SEDs)")
    p.add_argument("--incl", type=inclinations,
                   help="SED: the escape-binned SEDs of the bins holding these inclinations [deg], e.g. "
                        "12.5,42.5,77.5, or 'all' bins (default: the ray-traced SEDs of "
                        "sed_observed.dat where they exist, else five evenly spaced in cos i)")
    p.add_argument("--units", choices=["erg", "W/m2", "Jy"], default="erg",
                   help="SED: lambda F_lambda in erg/s/cm^2 or W/m^2, or F_nu in Jy")
    p.add_argument("--no-star", action="store_true", help="SED: leave out the stellar photosphere")
    p.add_argument("--escape-binned", action="store_true",
                   help="SED: the escape-binned SEDs of spectrum_all.dat even where kivor-observe's "
                        "sed_observed.dat exists (the default without --incl)")
