"""The kivor-tools command line: `python3 -m kivortools <command> ...` or `kivor-tools`.

Lengths on the command line are in AU, stellar radius and mass in solar units,
wavelengths and grain radii in micron, densities in g/cm^3; the files are in cgs.
"""

import argparse
import os
import sys

import numpy as np

from . import ModelError
from .constants import AU, M_SUN, R_SUN
from . import density as dens
from . import examples, grids, opacity, params, plots, results, star


def _kv(text):
    """'a=1,b=2' -> {'a': 1.0, 'b': 2.0}"""
    out = {}
    for item in filter(None, text.split(",")):
        k, _, v = item.partition("=")
        out[k.strip()] = float(v)
    return out


def _p(args, name):
    return os.path.join(args.dir, name)


def cmd_radius(a):
    if a.refine:
        r = grids.refined_radial_grid(a.rin * AU, a.rout * AU, a.nr - a.refine, a.refine)
    else:
        r = grids.log_radial_grid(a.rin * AU, a.rout * AU, a.nr)
    grids.write_radius(_p(a, "radius.inp"), r)


def cmd_theta(a):
    grids.write_theta(_p(a, "theta.inp"), grids.theta_grid(a.n, a.refine), mirror=True)


def cmd_frequency(a):
    if a.wavelengths:
        lam = np.array([r[0] for r in opacity.read_table(a.wavelengths)])
    else:
        lam = grids.log_wavelength_grid(a.lmin, a.lmax, a.n)
    grids.write_frequency(_p(a, "frequency.inp"), grids.frequencies_from_wavelengths(lam))


def cmd_star(a):
    nu = grids.read_frequency(_p(a, "frequency.inp"))
    star.write_blackbody_star(a.dir, nu, a.tstar, a.rstar * R_SUN, a.mstar * M_SUN)


_LAWS = {
    "pascucci": (dens.pascucci_disk, ("rho0", "rin", "rout", "rd", "zd"), ("rin", "rout", "rd", "zd")),
    "disk": (dens.powerlaw_disk, ("sigma0", "r0", "plsig", "h0", "plh", "rin", "rout"),
             ("r0", "h0", "rin", "rout")),
    "envelope": (dens.powerlaw_envelope, ("rho0", "r0", "plrho", "rin", "rout"),
                 ("r0", "rin", "rout")),
}


def density_from_components(grid, components):
    """Sum of density laws given as 'law:key=value,...' (lengths in AU)."""
    total = np.zeros((grid.nr, grid.nth))
    for comp in components:
        law, _, rest = comp.partition(":")
        if law not in _LAWS:
            raise ModelError(f"unknown density law {law!r} (pascucci, disk, envelope)")
        fn, names, lengths = _LAWS[law]
        kv = _kv(rest)
        missing = [n for n in names if n not in kv]
        extra = [n for n in kv if n not in names]
        if missing or extra:
            raise ModelError(f"{law}: needs {', '.join(names)}" +
                             (f"; missing {', '.join(missing)}" if missing else "") +
                             (f"; unknown {', '.join(extra)}" if extra else ""))
        vals = {n: kv[n] * (AU if n in lengths else 1.0) for n in names}
        total += fn(grid, **vals)
    return total


def cmd_density(a):
    r = grids.read_radius(_p(a, "radius.inp"))
    th, mirror = grids.read_theta(_p(a, "theta.inp"))
    grid = grids.Grid(r, th, mirror)
    rho = density_from_components(grid, a.component)
    if a.mass is not None:
        rho = dens.scale_to_mass(grid, rho, a.mass * M_SUN)
    fr = [1.0] if not a.split else [float(f) for f in a.split.split(",")]
    species = np.array([f * rho for f in fr])
    dens.write_dustdens(_p(a, "dustdens.inp"), species, grid)
    for i in range(species.shape[0]):
        print(f"dust mass of species {i + 1}: {dens.dust_mass(grid, species[i]) / M_SUN:.6g} Msun")


