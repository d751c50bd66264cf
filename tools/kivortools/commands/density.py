"""kivor-tools density: dustdens.inp from density laws (summed), a cavity, the species."""

import math
import os

import numpy as np

from .. import ModelError
from ..constants import AU, M_SUN
from .common import (add_command, announce_build, integer, key_values, model_dir, number_list, path_in,
                     positive, warn)


def _laws():
    from .. import density as d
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


# The laws of a disk: the matter that the vertical-structure iteration may reshape.
DISK_LAWS = ("pascucci", "disk", "tapered")


# Keys of a component beyond its law's parameters: its species, its own dust mass, and its grains as
# populations of size bins, each in a dust species of its own, settled towards the midplane.
POPULATION_KEYS = ("bins", "amin", "amax", "q", "rhograin")
SETTLING_KEYS = {"power": ("a0", "xi"), "dubrulle": ("alpha", "gasdust")}
SETTLED_LAWS = ("disk", "tapered")


def components_by_species(grid, components, report=None, carve=None):
    """The density laws given as 'law:key=value,...' (lengths in AU), one entry
    (species, law, density) per component, or per size bin of a component with bins=K.

    species=S puts the component into dust species S (default 1); mass=M [M_sun] scales it to its own
    dust mass (on the grid, after carve(rho), the outflow cavity, where given).  bins=K with amin, amax
    [micron], q (dN/da ~ a^-q, default 3.5) and rhograin [g/cm^3] splits a disk's dust into K size bins
    of equal width in log a, in species S .. S+K-1, each with the mass fraction of its bin of the size
    distribution; a0 [micron] and xi settle them by the parametric law h = h_gas (a/a0)^-xi (a > a0),
    alpha and gasdust (the gas-to-dust mass ratio, default 100) by the diffusion-limited law of
    Dubrulle et al. (1995), h = h_gas sqrt(alpha / (alpha + St)) with the midplane Stokes number in the
    gas surface density gasdust x Sigma_dust.  report(text) is told each component's mass on the grid
    against its analytic mass, and the bins."""
    from ..density import dust_mass, scale_to_mass
    carve = carve or (lambda rho: rho)
    laws = _laws()
    out = []
    for n, comp in enumerate(components, 1):
        law, _, rest = comp.partition(":")
        if law not in laws:
            raise ModelError(f"unknown density law {law!r} ({', '.join(laws)})")
        fn, names, lengths, mass_fn, optional = laws[law]
        kv = key_values(rest, law)
        what = f"component {n} ({law})"
        species = _species(kv.pop("species", 1.0), what)
        own_mass = kv.pop("mass", None)
        if own_mass is not None and not own_mass > 0.0:
            raise ModelError(f"{what}: mass={own_mass:g}: a dust mass [M_sun] must be positive")
        pop = {k: kv.pop(k) for k in POPULATION_KEYS + sum(SETTLING_KEYS.values(), ()) if k in kv}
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
            raise ModelError(f"{what} lies wholly outside the grid (r = "
                             f"{grid.ri[0] / AU:.4g} .. {grid.ri[-1] / AU:.4g} AU): no dust")
        scale, kept = 1.0, dust_mass(grid, carve(rho))       # kept: outside the cavity
        if own_mass is not None:
            if kept <= 0.0:
                raise ModelError(f"{what}: the cavity leaves none of it, so it cannot have a mass")
            scale = own_mass * M_SUN / kept
            rho = rho * scale
            kept = own_mass * M_SUN
        if report:
            analytic = mass_fn(**{k: v for k, v in vals.items() if k in names})
            report(f"{what}: {on_grid / M_SUN:.5g} M_sun on the grid, "
                   f"{analytic / M_SUN:.5g} M_sun analytic ({100 * on_grid / analytic:.1f} %)"
                   + (f"; scaled to its own mass {own_mass:.5g} M_sun" if own_mass is not None else ""))
        if not pop:
            out.append((species, law, rho))
            continue
        for i, (lo, hi, part) in enumerate(_settled_bins(grid, law, fn, vals, pop, scale, kept,
                                                         carve, what)):
            if report:
                report(f"{what}, bin {i + 1} (species {species + i}): grains {lo:.4g} .. {hi:.4g} micron, "
                       f"{dust_mass(grid, carve(part)) / M_SUN:.5g} M_sun")
            out.append((species + i, law, part))
    return out


