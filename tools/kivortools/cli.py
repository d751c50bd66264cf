"""The kivor-tools command line: `kivor-tools <command> ...` (installed), `tools/kivor-tools`
or `python3 -m kivortools` (source tree).

Lengths on the command line are in AU, stellar radius and mass in solar units,
wavelengths and grain radii in micron, densities in g/cm^3; the files are in cgs.  Every
bad argument or file ends with one line `kivor-tools: error: ...` on standard error and
exit status 2; warnings are lines `kivor-tools: warning: ...`.
"""

import argparse
import math
import os
import sys
import warnings

import numpy as np

from . import ModelError, __version__
from . import build as kbuild
from .constants import AU, M_SUN, R_SUN

PROG = "kivor-tools"


# ------------------------------------------------------------------- argument types
def _number(text):
    try:
        v = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    if not math.isfinite(v):
        raise argparse.ArgumentTypeError(f"{text!r} is not a finite number")
    return v


def positive(text):
    v = _number(text)
    if v <= 0.0:
        raise argparse.ArgumentTypeError(f"must be positive, got {text}")
    return v


def not_negative(text):
    v = _number(text)
    if v < 0.0:
        raise argparse.ArgumentTypeError(f"must not be negative, got {text}")
    return v


def at_least_one(text):
    v = _number(text)
    if v < 1.0:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {text}")
    return v


def integer(lo=None, hi=None):
    def parse(text):
        try:
            v = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not an integer") from None
        if (lo is not None and v < lo) or (hi is not None and v > hi):
            rng = f"{lo}..{hi}" if hi is not None else f"at least {lo}"
            raise argparse.ArgumentTypeError(f"must be {rng}, got {text}")
        return v
    return parse


def number_list(item, what):
    """A comma-separated list, each item parsed by `item`."""
    def parse(text):
        parts = [p.strip() for p in text.split(",")]
        if not text.strip() or any(not p for p in parts):
            raise argparse.ArgumentTypeError(f"expected {what} separated by commas, got {text!r}")
        out = []
        for p in parts:
            try:
                out.append(item(p))
            except argparse.ArgumentTypeError as e:
                raise argparse.ArgumentTypeError(f"{p!r} in {text!r}: {e}") from None
        return out
    return parse


def inclination(text):
    v = _number(text)
    if not 0.0 <= v <= 180.0:
        raise argparse.ArgumentTypeError(f"an inclination lies between 0 and 180 deg, got {text}")
    return v


def inclinations(text):
    if text.strip() == "all":
        return "all"
    return number_list(inclination, "inclinations [deg]")(text)


def key_values(text, what):
    """'a=1,b=2' -> {'a': 1.0, 'b': 2.0}: every value a finite number, every key once."""
    out = {}
    for item in text.split(","):
        item = item.strip()
        if not item:
            continue
        k, eq, v = item.partition("=")
        k = k.strip()
        if not eq or not k:
            raise ModelError(f"{what}: expected key=value, got {item!r}")
        if k in out:
            raise ModelError(f"{what}: {k} given twice")
        try:
            out[k] = _number(v.strip())
        except argparse.ArgumentTypeError as e:
            raise ModelError(f"{what}: {k}: {e}") from None
    return out


class Parser(argparse.ArgumentParser):
    """An argument parser whose errors are one line `kivor-tools: error: ...` (after the
    usage) and exit status 2."""

    def error(self, message):
        self.print_usage(sys.stderr)
        prog, _, where = self.prog.partition(" ")
        self.exit(2, f"{prog}: error: {where + ': ' if where else ''}{message}\n")


class KivorAction(argparse.Action):
    """--kivor PATH: the binary to take the capacities from, from this option on."""

    def __call__(self, parser, namespace, values, option_string=None):
        setattr(namespace, self.dest, values)
        kbuild.use_build(values)