def cmd_opacity(a):
    nu = grids.read_frequency(_p(a, "frequency.inp"))
    if a.table:
        lam, c_abs, c_sca = opacity.read_cross_section_table(a.table, a.columns, a.unit)
        if a.grain_mass:
            op = opacity.opacity_from_cross_sections(lam, c_abs, c_sca, a.grain_mass, a.unit)
        elif a.kappa:
            op = opacity.Opacity(lam, c_abs, c_sca)
        else:
            if not (a.a and a.rho_grain):
                raise ModelError("--table needs --grain-mass, --kappa, or --a with --rho-grain")
            op = opacity.opacity_from_cross_sections(lam, c_abs, c_sca,
                                                     opacity.grain_mass(a.a, a.rho_grain), a.unit)
    elif a.efficiencies:
        rows = np.array([r[:3] for r in opacity.read_table(a.efficiencies) if len(r) >= 3])
        op = opacity.opacity_from_efficiencies(rows[:, 0], rows[:, 1], rows[:, 2], a.a, a.rho_grain)
    elif a.nk:
        lam_t, n_t, k_t, rho_file = opacity.read_optical_constants(a.nk)
        rho_grain = a.rho_grain or rho_file
        if not rho_grain:
            raise ModelError("give --rho-grain (the material density)")
        lam = grids.wavelengths_from_frequencies(nu)
        n, k = opacity.interpolate_nk(lam, lam_t, n_t, k_t, a.extrapolate)
        if a.a:
            op = opacity.mie_opacity(lam, n, k, rho_grain, a_micron=a.a)
        else:
            op = opacity.mie_opacity(lam, n, k, rho_grain, amin=a.amin, amax=a.amax, q=a.q,
                                     nsizes=a.nsizes)
    else:
        raise ModelError("give one of --table, --efficiencies, --nk")
    op = op.on_frequencies(nu, a.extrapolate)
    indices = [int(i) for i in a.all_indices.split(",")] if a.all_indices else [a.index]
    opacity.write_dustopac_master(a.dir, indices)
    opacity.write_dustopac_file(_p(a, f"dustopac_{a.index}.inp"), op.kappa_abs, op.kappa_sca, nu)


def cmd_params(a):
    vals = {}
    for item in a.values:
        k, _, v = item.partition("=")
        if not _:
            raise ModelError(f"expected name=value, got {item!r}")
        typ = params.KEYWORDS.get(k.strip(), (float,))[0]
        vals[k.strip()] = int(v) if typ is int else float(v)
    params.write_kivor_inp(_p(a, "kivor.inp"), vals, all_keywords=a.all)


def cmd_make_example(a):
    g = examples.make_example(a.dir, nphot=a.nphot)
    print(f"example model written to {a.dir}: {g.nr} radial x {g.nth} theta points, "
          f"{g.nu.size} frequencies")


def cmd_make_pascucci(a):
    taus = a.tau or list(examples.PASCUCCI_TAUS)
    for tau in taus:
        d = os.path.join(a.dir, f"tau{tau:g}") if len(taus) > 1 or a.subdirs else a.dir
        g = examples.make_pascucci(d, tau, nphot=a.nphot, theta_refine=a.theta_refine)
        print(f"Pascucci disk tau_V = {tau:g} written to {d}: {g.nr} x {g.nth} cells")


def cmd_info(a):
    res = results.load_results(a.dir)
    if not res:
        print(f"no result files in {a.dir}")
    for name, v in res.items():
        if isinstance(v, results.DustTemperature):
            t = v.t
            print(f"{name}: {t.shape[0]} species, {t.shape[1]} x {t.shape[2]} cells, "
                  f"T = {t.min():.4g} .. {t.max():.4g} K")
        elif isinstance(v, results.Spectrum):
            print(f"{name}: {v.nu.size} frequencies, {v.flux.shape[0]} inclination bins")
        elif isinstance(v, results.CellMap):
            print(f"{name}: {v.values.shape[0]} x {v.values.shape[1]} cells, "
                  f"total {int(v.values.sum())}, max {int(v.values.max())}")
        elif isinstance(v, results.CellSpectrum):
            print(f"{name}: {v.values.shape[0]} frequencies, "
                  f"{v.values.shape[1]} x {v.values.shape[2]} cells")
        elif isinstance(v, results.Density):
            print(f"{name}: {v.rho.shape[0]} species, {v.rho.shape[1]} x {v.rho.shape[2]} cells")
        else:
            print(f"{name}: {np.size(v)} walls")


