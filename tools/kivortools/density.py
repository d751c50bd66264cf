"""Dust density laws evaluated at the cell centres, and the file dustdens.inp.

All density arrays have the shape (nspec, nr, nth) or, for one species, (nr, nth):
radial column ir outer, theta row it (from the pole, upper half only) inner -- the
record order of dustdens.inp.  Lengths in cm, densities in g/cm^3.
"""

import math

import numpy as np

from . import ModelError
from .build import resolve
from .fortio import RecordReader, fmt_double, write_lines


def _rz(grid):
    return grid.rz_centres()


def _positive(**kw):
    for k, v in kw.items():
        if v is not None and not (math.isfinite(v) and v > 0.0):
            raise ModelError(f"density law: {k} must be positive, got {v!r}")


def _edges(rin, rout):
    _positive(rin=rin, rout=rout)
    if not rin < rout:
        raise ModelError(f"density law: needs rin < rout, got rin = {rin:g}, rout = {rout:g} cm")


def pascucci_disk(grid, rho0, rin, rout, rd, zd):
    """Flared disk of the Pascucci et al. (2004) benchmark.

    rho = rho0 (R/rd)^-1 exp(-(pi/4) (z/h)^2), h = zd (R/rd)^1.125, for rin <= R <= rout
    in cylindrical radius R (sharp edges), zero elsewhere.  rho0 in g/cm^3, lengths in cm.
    """
    _positive(rho0=rho0, rd=rd, zd=zd)
    _edges(rin, rout)
    R, z = _rz(grid)
    inside = (R >= rin) & (R <= rout)
    Rs = np.where(inside, R, rd)
    h = zd * (Rs / rd) ** 1.125
    rho = rho0 * (Rs / rd) ** -1.0 * np.exp(-(math.pi / 4.0) * (z / h) ** 2)
    return np.where(inside, rho, 0.0)


def pascucci_disk_mass(rho0, rin, rout, rd, zd):
    """Mass (g) of pascucci_disk over all z: Sigma = 2 rho0 zd (R/rd)^0.125, so
    M = 4 pi rho0 zd rd^2 [(R/rd)^2.125] / 2.125 from rin to rout."""
    x = np.array([rin, rout]) / rd
    return float(4.0 * math.pi * rho0 * zd * rd**2 * np.diff(x**2.125)[0] / 2.125)


def _rim_height(R, h, h_in, rin, hrim, wrim):
    """Scale height h(R) of a disk (h_in at rin) with a puffed-up inner rim:
    h(R) + (hrim rin - h_in) exp(-(R - rin)/wrim), so that h/R = hrim at the inner edge
    and the excess decays over the width wrim."""
    if hrim is None or wrim is None:
        raise ModelError("a puffed-up rim needs both hrim (h/R at rin) and wrim (its width)")
    _positive(hrim=hrim, wrim=wrim)
    if hrim * rin <= h_in:
        raise ModelError(f"the rim (h/R = {hrim:g} at rin) must stand higher than the disk "
                         f"there (h/R = {h_in / rin:.3g})")
    return h + (hrim * rin - h_in) * np.exp(-np.maximum(R - rin, 0.0) / wrim)


def _gaussian_disk(grid, sigma_of_R, h_of_R, rin, rout, hrim, wrim, settle=None):
    R, z = _rz(grid)
    inside = (R >= rin) & (R <= rout)
    Rs = np.where(inside, R, rin)
    h = h_of_R(Rs)
    if hrim is not None or wrim is not None:
        h = _rim_height(Rs, h, float(h_of_R(np.array([rin]))[0]), rin, hrim, wrim)
    sigma = sigma_of_R(Rs)
    if settle is not None:
        h = h * settle(sigma)
    rho = sigma / (math.sqrt(2.0 * math.pi) * h) * np.exp(-0.5 * (z / h) ** 2)
    return np.where(inside, rho, 0.0)