class VersionAction(argparse.Action):
    """--version: the tools' version and the kivor build whose capacities they use."""

    def __init__(self, option_strings, dest=argparse.SUPPRESS, default=argparse.SUPPRESS,
                 help="print the version of the tools and of the kivor build they use"):
        super().__init__(option_strings, dest, default=default, nargs=0, help=help)

    def __call__(self, parser, namespace, values, option_string=None):
        print(version_text())
        parser.exit(0)


def version_text():
    lines = [f"{PROG} {__version__}"]
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", kbuild.BuildWarning)
            b = kbuild.current()
    except ModelError as e:
        lines.append(f"kivor build: {e}")
        return "\n".join(lines)
    lines.append(f"capacities of {b.describe()}:")
    lines.append("  " + " ".join(f"{k}={v}" for k, v in b.capacities().items()))
    return "\n".join(lines)


def _p(args, name):
    return os.path.join(args.dir, name)


def _build(a):
    """The build whose capacities this command checks against; says which on stderr."""
    b = kbuild.current()
    print(f"{PROG}: capacities of {b.describe()}", file=sys.stderr)
    return b


def _existing_dir(d):
    if not os.path.isdir(d):
        raise ModelError(f"{d}: no such directory")
    return d


# ----------------------------------------------------------------------------- commands
def cmd_radius(a):
    from . import grids
    b = _build(a)
    if not a.rin < a.rout:
        raise ModelError(f"--rin {a.rin:g} must be smaller than --rout {a.rout:g}")
    if a.nr > b.FRSIZE_X:
        raise ModelError("--nr: " + b.exceeded("FRSIZE_X", a.nr, "radial points"))
    if a.refine:
        if a.refine > a.nr - 2:
            raise ModelError(f"--refine {a.refine}: leaves fewer than 2 of the {a.nr} points "
                             f"for the log grid (at most {a.nr - 2} halvings)")
        base = a.nr - a.refine
        first = ((a.rout / a.rin) ** (1.0 / base) - 1.0) / 2.0**a.refine
        if first < 1e-9:
            raise ModelError(f"--refine {a.refine}: the innermost cell would be {first:.2g} of "
                             "--rin wide, below what double precision separates well (1e-9)")
        r = grids.refined_radial_grid(a.rin * AU, a.rout * AU, base, a.refine)
    else:
        r = grids.log_radial_grid(a.rin * AU, a.rout * AU, a.nr)
    grids.write_radius(_p(a, "radius.inp"), r, b)


def cmd_theta(a):
    from . import grids
    b = _build(a)
    theta = grids.theta_grid(a.n, a.refine)
    grids.write_theta(_p(a, "theta.inp"), theta, mirror=True, build=b)
    thick = grids.midplane_row_thickness(theta)
    if thick < grids.MIDPLANE_ROW_MIN_DEG:
        print(f"{PROG}: warning: the theta row next to the midplane is only {thick:.3g} degrees thick "
              f"(less than {grids.MIDPLANE_ROW_MIN_DEG}): the photon packages sample it poorly and its "
              "temperature comes out low; use a smaller --refine or fewer points", file=sys.stderr)


def cmd_frequency(a):
    from . import grids, opacity
    b = _build(a)
    if a.wavelengths:
        rows = [r for r in opacity.read_table(a.wavelengths)]
        if not rows:
            raise ModelError(f"{a.wavelengths}: no numbers in it")
        lam = np.array([r[0] for r in rows])
    else:
        if not a.lmin < a.lmax:
            raise ModelError(f"--lmin {a.lmin:g} must be smaller than --lmax {a.lmax:g}")
        lam = grids.log_wavelength_grid(a.lmin, a.lmax, a.n)
    grids.write_frequency(_p(a, "frequency.inp"), grids.frequencies_from_wavelengths(lam), b)


def cmd_star(a):
    from . import grids, star
    nu = grids.read_frequency(_p(a, "frequency.inp"))
    star.write_blackbody_star(a.dir, nu, a.tstar, a.rstar * R_SUN, a.mstar * M_SUN)