def cmd_plot(a):
    out = a.out or os.path.join(a.dir, f"{a.kind}.png")
    d = a.dir
    tfile = os.path.join(d, a.tempfile)
    kw = dict(rmax_au=a.rmax, zoverr=a.zoverr)
    if a.kind == "temp-map":
        plots.plot_temperature_map(results.read_dusttemp(tfile), out, a.species - 1, **kw)
    elif a.kind == "midplane":
        plots.plot_midplane_temperature(results.read_dusttemp(tfile), out)
    elif a.kind == "vertical":
        radii = [float(x) for x in a.radii.split(",")]
        plots.plot_vertical_temperature(results.read_dusttemp(tfile), out, radii, a.species - 1)
    elif a.kind == "sed":
        incl = [float(x) for x in a.incl.split(",")] if a.incl else None
        plots.plot_sed(results.read_spectrum(os.path.join(d, "spectrum_all.dat")), out,
                       a.distance, incl)
    elif a.kind == "photons":
        plots.plot_photon_counts(results.read_photstat(os.path.join(d, "photstat.info")), out, **kw)
    elif a.kind == "diffusion":
        plots.plot_diffusion_map(results.read_diffusion(os.path.join(d, "diffusion.info")), out, **kw)
    elif a.kind == "density":
        plots.plot_density_map(results.read_density(os.path.join(d, "dustdens.inp")), out,
                               a.species - 1, **kw)
    print(out)