def _settled_bins(grid, law, fn, vals, pop, scale, total, carve, what):
    """[(amin, amax, density)] of the size bins of one component (components_by_species): each bin's
    density has its settled scale height and the mass fraction of its bin times the component's mass."""
    from ..density import (dust_mass, scale_to_mass, settled_height_factor, size_bin_edges,
                           size_bin_radius)
    from ..opacity import size_bin_mass_fractions
    if law not in SETTLED_LAWS:
        raise ModelError(f"{what}: size bins and settling need a disk with a Gaussian scale height "
                         f"({', '.join(SETTLED_LAWS)})")
    need = [k for k in ("bins", "amin", "amax") if k not in pop]
    if need:
        raise ModelError(f"{what}: size bins need bins, amin and amax [micron] (and q, rhograin); "
                         f"missing {', '.join(need)}")
    nbins = pop["bins"]
    if nbins != int(nbins) or nbins < 1:
        raise ModelError(f"{what}: bins={nbins:g}: a number of size bins, 1 or more")
    nbins = int(nbins)
    if not 0.0 < pop["amin"] < pop["amax"]:
        raise ModelError(f"{what}: needs 0 < amin < amax, got amin={pop['amin']:g}, amax={pop['amax']:g}")
    laws = [name for name, keys in SETTLING_KEYS.items() if any(k in pop for k in keys)]
    if len(laws) > 1:
        raise ModelError(f"{what}: give one settling law: a0 and xi (power law) or alpha (and gasdust) "
                         "(Dubrulle et al. 1995), not both")
    settling = laws[0] if laws else None
    if settling == "power" and not {"a0", "xi"} <= set(pop):
        raise ModelError(f"{what}: the power-law settling needs a0 [micron] and xi")
    if settling == "dubrulle":
        if "alpha" not in pop:
            raise ModelError(f"{what}: the settling of Dubrulle et al. (1995) needs alpha (and gasdust)")
        if "rhograin" not in pop:
            raise ModelError(f"{what}: the settling of Dubrulle et al. (1995) needs rhograin [g/cm^3]")
    gasdust = pop.get("gasdust", 100.0)
    q = pop.get("q", 3.5)
    edges = size_bin_edges(pop["amin"], pop["amax"], nbins)
    fractions = size_bin_mass_fractions(pop["amin"], pop["amax"], q, nbins)
    out = []
    for lo, hi, f in zip(edges[:-1], edges[1:], fractions):
        a = size_bin_radius(lo, hi)
        if settling is None:
            settle = None
        else:
            def settle(sigma, a=a):
                return settled_height_factor(a, settling, sigma_gas=gasdust * scale * sigma, a0=pop.get("a0"),
                                             xi=pop.get("xi"), alpha=pop.get("alpha"),
                                             rho_grain=pop.get("rhograin"))
        part = fn(grid, **vals, settle=settle)
        if dust_mass(grid, carve(part)) <= 0.0:
            raise ModelError(f"{what}: the grains of {lo:.4g} .. {hi:.4g} micron leave no dust in the grid")
        # The bin's own mass on the grid: its fraction of the distribution's mass.
        out.append((lo, hi, carve(scale_to_mass(grid, carve(part), f * total))))
    return out


def _species(v, what):
    if v != int(v) or v < 1:
        raise ModelError(f"{what}: species={v:g}: the dust species are numbered 1, 2, ...")
    return int(v)


def density_from_components(grid, components, report=None):
    """Sum of density laws given as 'law:key=value,...' (lengths in AU), over every species;
    report(text) is told each component's mass on the grid and its analytic mass."""
    total = np.zeros((grid.nr, grid.nth))
    for _, _, rho in components_by_species(grid, components, report):
        total += rho
    return total


def _cavity(a):
    """The --cavity keys, checked, or None."""
    if not a.cavity:
        return None
    kv = key_values(a.cavity, "--cavity")
    allowed = {"theta0", "r0", "shape", "rho", "species"}
    if not {"theta0", "r0"} <= set(kv) or set(kv) - allowed:
        raise ModelError("--cavity needs theta0 [deg] and r0 [AU], optional shape, rho "
                         f"[g/cm^3] and species; got {', '.join(kv) or 'nothing'}")
    return kv