def powerlaw_disk(grid, sigma0, r0, plsig, h0, plh, rin, rout, hrim=None, wrim=None, settle=None):
    """Disk with surface density Sigma = sigma0 (R/r0)^-plsig (g/cm^2, both halves)
    and a Gaussian vertical profile of scale height h = h0 (R/r0)^plh:
    rho = Sigma / (sqrt(2 pi) h) exp(-z^2 / (2 h^2)), for rin <= R <= rout (cylindrical
    radius, sharp edges).  With hrim and wrim the inner rim is puffed up (_rim_height):
    only the vertical profile changes, Sigma and the mass do not.  settle(Sigma) is a factor of the
    scale height (settled grains, settled_height_factor), given the surface density.  Lengths in cm.
    """
    _positive(sigma0=sigma0, r0=r0, h0=h0)
    _edges(rin, rout)
    return _gaussian_disk(grid, lambda R: sigma0 * (R / r0) ** -plsig,
                          lambda R: h0 * (R / r0) ** plh, rin, rout, hrim, wrim, settle)


def powerlaw_disk_mass(sigma0, r0, plsig, rin, rout):
    """Mass (g) of powerlaw_disk: int 2 pi R Sigma dR from rin to rout."""
    if abs(plsig - 2.0) < 1e-12:
        return 2.0 * math.pi * sigma0 * r0**2 * math.log(rout / rin)
    e = 2.0 - plsig
    return 2.0 * math.pi * sigma0 * r0**plsig * (rout**e - rin**e) / e


def tapered_disk(grid, sigmac, rc, gamma, hc, psi, rin, rout, hrim=None, wrim=None, settle=None):
    """Disk with a tapered outer edge (the self-similar viscous disk of Lynden-Bell &
    Pringle 1974): Sigma = sigmac (R/rc)^-gamma exp(-(R/rc)^(2-gamma)) (g/cm^2, both
    halves), a power law inside the characteristic radius rc and an exponential taper
    outside, with a Gaussian vertical profile of scale height h = hc (R/rc)^psi, for
    rin <= R <= rout (sharp inner edge; rout only cuts the taper off).  gamma < 2.
    hrim, wrim: a puffed-up inner rim, settle: settled grains, as for powerlaw_disk.  Lengths in cm.
    """
    _positive(sigmac=sigmac, rc=rc, hc=hc)
    _edges(rin, rout)
    if not (math.isfinite(gamma) and gamma < 2.0):
        raise ModelError(f"tapered disk: gamma must be below 2, got {gamma!r}")
    return _gaussian_disk(grid,
                          lambda R: sigmac * (R / rc) ** -gamma * np.exp(-(R / rc) ** (2.0 - gamma)),
                          lambda R: hc * (R / rc) ** psi, rin, rout, hrim, wrim, settle)


def tapered_disk_mass(sigmac, rc, gamma, rin, rout):
    """Mass (g) of tapered_disk: 2 pi sigmac rc^2 / (2 - gamma) [exp(-x_in) - exp(-x_out)],
    x = (R/rc)^(2 - gamma)."""
    e = 2.0 - gamma
    return (2.0 * math.pi * sigmac * rc**2 / e
            * (math.exp(-(rin / rc) ** e) - math.exp(-(rout / rc) ** e)))


# ------------------------------------------------------------------------- settled grains
def size_bin_edges(amin, amax, nbins):
    """The edges [micron] of nbins bins of equal width in log a from amin to amax."""
    return np.geomspace(amin, amax, nbins + 1)


def size_bin_radius(lo, hi):
    """The radius that stands for a size bin in the settling laws: the bin's centre in log a."""
    return math.sqrt(lo * hi)


def midplane_stokes(a_cm, rho_grain, sigma_gas):
    """Stokes number of a grain of radius a_cm [cm] and material density rho_grain [g/cm^3] at the
    midplane of a gas disk of surface density sigma_gas [g/cm^2, both halves], in the Epstein drag
    regime: St = pi rho_grain a / (2 Sigma_gas)."""
    return math.pi * rho_grain * a_cm / (2.0 * np.asarray(sigma_gas, dtype=float))