def _laws():
    from . import density as d
    # law: (function, parameter names, the names given in AU, analytic mass (or None))
    return {
        "pascucci": (d.pascucci_disk, ("rho0", "rin", "rout", "rd", "zd"), ("rin", "rout", "rd", "zd"),
                     d.pascucci_disk_mass, ()),
        "disk": (d.powerlaw_disk, ("sigma0", "r0", "plsig", "h0", "plh", "rin", "rout"),
                 ("r0", "h0", "rin", "rout", "wrim"),
                 lambda sigma0, r0, plsig, h0, plh, rin, rout, **_: d.powerlaw_disk_mass(
                     sigma0, r0, plsig, rin, rout), ("hrim", "wrim")),
        "tapered": (d.tapered_disk, ("sigmac", "rc", "gamma", "hc", "psi", "rin", "rout"),
                    ("rc", "hc", "rin", "rout", "wrim"),
                    lambda sigmac, rc, gamma, hc, psi, rin, rout, **_: d.tapered_disk_mass(
                        sigmac, rc, gamma, rin, rout), ("hrim", "wrim")),
        "envelope": (d.powerlaw_envelope, ("rho0", "r0", "plrho", "rin", "rout"),
                     ("r0", "rin", "rout"), d.powerlaw_envelope_mass, ()),
        "ulrich": (d.ulrich_envelope, ("rho0", "rc", "rin", "rout"), ("rc", "rin", "rout"),
                   d.ulrich_envelope_mass, ()),
    }


def density_from_components(grid, components, report=None):
    """Sum of density laws given as 'law:key=value,...' (lengths in AU); report(text) is
    told each component's mass on the grid and its analytic mass."""
    from .density import dust_mass
    laws = _laws()
    total = np.zeros((grid.nr, grid.nth))
    for n, comp in enumerate(components, 1):
        law, _, rest = comp.partition(":")
        if law not in laws:
            raise ModelError(f"unknown density law {law!r} ({', '.join(laws)})")
        fn, names, lengths, mass_fn, optional = laws[law]
        kv = key_values(rest, law)
        missing = [k for k in names if k not in kv]
        extra = [k for k in kv if k not in names and k not in optional]
        if missing or extra:
            raise ModelError(f"{law}: needs {', '.join(names)}"
                             + (f" (optional {', '.join(optional)})" if optional else "")
                             + (f"; missing {', '.join(missing)}" if missing else "")
                             + (f"; unknown {', '.join(extra)}" if extra else ""))
        vals = {k: v * (AU if k in lengths else 1.0) for k, v in kv.items()}
        rho = fn(grid, **vals)
        on_grid = dust_mass(grid, rho)
        if on_grid <= 0.0:
            raise ModelError(f"component {n} ({law}) lies wholly outside the grid (r = "
                             f"{grid.ri[0] / AU:.4g} .. {grid.ri[-1] / AU:.4g} AU): no dust")
        if report:
            analytic = mass_fn(**{k: v for k, v in vals.items() if k in names})
            report(f"component {n} ({law}): {on_grid / M_SUN:.5g} M_sun on the grid, "
                   f"{analytic / M_SUN:.5g} M_sun analytic ({100 * on_grid / analytic:.1f} %)")
        total += rho
    return total