def cmd_density(a):
    from .. import density as dens
    from .. import grids
    b = announce_build()
    r = grids.read_radius(path_in(a, "radius.inp"))
    th, mirror = grids.read_theta(path_in(a, "theta.inp"))
    grid = grids.Grid(r, th, mirror)
    cavity = _cavity(a)
    own_masses = any("mass" in key_values(c.partition(":")[2], c.partition(":")[0]) for c in a.component)
    if a.mass is not None and (len(a.component) > 1 or own_masses or (cavity and cavity.get("rho", 0.0) > 0.0)):
        what = (f"{len(a.component)} components" if len(a.component) > 1 else
                "a component with its own mass=" if own_masses else "a component and the cavity's matter")
        raise ModelError(f"--mass {a.mass:g} would rescale {what} by one factor: give each component its own "
                         "dust mass with mass=M [M_sun] in its --component instead")

    def carve(rho):
        if cavity is None:
            return rho
        return dens.outflow_cavity(grid, rho, math.radians(cavity["theta0"]), cavity["r0"] * AU,
                                   cavity.get("shape", 1.0), 0.0)
    comps = components_by_species(grid, a.component, print, carve)
    nspec = max(s for s, _, _ in comps)
    by_species = len({s for s, _, _ in comps}) > 1 or nspec > 1
    if by_species and a.split:
        raise ModelError("--split divides one density by mass fractions: give either --split or species= "
                         "(or bins=) on the components, not both")
    empty = [i for i in range(1, nspec + 1) if not any(s == i for s, _, _ in comps)]
    if empty:
        raise ModelError(f"species {', '.join(map(str, empty))} gets no component (species= numbers the "
                         f"species 1 .. {nspec} without a gap)")
    if nspec > b.DUST_SPECIES_MAX:
        raise ModelError("species=: " + b.exceeded("DUST_SPECIES_MAX", nspec, "dust species"))
    rho = np.zeros((nspec, grid.nr, grid.nth))
    for s, _, part in comps:
        rho[s - 1] += part
    holds = {i: [law for s, law, _ in comps if s == i] for i in range(1, nspec + 1)}
    if cavity:
        kv = cavity
        fill = kv.get("rho", 0.0)
        if "species" in kv:
            where = _species(kv["species"], "--cavity")
            if where > nspec:
                raise ModelError(f"--cavity: species={where}, but the components fill species 1 .. {nspec}")
        elif fill > 0.0 and nspec > 1:
            raise ModelError("--cavity: say which species its matter (rho) belongs to (species=S)")
        else:
            where = 1
        for i in range(nspec):
            rho[i] = dens.outflow_cavity(grid, rho[i], math.radians(kv["theta0"]), kv["r0"] * AU,
                                         kv.get("shape", 1.0), fill if i + 1 == where else 0.0)
        if fill > 0.0:
            holds[where].append("the cavity's matter")
        if dens.dust_mass(grid, rho.sum(0)) <= 0.0:
            raise ModelError("--cavity leaves no dust in the grid")
    if a.mass is not None:
        rho = dens.scale_to_mass(grid, rho, a.mass * M_SUN)      # every species by the same factor
    if not by_species:
        fractions = [1.0] if not a.split else a.split
        if len(fractions) > b.DUST_SPECIES_MAX:
            raise ModelError("--split: " + b.exceeded("DUST_SPECIES_MAX", len(fractions), "dust species"))
        if abs(sum(fractions) - 1.0) > 1e-6:
            raise ModelError(f"--split: the mass fractions {a.split} add up to {sum(fractions):g}, not 1")
        species = np.array([f * rho[0] for f in fractions])
        holds = {i + 1: holds[1] for i in range(len(fractions))}
    else:
        species = rho
    iterate = a.vstruct_species
    if iterate is not None and max(iterate) > species.shape[0]:
        raise ModelError(f"--vstruct-species {','.join(map(str, iterate))}: the density has species 1 .. "
                         f"{species.shape[0]}")
    dens.write_dustdens(path_in(a, "dustdens.inp"), species, grid, build=b)
    for i in range(species.shape[0]):
        print(f"dust mass of species {i + 1}: {dens.dust_mass(grid, species[i]) / M_SUN:.6g} Msun"
              + (f" ({', '.join(holds[i + 1])})" if by_species else ""))
    _vertical_structure(a, species.shape[0], holds, iterate)