def settled_height_factor(a_micron, law, sigma_gas=None, a0=None, xi=None, alpha=None, rho_grain=None):
    """h_dust / h_gas of grains of radius a_micron.

    law "power": (a/a0)^-xi above a0, 1 at and below it (a parametric settling law);
    law "dubrulle": sqrt(alpha / (alpha + St)), the scale height of grains whose settling is balanced by
    turbulent diffusion with the viscosity parameter alpha (Dubrulle, Morfill & Sterzik 1995), with the
    Stokes number St of midplane_stokes in the gas surface density sigma_gas [g/cm^2]."""
    if law == "power":
        _positive(a0=a0)
        if not (math.isfinite(xi) and xi >= 0.0):
            raise ModelError(f"settling: xi must not be negative, got {xi!r}")
        return (a_micron / a0) ** -xi if a_micron > a0 else 1.0
    if law == "dubrulle":
        _positive(alpha=alpha, rho_grain=rho_grain)
        sigma_gas = np.asarray(sigma_gas, dtype=float)
        st = midplane_stokes(a_micron * 1e-4, rho_grain, np.where(sigma_gas > 0.0, sigma_gas, 1.0))
        return np.sqrt(alpha / (alpha + st))
    raise ModelError(f"settling: unknown law {law!r} (power or dubrulle)")


def powerlaw_envelope(grid, rho0, r0, plrho, rin, rout):
    """Spherical envelope rho = rho0 (r/r0)^-plrho for rin <= r <= rout (spherical r)."""
    _positive(rho0=rho0, r0=r0)
    _edges(rin, rout)
    rr = np.broadcast_to(grid.r[:, None], (grid.nr, grid.nth))
    inside = (rr >= rin) & (rr <= rout)
    return np.where(inside, rho0 * (rr / r0) ** -plrho, 0.0)


def powerlaw_envelope_mass(rho0, r0, plrho, rin, rout):
    """Mass (g) of powerlaw_envelope: int 4 pi r^2 rho dr from rin to rout."""
    if abs(plrho - 3.0) < 1e-12:
        return 4.0 * math.pi * rho0 * r0**3 * math.log(rout / rin)
    e = 3.0 - plrho
    return 4.0 * math.pi * rho0 * r0**plrho * (rout**e - rin**e) / e


def _ulrich_mu0(mu, s):
    """The cosine mu0 of the polar angle at which the streamline through (r, mu) started:
    the root of mu0 (1 - s (1 - mu0^2)) = mu, s = rc/r, in [sqrt(max(0, 1 - 1/s)), 1],
    where the left side rises monotonically (found by bisection, to full precision)."""
    lo = np.sqrt(np.maximum(0.0, 1.0 - 1.0 / s))
    hi = np.ones_like(lo)
    for _ in range(64):
        mid = 0.5 * (lo + hi)
        below = mid * (1.0 - s * (1.0 - mid * mid)) < mu
        lo = np.where(below, mid, lo)
        hi = np.where(below, hi, mid)
    return 0.5 * (lo + hi)


def ulrich_envelope(grid, rho0, rc, rin, rout):
    """Rotating, infalling envelope of Ulrich (1976) (the outer part of Terebey, Shu &
    Cassen 1984): matter falls freely on parabolic orbits that conserve its angular
    momentum and reaches the midplane within the centrifugal radius rc:

        rho = rho0 (r/rc)^-1.5 (1 + mu/mu0)^-1/2 (mu/mu0 + 2 mu0^2 rc/r)^-1

    for rin <= r <= rout, mu = |cos theta|, mu0 the streamline's initial cos theta
    (_ulrich_mu0).  rho0 = Mdot / (4 pi sqrt(G M rc^3)) for an infall rate Mdot onto a
    star of mass M (here the dust density scale, g/cm^3); far outside rc the envelope is
    spherical, rho -> rho0 (r/rc)^-1.5 / sqrt(2).  Lengths in cm.
    """
    _positive(rho0=rho0, rc=rc)
    _edges(rin, rout)
    rr = np.broadcast_to(grid.r[:, None], (grid.nr, grid.nth))
    mu = np.broadcast_to(np.abs(np.cos(grid.theta))[None, :], rr.shape)
    s = rc / rr
    mu0 = _ulrich_mu0(mu, s)
    ratio = 1.0 - s * (1.0 - mu0**2)                 # mu / mu0, also where both vanish
    with np.errstate(divide="ignore"):
        rho = rho0 * (rr / rc) ** -1.5 / np.sqrt(1.0 + ratio) / (ratio + 2.0 * mu0**2 * s)
    inside = (rr >= rin) & (rr <= rout) & np.isfinite(rho)
    return np.where(inside, rho, 0.0)


