"""A whole model in one file (TOML): star, grids, density components each with its own law, dust mass
and dust, run keywords, and the kivor-observe runs that follow.

`steps(model, base)` turns the file into the kivor-tools commands that write its input files (radius,
theta, frequency, star, params, density, opacity), so that a model file and the commands give the same
files byte for byte; `make(path, directory)` runs them and records the file and its SHA-256 digest in the
directory (model.toml, model.sha256 in the layout of `sha256sum`).

Units are those of the command line: lengths in AU, the stellar radius and mass in solar units,
wavelengths and grain radii in micron, dust masses in M_sun.  A file name is relative to the model file's
directory, or `data:NAME` for a data file shipped with the tools (tools/data).
"""

import hashlib
import os
import shutil
import tomllib

from . import ModelError

RECORD = "model.toml"
DIGEST = "model.sha256"

# The sections of a model file and the keys each may hold.
SECTIONS = ("grid", "star", "dust", "component", "cavity", "vstruct", "params", "external", "observe")
RADIUS_KEYS = ("rin", "rout", "nr", "refine")
THETA_KEYS = ("n", "refine", "benchmark")
FREQUENCY_KEYS = ("lmin", "lmax", "n", "wavelengths")
STAR_KEYS = ("tstar", "rstar", "mstar")
# dust key -> opacity option (None: handled here)
DUST_OPTIONS = {"table": "--table", "columns": "--columns", "unit": "--unit", "grain_mass": "--grain-mass",
                "kappa": "--kappa", "efficiencies": "--efficiencies", "nk": "--nk", "a": "--a",
                "amin": "--amin", "amax": "--amax", "q": "--q", "nsizes": "--nsizes", "sizes": "--bins",
                "rho_grain": "--rho-grain", "extrapolate": "--extrapolate", "populations": None,
                "settling": None}
FILE_KEYS = ("table", "efficiencies", "nk", "wavelengths")
SETTLING = {"power": ("a0", "xi"), "dubrulle": ("alpha", "gas_to_dust")}


def read_toml(path):
    """A TOML file as a dict (tomllib), or a ModelError naming the file and the fault."""
    try:
        with open(path, "rb") as f:
            return tomllib.load(f)
    except tomllib.TOMLDecodeError as e:
        raise ModelError(f"{path}: not a TOML file: {e}") from None


def load(path):
    """The model file as a dict (tomllib), its sections checked."""
    model = read_toml(path)
    unknown = [k for k in model if k not in SECTIONS]
    if unknown:
        raise ModelError(f"{path}: unknown section {', '.join(unknown)} (a model file holds "
                         f"{', '.join(SECTIONS)})")
    for need in ("grid", "star", "dust", "component"):
        if need not in model:
            raise ModelError(f"{path}: no [{need}] section")
    return model


def data_path(name, base):
    """A file named in the model file: `data:NAME` in the tools' data, else relative to base."""
    if name.startswith("data:"):
        from .examples import DATA_DIR
        return os.path.join(DATA_DIR, name[5:])
    return name if os.path.isabs(name) else os.path.join(base, name)


def _arg(v):
    """A value as a command-line word that parses back to the same number."""
    if isinstance(v, bool):
        raise ModelError(f"{v!r} where a number belongs")
    if isinstance(v, float):
        return repr(v)
    if isinstance(v, (list, tuple)):
        return ",".join(_arg(x) for x in v)
    return str(v)


def _keys(table, allowed, what):
    if not isinstance(table, dict):
        raise ModelError(f"[{what}] must be a table of keys")
    extra = [k for k in table if k not in allowed]
    if extra:
        raise ModelError(f"[{what}]: unknown key {', '.join(extra)} (allowed: {', '.join(allowed)})")
    return table


def _options(table, names, what):
    """--name value for each key of table (names: key -> option)."""
    out = []
    for k, v in table.items():
        opt = names[k]
        if v is True:
            out.append(opt)
        elif v is False:
            continue
        else:
            out += [opt, _arg(v)]
    return out