def _vertical_structure(a, nspec, holds, iterate):
    """vstruct.inp for --vstruct-species; otherwise a warning where the species do not fit the
    vstruct.inp in the directory, or where a vertical-structure run (nvstr > 0 in kivor.inp) would
    reshape matter that is not a disk."""
    from .. import density as dens
    from .. import params
    path = path_in(a, "vstruct.inp")
    if iterate is not None:
        dens.write_vstruct_inp(path, iterate, nspec)
        kept = [i for i in range(1, nspec + 1) if i not in iterate]
        print(f"vstruct.inp: the vertical-structure iteration reshapes species {', '.join(map(str, iterate))}"
              + (f"; the other species ({', '.join(map(str, kept))}) keep their density" if kept else ""))
        flags = [i in iterate for i in range(1, nspec + 1)]
    elif os.path.exists(path):
        try:
            flags = dens.read_vstruct_inp(path)
        except ModelError:
            flags = None
        if flags is None or len(flags) != nspec:
            warn(f"{path} does not give {nspec} species (the density's): a vertical-structure run stops on "
                 "it; rewrite it with --vstruct-species, or remove it")
            return
    else:
        flags = [True] * nspec          # without vstruct.inp the solver iterates every species
    try:
        nvstr = params.read_kivor_inp(path_in(a, "kivor.inp"))["nvstr"] if os.path.exists(
            path_in(a, "kivor.inp")) else 0
    except ModelError:
        nvstr = 0
    reshaped = [i for i in range(1, nspec + 1) if flags[i - 1]
                and any(law not in DISK_LAWS for law in holds[i])]
    if nvstr > 0 and reshaped:
        i = reshaped[0]
        others = ", ".join(law if law.startswith("the ") else f"the {law} component"
                           for law in holds[i] if law not in DISK_LAWS)
        disks = [j for j in range(1, nspec + 1) if holds[j] and all(law in DISK_LAWS for law in holds[j])]
        remedy = (f"iterate only the disk's species (--vstruct-species {','.join(map(str, disks))})" if disks
                  else "put the disk into a species of its own (species=S on the other components) and "
                       "iterate only it (--vstruct-species)")
        warn(f"kivor.inp iterates the vertical structure (nvstr = {nvstr}), which replaces the density of "
             f"species {i} by a hydrostatic disk, but species {i} holds {others}, which is no disk: {remedy}")


def register(sub, parents):
    p = add_command(sub, parents, "density", cmd_density, "write dustdens.inp from density laws (summed)")
    model_dir(p)
    p.add_argument("--component", action="append", required=True,
                   help="law:key=value,... with law pascucci (rho0,rin,rout,rd,zd), disk "
                        "(sigma0,r0,plsig,h0,plh,rin,rout[,hrim,wrim]), tapered "
                        "(sigmac,rc,gamma,hc,psi,rin,rout[,hrim,wrim]), envelope "
                        "(rho0,r0,plrho,rin,rout) or ulrich (rho0,rc,rin,rout); lengths in "
                        "AU, rho0 in g/cm^3, sigma in g/cm^2; species=S puts the component into dust "
                        "species S (default 1), mass=M its own dust mass [M_sun]; bins=K,amin=,amax=[,q=,rhograin=] "
                        "its size bins, each a species of its own, settled by a0=,xi= (power law) or "
                        "alpha=[,gasdust=] (Dubrulle et al. 1995); repeatable")
    p.add_argument("--cavity", help="bipolar outflow cavity theta0=DEG,r0=AU[,shape=S,rho=RHO,species=S]")
    p.add_argument("--mass", type=positive, help="rescale the one component to this dust mass [M_sun] (several "
                                                 "components: mass=M on each)")
    p.add_argument("--split", type=number_list(positive, "mass fractions"),
                   help="mass fractions of the species, e.g. 0.7,0.3")
    p.add_argument("--vstruct-species", type=number_list(integer(1), "dust species"),
                   help="write vstruct.inp: the vertical-structure iteration reshapes these species only "
                        "(e.g. 1 for a disk in species 1, an envelope in species 2)")