def ulrich_envelope_mass(rho0, rc, rin, rout, npoints=20001):
    """Mass (g) of ulrich_envelope.  In (r, mu0) the density times dmu/dmu0 is
    rho0 (r/rc)^-1.5 (2 - s (1 - mu0^2))^-1/2 (s = rc/r), whose mu0 integral is closed:
    2 int dmu0 = (2/sqrt(s)) ln[(sqrt(s) + sqrt(2)) / (sqrt(s) mu0min + sqrt(2 - s + s mu0min^2))]
    over both hemispheres, mu0min = sqrt(max(0, 1 - 1/s)).  The remaining integral
    M = 2 pi rho0 rc^1.5 int r^1/2 (...) dr is summed with Simpson's rule in ln r."""
    lr = np.linspace(math.log(rin), math.log(rout), npoints)
    r = np.exp(lr)
    s = rc / r
    m0 = np.sqrt(np.maximum(0.0, 1.0 - 1.0 / s))
    col = 2.0 / np.sqrt(s) * np.log((np.sqrt(s) + math.sqrt(2.0))
                                   / (np.sqrt(s) * m0 + np.sqrt(2.0 - s + s * m0**2)))
    f = r**1.5 * col
    h = lr[1] - lr[0]
    integral = h / 3.0 * (f[0] + f[-1] + 4.0 * f[1:-1:2].sum() + 2.0 * f[2:-1:2].sum())
    return float(2.0 * math.pi * rho0 * rc**1.5 * integral)


def outflow_cavity(grid, rho, theta0, r0, shape=1.0, rho_cav=0.0):
    """rho with a bipolar outflow cavity carved out: inside the cavity the density is
    rho_cav (g/cm^3; 0 leaves it empty, which the solver floors at 1e-90).

    The cavity wall is z = z0 (R / R0)^shape in cylindrical (R, z), through the point
    (R0, z0) = r0 (sin theta0, cos theta0): shape = 1 is a cone of half-opening angle
    theta0 (radians), shape > 1 a cavity that widens less with height (shape = 2 a
    paraboloid), opening to theta0 at the distance r0 (cm).  The cavity holds every cell
    centre with |z| above the wall, in both hemispheres.
    """
    if not (math.isfinite(theta0) and 0.0 < theta0 < math.pi / 2):
        raise ModelError(f"cavity: the opening angle must lie between 0 and 90 degrees, got "
                         f"{math.degrees(theta0):g}")
    _positive(r0=r0, shape=shape)
    if not (math.isfinite(rho_cav) and rho_cav >= 0.0):
        raise ModelError("cavity: its density must not be negative")
    R, z = _rz(grid)
    R0, z0 = r0 * math.sin(theta0), r0 * math.cos(theta0)
    inside = np.abs(z) > z0 * (R / R0) ** shape
    return np.where(inside, rho_cav, np.asarray(rho, dtype=float))


def dust_mass(grid, rho):
    """Dust mass (g) of a density (nr, nth) over both hemispheres: 2 sum rho V_cell."""
    return float(2.0 * np.sum(np.asarray(rho, dtype=float) * grid.cell_volumes()))