def cmd_density(a):
    from . import density as dens
    from . import grids
    b = _build(a)
    r = grids.read_radius(_p(a, "radius.inp"))
    th, mirror = grids.read_theta(_p(a, "theta.inp"))
    grid = grids.Grid(r, th, mirror)
    rho = density_from_components(grid, a.component, print)
    if a.cavity:
        kv = key_values(a.cavity, "--cavity")
        allowed = {"theta0", "r0", "shape", "rho"}
        if not {"theta0", "r0"} <= set(kv) or set(kv) - allowed:
            raise ModelError("--cavity needs theta0 [deg] and r0 [AU], optional shape and rho "
                             f"[g/cm^3]; got {', '.join(kv) or 'nothing'}")
        rho = dens.outflow_cavity(grid, rho, math.radians(kv["theta0"]), kv["r0"] * AU,
                                  kv.get("shape", 1.0), kv.get("rho", 0.0))
        if dens.dust_mass(grid, rho) <= 0.0:
            raise ModelError("--cavity leaves no dust in the grid")
    if a.mass is not None:
        rho = dens.scale_to_mass(grid, rho, a.mass * M_SUN)
    fractions = [1.0] if not a.split else a.split
    if len(fractions) > b.DUST_SPECIES_MAX:
        raise ModelError("--split: " + b.exceeded("DUST_SPECIES_MAX", len(fractions), "dust species"))
    if abs(sum(fractions) - 1.0) > 1e-6:
        raise ModelError(f"--split: the mass fractions {a.split} add up to {sum(fractions):g}, not 1")
    species = np.array([f * rho for f in fractions])
    dens.write_dustdens(_p(a, "dustdens.inp"), species, grid, build=b)
    for i in range(species.shape[0]):
        print(f"dust mass of species {i + 1}: {dens.dust_mass(grid, species[i]) / M_SUN:.6g} Msun")


def cmd_opacity(a):
    from . import grids, opacity
    b = _build(a)
    nu = grids.read_frequency(_p(a, "frequency.inp"))
    sources = [s for s in (a.table, a.efficiencies, a.nk) if s]
    if len(sources) != 1:
        raise ModelError("give exactly one of --table, --efficiencies, --nk")
    if a.bins > 1 and not a.nk:
        raise ModelError("--bins splits a size distribution: it needs --nk with --amin --amax")
    if a.bins > b.DUST_SIZE_MAX:
        raise ModelError("--bins: " + b.exceeded("DUST_SIZE_MAX", a.bins, "grain sizes"))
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
        if not (a.a and a.rho_grain):
            raise ModelError("--efficiencies needs --a and --rho-grain")
        rows = [r[:3] for r in opacity.read_table(a.efficiencies) if len(r) >= 3]
        if not rows:
            raise ModelError(f"{a.efficiencies}: no rows 'lambda Q_abs Q_sca'")
        rows = np.array(rows)
        op = opacity.opacity_from_efficiencies(rows[:, 0], rows[:, 1], rows[:, 2], a.a, a.rho_grain)
    else:
        lam_t, n_t, k_t, rho_file = opacity.read_optical_constants(a.nk)
        rho_grain = a.rho_grain or rho_file
        if not rho_grain:
            raise ModelError("give --rho-grain (the material density)")
        if (a.a is None) == (a.amin is None or a.amax is None):
            raise ModelError("give either --a or --amin with --amax")
        lam = grids.wavelengths_from_frequencies(nu)
        n, k = opacity.interpolate_nk(lam, lam_t, n_t, k_t, a.extrapolate)
        if a.a:
            op = opacity.mie_opacity(lam, n, k, rho_grain, a_micron=a.a)
        else:
            op = opacity.mie_opacity(lam, n, k, rho_grain, amin=a.amin, amax=a.amax, q=a.q,
                                     nsizes=a.nsizes, nbins=a.bins)
    op = op.on_frequencies(nu, a.extrapolate)
    indices = a.all_indices or [a.index]
    if a.index not in indices:
        raise ModelError(f"--all-indices {','.join(map(str, indices))} does not hold --index {a.index}")
    for i in indices:
        other = _p(a, f"dustopac_{i}.inp")
        if i != a.index and not os.path.exists(other):
            raise ModelError(f"--all-indices: {other} does not exist (write it first)")
    opacity.write_dustopac_file(_p(a, f"dustopac_{a.index}.inp"), op.kappa_abs, op.kappa_sca, nu, b)
    opacity.write_dustopac_master(a.dir, indices, b)


