"""kivor-tools density: dustdens.inp from density laws (summed), a cavity, the species."""

import math

import numpy as np

from .. import ModelError
from ..constants import AU, M_SUN
from .common import add_command, announce_build, key_values, model_dir, number_list, path_in, positive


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


def density_from_components(grid, components, report=None):
    """Sum of density laws given as 'law:key=value,...' (lengths in AU); report(text) is
    told each component's mass on the grid and its analytic mass."""
    from ..density import dust_mass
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
    from .. import density as dens
    from .. import grids
    b = announce_build()
    r = grids.read_radius(path_in(a, "radius.inp"))
    th, mirror = grids.read_theta(path_in(a, "theta.inp"))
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
    dens.write_dustdens(path_in(a, "dustdens.inp"), species, grid, build=b)
    for i in range(species.shape[0]):
        print(f"dust mass of species {i + 1}: {dens.dust_mass(grid, species[i]) / M_SUN:.6g} Msun")


def register(sub, parents):
    p = add_command(sub, parents, "density", cmd_density, "write dustdens.inp from density laws (summed)")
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