def solver_dust_mass(grid, rho):
    """The dust mass (g) that the solver reports at start-up.

    Its rule treats r dtheta as the vertical extent of a cell: surface density
    2 r sum |dtheta| rho, times the annulus area pi (ri+^2 - ri-^2).  This equals the
    true mass for a thin disk near the midplane, and exceeds it for matter far from
    the midplane (by pi/2 for a uniform sphere).
    """
    rho = np.asarray(rho, dtype=float)
    dth = np.abs(np.diff(grid.thetai))
    sigma = 2.0 * grid.r * (rho * dth[None, :]).sum(axis=1)
    return float(np.sum(math.pi * (grid.ri[1:] ** 2 - grid.ri[:-1] ** 2) * sigma))


def scale_to_mass(grid, rho, mass):
    """rho rescaled so that dust_mass(grid, rho) equals `mass` (g)."""
    m = dust_mass(grid, rho)
    if m <= 0.0:
        raise ModelError("cannot scale an empty density to a mass")
    return np.asarray(rho) * (mass / m)


def _as_species(rho):
    rho = np.asarray(rho, dtype=float)
    if rho.ndim == 2:
        rho = rho[None]
    if rho.ndim != 3:
        raise ModelError("density must have the shape (nspec, nr, nth) or (nr, nth)")
    return rho


def check_density(rho, grid=None, nspec=None, build=None):
    rho = _as_species(rho)
    build = resolve(build)
    if rho.shape[0] > build.DUST_SPECIES_MAX:
        raise ModelError("dustdens.inp: " + build.exceeded("DUST_SPECIES_MAX", rho.shape[0],
                                                           "dust species"))
    if nspec is not None and rho.shape[0] != nspec:
        raise ModelError(f"dustdens.inp: {rho.shape[0]} species, but the opacity set-up "
                         f"has {nspec}")
    if grid is not None and rho.shape[1:] != (grid.nr, grid.nth):
        raise ModelError(f"dustdens.inp: density of {rho.shape[1]} x {rho.shape[2]} cells "
                         f"does not match the grid of {grid.nr} x {grid.nth} cells")
    if not np.all(np.isfinite(rho)) or np.any(rho < 0.0):
        raise ModelError("dustdens.inp: densities must be finite and not negative")
    return rho


def write_dustdens(path, rho, grid=None, nspec=None, build=None):
    """Write dustdens.inp: 'nspec nr nth 1', then one density per line, species outer,
    ir middle, it inner."""
    rho = check_density(rho, grid, nspec, build)
    ns, nr, nth = rho.shape
    write_lines(path, [f"{ns} {nr} {nth} 1"] + [fmt_double(v) for v in rho.ravel()])


def read_dustdens(path):
    """Read dustdens.inp: array (nspec, nr, nth)."""
    rd = RecordReader(path)
    ns, nr, nth, _ = rd.ints(4)
    if min(ns, nr, nth) < 1:
        raise ModelError(f"{path}: header counts {ns} species, {nr} x {nth} cells")
    return rd.column(ns * nr * nth).reshape(ns, nr, nth)


def write_vstruct_inp(path, iterate, nspec):
    """Write vstruct.inp: which dust species the vertical-structure iteration reshapes.

    iterate lists the species (1-based) whose density the iteration replaces by a hydrostatic
    disk; the other species of the nspec keep their input density (an envelope, a cavity's
    matter put into species of their own).  Without the file the solver iterates every species.
    Layout: a format number (1), the number of species, then per species 1 (iterate) or 0."""
    iterate = sorted(set(int(i) for i in iterate))
    if not iterate or iterate[0] < 1 or iterate[-1] > nspec:
        raise ModelError(f"vstruct.inp: the species to iterate must lie in 1..{nspec}, got "
                         f"{', '.join(map(str, iterate)) or 'none'}")
    write_lines(path, ["1", str(nspec)] + ["1" if i in iterate else "0" for i in range(1, nspec + 1)])


def read_vstruct_inp(path):
    """The flags of vstruct.inp (one per species, True: its density is iterated)."""
    rd = RecordReader(path)
    rd.int()
    n = rd.int()
    if n < 1:
        raise ModelError(f"{path}: a count of {n} dust species")
    return [v != 0 for v in rd.ints(n)]