def cmd_params(a):
    from . import params
    b = _build(a)
    vals = {}
    for item in a.values:
        k, eq, v = item.partition("=")
        k = k.strip()
        if not eq or not k:
            raise ModelError(f"expected name=value, got {item!r}")
        if k not in params.KEYWORDS:
            raise ModelError(f"unknown keyword {k!r} (kivor knows {', '.join(params.KEYWORDS)})")
        if k in vals:
            raise ModelError(f"{k} given twice")
        typ = params.KEYWORDS[k][0]
        try:
            vals[k] = int(v) if typ is int else _number(v)
        except (ValueError, argparse.ArgumentTypeError):
            raise ModelError(f"{k} = {v!r} is not {'an integer' if typ is int else 'a finite number'}") \
                from None
    params.write_kivor_inp(_p(a, "kivor.inp"), vals, all_keywords=a.all, build=b)


def cmd_make_example(a):
    from . import examples
    _build(a)
    g = examples.make_example(a.dir, nphot=a.nphot)
    print(f"example model written to {a.dir}: {g.nr} radial x {g.nth} theta points, "
          f"{g.nu.size} frequencies")


def cmd_make_pascucci(a):
    from . import examples
    _build(a)
    taus = a.tau or list(examples.PASCUCCI_TAUS)
    for tau in taus:
        d = os.path.join(a.dir, f"tau{tau:g}") if len(taus) > 1 or a.subdirs else a.dir
        g = examples.make_pascucci(d, tau, nphot=a.nphot, theta_refine=a.theta_refine)
        print(f"Pascucci disk tau_V = {tau:g} written to {d}: {g.nr} x {g.nth} cells")


def cmd_info(a):
    from . import results
    res = results.load_results(_existing_dir(a.dir))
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


def cmd_check(a):
    from .check import check_model
    rep = check_model(_existing_dir(a.dir))
    for line in rep.lines:
        print(line)
    return 1 if rep.errors or rep.warnings else 0


def sed_curves(d, incl=None, escape_binned=False):
    """The SEDs that `plot sed` draws for the run directory d, and the frequencies of the run.

    Without a choice of inclinations (incl None), the ray-traced SEDs of kivor-observe
    (sed_observed.dat) where they exist and are not older than the run's spectrum_all.dat:
    they are free of photon noise and at exact inclinations.  Otherwise (or with
    escape_binned) the escape-binned SEDs of spectrum_all.dat: the bins holding incl, "all"
    bins, or five inclinations evenly spaced in cos i."""
    from . import results
    from .observed import read_sed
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
    from . import model
    d = _existing_dir(a.dir)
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
    from . import plots, results
    from .star import read_starspectrum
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