def _grid_steps(grid, base):
    _keys(grid, ("radius", "theta", "frequency"), "grid")
    for part in ("radius", "theta", "frequency"):
        if part not in grid:
            raise ModelError(f"no [grid.{part}] section")
    rad = _keys(grid["radius"], RADIUS_KEYS, "grid.radius")
    th = _keys(grid["theta"], THETA_KEYS, "grid.theta")
    fr = dict(_keys(grid["frequency"], FREQUENCY_KEYS, "grid.frequency"))
    if "wavelengths" in fr:
        fr["wavelengths"] = data_path(fr["wavelengths"], base)
    return [["radius"] + _options(rad, {k: "--" + k for k in RADIUS_KEYS}, "grid.radius"),
            ["theta"] + _options(th, {"n": "--n", "refine": "--refine", "benchmark": "--benchmark"},
                                 "grid.theta"),
            ["frequency"] + _options(fr, {k: "--" + k for k in FREQUENCY_KEYS}, "grid.frequency")]


def _species_of(model):
    """[(species, component index or None, dust name, bin (lo, hi) or None)]: the dust species of the
    model in order, and for each component its first species.  A dust without populations is one species,
    shared by every component made of it; a dust with populations = K gives each component made of it K
    species of its own, one per size bin."""
    from .density import size_bin_edges
    dusts = model["dust"]
    if not isinstance(dusts, dict) or not dusts:
        raise ModelError("[dust]: name at least one dust, as [dust.NAME]")
    comps = model["component"]
    if not isinstance(comps, list) or not comps:
        raise ModelError("give the density components as [[component]] tables")
    species, first, shared = [], [], {}
    for n, c in enumerate(comps, 1):
        name = c.get("dust", next(iter(dusts)) if len(dusts) == 1 else None)
        if name is None:
            raise ModelError(f"component {n}: say which dust it is made of (dust = NAME; the model has "
                             f"{', '.join(dusts)})")
        if name not in dusts:
            raise ModelError(f"component {n}: no [dust.{name}]")
        d = dusts[name]
        k = d.get("populations")
        if k:
            if "amin" not in d or "amax" not in d:
                raise ModelError(f"[dust.{name}]: populations need amin and amax")
            edges = size_bin_edges(d["amin"], d["amax"], int(k))
            first.append(len(species) + 1)
            species += [(name, (lo, hi)) for lo, hi in zip(edges[:-1], edges[1:])]
        else:
            if name not in shared:
                species.append((name, None))
                shared[name] = len(species)
            first.append(shared[name])
    return species, first


def _density_step(model, first):
    dusts = model["dust"]
    argv = ["density"]
    for n, (c, s) in enumerate(zip(model["component"], first), 1):
        c = dict(c)
        law = c.pop("law", None)
        if not law:
            raise ModelError(f"component {n}: no law")
        name = c.pop("dust", next(iter(dusts)))
        d = dusts[name]
        keys = [f"{k}={_arg(v)}" for k, v in c.items()] + [f"species={s}"]
        if d.get("populations"):
            keys += [f"bins={int(d['populations'])}", f"amin={_arg(d['amin'])}", f"amax={_arg(d['amax'])}",
                     f"q={_arg(d.get('q', 3.5))}"]
            if "rho_grain" in d:
                keys.append(f"rhograin={_arg(d['rho_grain'])}")
            st = d.get("settling")
            if st:
                st = dict(st)
                how = st.pop("law", None)
                if how not in SETTLING:
                    raise ModelError(f"[dust.{name}.settling]: law = \"power\" (a0, xi) or \"dubrulle\" "
                                     "(alpha, gas_to_dust)")
                _keys(st, SETTLING[how], f"dust.{name}.settling")
                keys += [f"{'gasdust' if k == 'gas_to_dust' else k}={_arg(v)}" for k, v in st.items()]
        elif d.get("settling"):
            raise ModelError(f"[dust.{name}]: settling needs populations (the size bins that settle)")
        argv += ["--component", f"{law}:" + ",".join(keys)]
    if "cavity" in model:
        cav = dict(_keys(model["cavity"], ("theta0", "r0", "shape", "rho", "dust"), "cavity"))
        name = cav.pop("dust", None)
        keys = [f"{k}={_arg(v)}" for k, v in cav.items()]
        if name is not None:
            hit = [s for (c, s) in zip(model["component"], first) if c.get("dust", next(iter(dusts))) == name]
            if not hit:
                raise ModelError(f"[cavity]: dust = {name!r} is no component's dust")
            keys.append(f"species={hit[0]}")
        argv += ["--cavity", ",".join(keys)]
    if "vstruct" in model:
        vs = _keys(model["vstruct"], ("species",), "vstruct")
        argv += ["--vstruct-species", _arg(vs["species"])]
    return argv