def build_parser():
    ap = argparse.ArgumentParser(prog="kivor-tools", description="Set up KIVOR models and plot results.")
    sub = ap.add_subparsers(dest="command", required=True)

    def add(name, fn, help_):
        p = sub.add_parser(name, help=help_, description=help_)
        p.set_defaults(func=fn)
        return p

    p = add("radius", cmd_radius, "write radius.inp (log grid, optional inner-rim refinement)")
    p.add_argument("--dir", default=".")
    p.add_argument("--rin", type=float, required=True, help="inner edge [AU]")
    p.add_argument("--rout", type=float, required=True, help="outer edge [AU]")
    p.add_argument("--nr", type=int, required=True, help="number of radial points (<= 130)")
    p.add_argument("--refine", type=int, default=0, help="halvings of the innermost cell")

    p = add("theta", cmd_theta, "write theta.inp (upper half, mirrored, refined to the midplane)")
    p.add_argument("--dir", default=".")
    p.add_argument("--n", type=int, required=True, help="listed points (<= 50)")
    p.add_argument("--refine", type=float, default=2.0, help="exponent, 1 = uniform")

    p = add("frequency", cmd_frequency, "write frequency.inp from wavelengths")
    p.add_argument("--dir", default=".")
    p.add_argument("--lmin", type=float, default=0.1, help="shortest wavelength [micron]")
    p.add_argument("--lmax", type=float, default=2000.0, help="longest wavelength [micron]")
    p.add_argument("--n", type=int, default=60)
    p.add_argument("--wavelengths", help="file whose first column lists wavelengths [micron]")

    p = add("star", cmd_star, "write starinfo.inp and starspectrum.inp of a blackbody star")
    p.add_argument("--dir", default=".")
    p.add_argument("--tstar", type=float, required=True, help="effective temperature [K]")
    p.add_argument("--rstar", type=float, required=True, help="radius [R_sun]")
    p.add_argument("--mstar", type=float, default=1.0, help="mass [M_sun]")

    p = add("density", cmd_density, "write dustdens.inp from density laws (summed)")
    p.add_argument("--dir", default=".")
    p.add_argument("--component", action="append", required=True,
                   help="law:key=value,... with law pascucci (rho0,rin,rout,rd,zd), disk "
                        "(sigma0,r0,plsig,h0,plh,rin,rout) or envelope (rho0,r0,plrho,rin,rout); "
                        "lengths in AU, rho0 in g/cm^3, sigma0 in g/cm^2; repeatable")
    p.add_argument("--mass", type=float, help="rescale to this total dust mass [M_sun]")
    p.add_argument("--split", help="mass fractions of two species, e.g. 0.7,0.3")

    p = add("opacity", cmd_opacity, "write dustopac_<index>.inp and dustopac.inp")
    p.add_argument("--dir", default=".")
    p.add_argument("--index", type=int, default=1)
    p.add_argument("--all-indices", help="all species indices of dustopac.inp, e.g. 1,2")
    p.add_argument("--table", help="table of cross sections per grain")
    p.add_argument("--columns", default="lam,csca,cext", help="column names of --table")
    p.add_argument("--unit", default="m2", choices=["m2", "cm2"], help="cross-section unit")
    p.add_argument("--grain-mass", type=float, help="grain mass [g]")
    p.add_argument("--kappa", action="store_true", help="--table holds opacities in cm^2/g")
    p.add_argument("--efficiencies", help="table 'lambda Q_abs Q_sca'")
    p.add_argument("--nk", help="optical constants 'lambda n k' (Mie theory)")
    p.add_argument("--a", type=float, help="grain radius [micron]")
    p.add_argument("--amin", type=float, help="smallest radius [micron]")
    p.add_argument("--amax", type=float, help="largest radius [micron]")
    p.add_argument("--q", type=float, default=3.5, help="size distribution dN/da ~ a^-q")
    p.add_argument("--nsizes", type=int, default=40)
    p.add_argument("--rho-grain", type=float, help="material density [g/cm^3]")
    p.add_argument("--extrapolate", default="error", choices=["error", "constant", "powerlaw"])

    p = add("params", cmd_params, "write kivor.inp from name=value pairs")
    p.add_argument("--dir", default=".")
    p.add_argument("--all", action="store_true", help="write every keyword")
    p.add_argument("values", nargs="*", help="e.g. nphot=100000 nphotdiff=30")

    p = add("make-example", cmd_make_example, "write the small example disk model")
    p.add_argument("dir")
    p.add_argument("--nphot", type=int, default=20000)

    p = add("make-pascucci", cmd_make_pascucci, "write the Pascucci et al. 2004 benchmark disks")
    p.add_argument("dir")
    p.add_argument("--tau", type=float, action="append", help="tau_V (repeatable; default all four)")
    p.add_argument("--nphot", type=int, default=1000000)
    p.add_argument("--subdirs", action="store_true", help="tau<value>/ subdirectory also for one tau")
    p.add_argument("--theta-refine", type=float, default=None,
                   help="theta grid refined to the midplane with this exponent instead of the "
                        "benchmark grid (wide polar rows)")

    p = add("info", cmd_info, "summarise the result files of a run directory")
    p.add_argument("dir", nargs="?", default=".")

    p = add("plot", cmd_plot, "plot results to PNG")
    p.add_argument("kind", choices=["temp-map", "midplane", "vertical", "sed", "photons",
                                    "diffusion", "density"])
    p.add_argument("--dir", default=".")
    p.add_argument("--out", help="PNG file (default DIR/KIND.png)")
    p.add_argument("--tempfile", default="dusttemp_final.dat")
    p.add_argument("--species", type=int, default=1)
    p.add_argument("--rmax", type=float, help="outer radius shown [AU]")
    p.add_argument("--zoverr", action="store_true", help="log R axis and z/R vertically")
    p.add_argument("--radii", default="1,10,100", help="radii of vertical cuts [AU]")
    p.add_argument("--distance", type=float, default=1.0, help="distance [pc]")
    p.add_argument("--incl", help="inclinations [deg], e.g. 12.5,42.5,77.5")
    return ap


def main(argv=None):
    args = build_parser().parse_args(argv)
    try:
        if getattr(args, "dir", None) and args.command not in ("info", "plot"):
            os.makedirs(args.dir, exist_ok=True)
        args.func(args)
    except (ModelError, OSError) as e:
        print(f"kivor-tools: error: {e}", file=sys.stderr)
        return 2
    return 0