# ------------------------------------------------------------------------------ parser
def build_parser():
    common = Parser(add_help=False)
    common.add_argument("--version", action=VersionAction)
    common.add_argument("--kivor", metavar="PATH", action=KivorAction,
                        help="the kivor binary whose capacities to check against (default: $KIVOR, "
                             "the source tree's build/kivor, kivor on PATH)")
    ap = Parser(prog=PROG, parents=[common],
                description="Set up KIVOR models, check them, and read and plot results.")
    sub = ap.add_subparsers(dest="command", required=True, metavar="COMMAND", parser_class=Parser)

    def add(name, fn, help_):
        p = sub.add_parser(name, help=help_, description=help_, parents=[common])
        p.set_defaults(func=fn)
        return p

    def model_dir(p):
        p.add_argument("--dir", default=".", help="model directory (default .)")

    p = add("radius", cmd_radius, "write radius.inp (log grid, optional inner-rim refinement)")
    model_dir(p)
    p.add_argument("--rin", type=positive, required=True, help="inner edge [AU]")
    p.add_argument("--rout", type=positive, required=True, help="outer edge [AU]")
    p.add_argument("--nr", type=integer(2), required=True, help="number of radial points")
    p.add_argument("--refine", type=integer(0), default=0, help="halvings of the innermost cell")

    p = add("theta", cmd_theta, "write theta.inp (upper half, mirrored, refined to the midplane)")
    model_dir(p)
    p.add_argument("--n", type=integer(2), required=True, help="listed points")
    p.add_argument("--refine", type=at_least_one, default=2.0, help="exponent, 1 = uniform")

    p = add("frequency", cmd_frequency, "write frequency.inp from wavelengths")
    model_dir(p)
    p.add_argument("--lmin", type=positive, default=0.1, help="shortest wavelength [micron]")
    p.add_argument("--lmax", type=positive, default=2000.0, help="longest wavelength [micron]")
    p.add_argument("--n", type=integer(2), default=60, help="number of wavelengths")
    p.add_argument("--wavelengths", help="file whose first column lists wavelengths [micron]")

    p = add("star", cmd_star, "write starinfo.inp and starspectrum.inp of a blackbody star")
    model_dir(p)
    p.add_argument("--tstar", type=positive, required=True, help="effective temperature [K]")
    p.add_argument("--rstar", type=positive, required=True, help="radius [R_sun]")
    p.add_argument("--mstar", type=positive, default=1.0, help="mass [M_sun]")

    p = add("density", cmd_density, "write dustdens.inp from density laws (summed)")
    model_dir(p)
    p.add_argument("--component", action="append", required=True,
                   help="law:key=value,... with law pascucci (rho0,rin,rout,rd,zd), disk "
                        "(sigma0,r0,plsig,h0,plh,rin,rout[,hrim,wrim]), tapered "
                        "(sigmac,rc,gamma,hc,psi,rin,rout[,hrim,wrim]), envelope "
                        "(rho0,r0,plrho,rin,rout) or ulrich (rho0,rc,rin,rout); lengths in "
                        "AU, rho0 in g/cm^3, sigma in g/cm^2; repeatable")
    p.add_argument("--cavity", help="bipolar outflow cavity theta0=DEG,r0=AU[,shape=S,rho=RHO]")
    p.add_argument("--mass", type=positive, help="rescale to this total dust mass [M_sun]")
    p.add_argument("--split", type=number_list(positive, "mass fractions"),
                   help="mass fractions of the species, e.g. 0.7,0.3")

    p = add("opacity", cmd_opacity, "write dustopac_<index>.inp and dustopac.inp")
    model_dir(p)
    p.add_argument("--index", type=integer(0, 999), default=1)
    p.add_argument("--all-indices", type=number_list(integer(0, 999), "file indices"),
                   help="all species indices of dustopac.inp, e.g. 1,2")
    p.add_argument("--table", help="table of cross sections per grain")
    p.add_argument("--columns", default="lam,csca,cext", help="column names of --table")
    p.add_argument("--unit", default="m2", choices=["m2", "cm2"], help="cross-section unit")
    p.add_argument("--grain-mass", type=positive, help="grain mass [g]")
    p.add_argument("--kappa", action="store_true", help="--table holds opacities in cm^2/g")
    p.add_argument("--efficiencies", help="table 'lambda Q_abs Q_sca'")
    p.add_argument("--nk", help="optical constants 'lambda n k' (Mie theory)")
    p.add_argument("--a", type=positive, help="grain radius [micron]")
    p.add_argument("--amin", type=positive, help="smallest radius [micron]")
    p.add_argument("--amax", type=positive, help="largest radius [micron]")
    p.add_argument("--q", type=_number, default=3.5, help="size distribution dN/da ~ a^-q")
    p.add_argument("--nsizes", type=integer(2, 2000), default=40,
                   help="radii sampling the distribution (per bin)")
    p.add_argument("--bins", type=integer(1), default=1,
                   help="size bins written as grain sizes of the species (<= DUST_SIZE_MAX)")
    p.add_argument("--rho-grain", type=positive, help="material density [g/cm^3]")
    p.add_argument("--extrapolate", default="error", choices=["error", "constant", "powerlaw"],
                   help="beyond the table or the optical constants")

    p = add("params", cmd_params, "write kivor.inp from name=value pairs")
    model_dir(p)
    p.add_argument("--all", action="store_true", help="write every keyword")
    p.add_argument("values", nargs="*", help="e.g. nphot=100000 nphotdiff=30")

    p = add("make-example", cmd_make_example, "write the small example disk model")
    p.add_argument("dir")
    p.add_argument("--nphot", type=integer(1, 2**31 - 1), default=20000)

    p = add("make-pascucci", cmd_make_pascucci, "write the Pascucci et al. 2004 benchmark disks")
    p.add_argument("dir")
    p.add_argument("--tau", type=positive, action="append", help="tau_V (repeatable; default all four)")
    p.add_argument("--nphot", type=integer(1, 2**31 - 1), default=1000000)
    p.add_argument("--subdirs", action="store_true", help="tau<value>/ subdirectory also for one tau")
    p.add_argument("--theta-refine", type=at_least_one, default=None,
                   help="theta grid refined to the midplane with this exponent instead of the "
                        "benchmark grid (wide polar rows)")

    p = add("info", cmd_info, "summarise the result files of a run directory")
    p.add_argument("dir", nargs="?", default=".")

    p = add("check", cmd_check, "check a model directory before a run (exit status 1 on findings)")
    p.add_argument("dir", nargs="?", default=".")

    p = add("plot", cmd_plot, "plot results to PNG")
    p.add_argument("kind", nargs="+", metavar="KIND",
                   choices=["temp-map", "midplane", "vertical", "sed", "photons", "diffusion", "density"],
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
    p.add_argument("--distance", type=positive, default=1.0, help="distance [pc]")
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

    from . import observed
    observed.add_parser(sub, parents=[common])
    return ap


def _warnings_as_lines(prog):
    def show(message, category, filename, lineno, file=None, line=None):
        print(f"{prog}: warning: {message}", file=sys.stderr)
    warnings.showwarning = show


def script_parser(prog, description):
    """The argument parser of a script built on the tools (the examples' make_inputs.py):
    errors as for kivor-tools, and --version."""
    ap = Parser(prog=prog, description=description)
    ap.add_argument("--version", action="version", version=f"{prog} (kivor-tools {__version__})")
    return ap


def run_script(prog, fn, *args):
    """fn(*args) as the work of a script: a bad model ends in `prog: error: ...` and status
    2, warnings are lines `prog: warning: ...`.  Returns the exit status."""
    _warnings_as_lines(prog)
    try:
        fn(*args)
    except ModelError as e:
        print(f"{prog}: error: {e}", file=sys.stderr)
        return 2
    except OSError as e:
        print(f"{prog}: error: {e.filename or prog}: {e.strerror or e}", file=sys.stderr)
        return 2
    return 0


def main(argv=None):
    _warnings_as_lines(PROG)
    try:
        return _main(argv)
    finally:
        kbuild.use_build(None)


def _main(argv):
    try:
        args = build_parser().parse_args(argv)
    except ModelError as e:            # --kivor naming no executable, met by --version
        print(f"{PROG}: error: {e}", file=sys.stderr)
        return 2
    try:
        if getattr(args, "dir", None) and args.command not in ("info", "plot", "check", "observed"):
            os.makedirs(args.dir, exist_ok=True)
        status = args.func(args)
    except ModelError as e:
        print(f"{PROG}: error: {e}", file=sys.stderr)
        return 2
    except OSError as e:
        where = e.filename if e.filename else args.command
        print(f"{PROG}: error: {where}: {e.strerror or e}", file=sys.stderr)
        return 2
    except (ValueError, ArithmeticError, MemoryError) as e:
        print(f"{PROG}: error: {args.command}: {type(e).__name__}: {e}", file=sys.stderr)
        return 2
    return status or 0