def _opacity_steps(model, species, base):
    dusts = model["dust"]
    out = []
    for i, (name, bin_) in enumerate(species, 1):
        d = _keys(dusts[name], tuple(DUST_OPTIONS), f"dust.{name}")
        d = {k: (data_path(v, base) if k in FILE_KEYS else v) for k, v in d.items()
             if DUST_OPTIONS[k] is not None}
        if bin_ is not None:
            d["amin"], d["amax"] = bin_
        argv = ["opacity", "--index", str(i)] + _options(d, DUST_OPTIONS, f"dust.{name}")
        if len(species) > 1:
            argv += ["--all-indices", ",".join(str(j) for j in range(1, i + 1))]
        out.append(argv)
    return out


def steps(model, base):
    """The kivor-tools commands (argument lists without --dir) that write the model's input files, in
    order.  base: the directory the model file's names are relative to."""
    species, first = _species_of(model)
    star = _keys(model["star"], STAR_KEYS, "star")
    out = _grid_steps(model["grid"], base)
    out.append(["star"] + _options(star, {k: "--" + k for k in STAR_KEYS}, "star"))
    if "params" in model:
        out.append(["params"] + [f"{k}={_arg(v)}" for k, v in model["params"].items()])
    out.append(_density_step(model, first))
    out += _opacity_steps(model, species, base)
    return out


def external_field(model, directory):
    """external_meanint.inp of the [external] section: J_ext = sum of W B_nu(T) over its blackbodies
    [[W, T], ...] on the model's frequencies."""
    from .grids import read_frequency
    from .sources import write_external_meanint
    from .star import planck_bnu
    ext = _keys(model["external"], ("blackbodies",), "external")
    bbs = ext.get("blackbodies")
    if not bbs or any(len(b) != 2 for b in bbs):
        raise ModelError("[external]: blackbodies = [[W, T], ...] (dilution, temperature [K])")
    nu = read_frequency(os.path.join(directory, "frequency.inp"))
    write_external_meanint(os.path.join(directory, "external_meanint.inp"), nu,
                           sum(w * planck_bnu(nu, t) for w, t in bbs), nu_model=nu)


def observe_runs(model):
    """The kivor-observe argument lists of the [[observe]] tables: each key an option (--key value, lists
    joined by commas, true a flag)."""
    runs = model.get("observe", [])
    if isinstance(runs, dict):
        runs = [runs]
    out = []
    for t in runs:
        argv = []
        for k, v in t.items():
            opt = "--" + k.replace("_", "-")
            if v is True:
                argv.append(opt)
            elif v is not False:
                argv += [opt, _arg(v)]
        out.append(argv)
    return out


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


# The files make writes anew or removes, so that nothing of an earlier model stays in the directory.
FRESH = ("kivor.inp", "external_meanint.inp", "vstruct.inp")


def make(path, directory, run_command):
    """Write every input file of the model file `path` into `directory`: run_command(argv) runs each
    kivor-tools command; then the external field, and the record of the file and its digest."""
    model = load(path)
    base = os.path.dirname(os.path.abspath(path))
    todo = steps(model, base)
    os.makedirs(directory, exist_ok=True)
    for name in FRESH:
        p = os.path.join(directory, name)
        if os.path.exists(p):
            os.remove(p)
    for argv in todo:
        run_command(argv[:1] + ["--dir", directory] + argv[1:])
    if "external" in model:
        external_field(model, directory)
    record = os.path.join(directory, RECORD)
    if not (os.path.exists(record) and os.path.samefile(record, path)):
        shutil.copyfile(path, record)
    with open(os.path.join(directory, DIGEST), "w") as f:
        f.write(f"{digest(path)}  {RECORD}\n")
    return todo
