"""`kivor-tools check DIR`: read a model directory as the solver will, before any run, and
report what it holds and everything that is wrong with it.

The report gives the grid sizes against the capacities of the kivor build, the dust mass
(true, and as the solver prints it), the radial and vertical optical depths at 0.55 micron,
the optically thinnest and thickest cells, and the stellar and external luminosities.  It
lists as ERROR what the solver will refuse (so the run would stop) and as WARNING what the
solver cannot see but makes the result wrong or the run fail: a frequency.inp rewritten
after the opacity files were made, a density that lies wholly outside the grid, two species
reading one opacity file, an inner rim the grid does not resolve, and the like.
"""

import math
import os

import numpy as np

from . import ModelError
from .build import resolve
from .constants import AU, L_SUN, M_SUN
from .density import dust_mass, solver_dust_mass
from .fortio import RecordReader
from .grids import read_frequency, theta_walls
from .model import (LAMBDA_V, M_SUN_SOLVER, cell_tau, density_of, external_luminosity,
                    extinction, frequency_weights, grid_of, kappa_ext_at, path_in, radial_tau,
                    stellar_luminosity, vertical_tau)
from .opacity import read_dustopac_setup, read_dustphase_file
from .params import KEYWORDS, read_kivor_inp
from .star import read_starinfo, read_starspectrum

HALF_PI = 0.5 * math.pi


class Report:
    """The lines of a check, with its errors and warnings counted."""

    def __init__(self):
        self.lines = []
        self.errors = 0
        self.warnings = 0

    def info(self, text):
        self.lines.append(text)

    def error(self, text):
        self.errors += 1
        self.lines.append("ERROR: " + text)

    def warning(self, text):
        self.warnings += 1
        self.lines.append("WARNING: " + text)

    def note(self, text):
        """Advice that is no fault: counted neither as error nor as warning."""
        self.lines.append("NOTE: " + text)

    def summary(self):
        return f"{self.errors} error(s), {self.warnings} warning(s)"


def _au(x):
    return f"{x / AU:.4g} AU"


def _deg(th):
    return f"{math.degrees(th):.3g} deg"


def check_model(directory, build=None):
    """Check the model in `directory`; returns a Report."""
    rep = Report()
    build = resolve(build)
    rep.info(f"model {os.path.abspath(directory)}")
    rep.info(f"checked against {build.describe()}")
    if not os.path.isdir(directory):
        raise ModelError(f"{directory}: no such directory")

    params = _check_params(directory, build, rep)
    grid = _check_grid(directory, build, rep)
    nu = _check_frequencies(directory, build, rep)
    species = _check_opacities(directory, build, nu, params, rep)
    _check_phase_functions(directory, build, nu, species, params, rep)
    rho = _check_density(directory, grid, species, rep)
    star = _check_star(directory, grid, nu, rep)
    _check_sources(directory, grid, nu, star, params, rep)
    if grid is not None and rho is not None:
        _report_masses(grid, rho, rep)
        if nu is not None and species is not None:
            _report_optical_depths(grid, rho, nu, species, rep, params)
    rep.info(f"check: {rep.summary()}")
    return rep


def _attempt(rep, what, fn):
    """fn(), or None after reporting the ModelError it raised as an error."""
    try:
        return fn()
    except ModelError as e:
        rep.error(f"{what}: {e}")
        return None


def _check_params(directory, build, rep):
    path = path_in(directory, "kivor.inp")
    if not os.path.exists(path):
        rep.info("kivor.inp: none, the solver takes every default")
        return {k: d for k, (_, d) in KEYWORDS.items()}
    p = _attempt(rep, "kivor.inp", lambda: read_kivor_inp(path))
    if p is None:
        return None
    rep.info(f"kivor.inp: nphot = {p['nphot']}, nphotdiff = {p['nphotdiff']}, "
             f"nvstr = {p['nvstr']}, ntemp = {p['ntemp']}, temp1 = {p['temp1']:g} K")
    if p["nphot"] <= 0:
        rep.error(f"kivor.inp: nphot = {p['nphot']}: no photon package would be followed")
    if p["ntemp"] > build.DB_NTEMP_MAX:
        rep.error("kivor.inp: ntemp = " + build.exceeded("DB_NTEMP_MAX", p["ntemp"],
                                                        "temperature points"))
    if not 0.0 < p["temp0"] < p["temp1"]:
        rep.error(f"kivor.inp: temp0 = {p['temp0']:g} and temp1 = {p['temp1']:g} must satisfy "
                  "0 < temp0 < temp1")
    if p["nvstr"] > 0 and p["nphotdiff"] <= 0:
        rep.error("kivor.inp: vertical-structure iteration (nvstr > 0) needs nphotdiff > 0")
    if p["imethod"] in (0, 1):
        rep.error("kivor.inp: imethod = 0 and 1 are obsolete (the solver stops)")
    if p["iquantum"] > 0:
        rep.error("kivor.inp: iquantum > 0 is not available (the solver stops)")
    if p["cntdump"] <= 0:
        rep.error("kivor.inp: cntdump must be positive")
    for name in ("enthres", "errtol", "temp0", "temp1"):
        if not math.isfinite(p[name]):
            rep.error(f"kivor.inp: {name} = {p[name]!r} is not a finite number")
    if os.path.exists(path_in(directory, "slabtrim.inp")) and p["nvstr"] != 0:
        rep.error("slabtrim.inp is present and nvstr != 0 (the solver stops)")
    return p


def _check_grid(directory, build, rep):
    grid = _attempt(rep, "grid", lambda: grid_of(directory))
    if grid is None:
        return None
    ntheta_full = grid.nth * 2 if grid.mirror else grid.ntheta_listed
    rep.info(f"radial grid: {grid.nr} points (capacity FRSIZE_X = {build.FRSIZE_X}), "
             f"walls {_au(grid.ri[0])} .. {_au(grid.ri[-1])}")
    rep.info(f"theta grid: {grid.ntheta_listed} listed points"
             f"{', mirrored' if grid.mirror else ''}, {ntheta_full} in all (capacity "
             f"FRSIZE_Y = {build.FRSIZE_Y}); {grid.nth} rows of the upper half")
    ok = True
    if grid.nr > build.FRSIZE_X:
        rep.error("radius.inp: " + build.exceeded("FRSIZE_X", grid.nr, "radial points"))
        ok = False
    if ntheta_full > build.FRSIZE_Y:
        rep.error("theta.inp: " + build.exceeded("FRSIZE_Y", ntheta_full, "theta points"))
        ok = False
    if grid.nr < 2 or not np.all(np.isfinite(grid.r)) or np.any(grid.r <= 0) \
            or np.any(np.diff(grid.r) <= 0):
        rep.error("radius.inp: the radii must be finite, positive and increase outward")
        ok = False
    th = grid.theta_listed
    if not np.all(np.isfinite(th)) or np.any(th < 0) or np.any(np.diff(th) <= 0):
        rep.error("theta.inp: the angles must be finite, not negative and increase")
        ok = False
    elif ok:
        walls = theta_walls(th, grid.mirror)
        t = walls[(ntheta_full + 1) // 2]
        if abs(t - HALF_PI) > 0.001 or abs(t / HALF_PI - 1.0) > 1e-6:
            rep.error(f"theta.inp: the last wall of the upper half is {t!r}, not pi/2 within "
                      "1e-6 (the Monte Carlo run stops; list the upper half with the mirror flag)")
        if abs(walls[0]) > 1e-6:
            rep.error("theta.inp: the first wall is not at the pole")
    return grid if ok else None


def _check_frequencies(directory, build, rep):
    nu = _attempt(rep, "frequency.inp", lambda: read_frequency(path_in(directory, "frequency.inp")))
    if nu is None:
        return None
    lam = 2.99792458e14 / nu
    rep.info(f"frequencies: {nu.size} (capacity FRSIZE_FREQ = {build.FRSIZE_FREQ}), "
             f"{lam.min():.4g} .. {lam.max():.4g} micron")
    if nu.size > build.FRSIZE_FREQ:
        rep.error("frequency.inp: " + build.exceeded("FRSIZE_FREQ", nu.size, "frequencies"))
        return None
    if not np.all(np.isfinite(nu)) or np.any(nu <= 0):
        rep.error("frequency.inp: the frequencies must be finite and positive")
        return None
    d = np.diff(nu)
    if nu.size > 1 and not (np.all(d > 0) or np.all(d < 0)):
        rep.error("frequency.inp: the frequencies must rise or fall monotonically")
        return None
    if 2 <= nu.size <= 5 and not os.path.exists(path_in(directory, "dustopac_fwgt.inp")):
        rep.error(f"frequency.inp: {nu.size} frequencies give no integration weights: the Monte "
                  "Carlo run stops (give at least 6, or dustopac_fwgt.inp)")
    return nu


def _check_opacities(directory, build, nu, params, rep):
    species = _attempt(rep, "dust opacities", lambda: read_dustopac_setup(directory))
    if species is None:
        return None
    rep.info(f"dust species: {len(species)} (capacity DUST_SPECIES_MAX = "
             f"{build.DUST_SPECIES_MAX}), opacity files "
             + ", ".join(f"dustopac_{sp.index}.inp" for sp in species))
    ok = True
    if len(species) > build.DUST_SPECIES_MAX:
        rep.error("dustopac.inp: " + build.exceeded("DUST_SPECIES_MAX", len(species),
                                                    "dust species"))
        ok = False
    seen = {}
    for i, sp in enumerate(species, 1):
        name = f"dustopac_{sp.index}.inp"
        if sp.index in seen:
            rep.warning(f"species {seen[sp.index]} and {i} both read {name}: one dust counted as "
                        "two species (the solver cannot tell; give each species its own file)")
        seen.setdefault(sp.index, i)
        f = sp.opacity
        if f.nsize > build.DUST_SIZE_MAX:
            rep.error(f"{name}: " + build.exceeded("DUST_SIZE_MAX", f.nsize, "grain sizes"))
            ok = False
        if f.nranges > build.DUST_TRANGE_MAX:
            rep.error(f"{name}: " + build.exceeded("DUST_TRANGE_MAX", f.nranges,
                                                   "temperature ranges"))
            ok = False
        if f.ranged or sp.temp_low > 0.0 or sp.temp_high > 0.01:
            rep.error(f"{name}: temperature-dependent opacities (ranges or temperature limits): "
                      "the Monte Carlo run refuses them")
        if not (np.all(np.isfinite(f.kappa_abs)) and np.all(np.isfinite(f.kappa_sca))):
            rep.error(f"{name}: opacities must be finite")
            ok = False
        elif np.any(f.kappa_abs <= 0) or np.any(f.kappa_sca < 0):
            rep.error(f"{name}: absorption opacities must be positive, scattering ones not "
                      "negative (the solver stops)")
            ok = False
        if nu is None:
            continue
        if f.nfreq != nu.size:
            rep.error(f"{name}: {f.nfreq} frequencies, frequency.inp has {nu.size} (the solver "
                      "stops)")
            ok = False
        elif f.nu_record is None:
            rep.info(f"{name}: records no frequency grid (not made by these tools), so whether "
                     "it was made for this frequency.inp cannot be checked")
        elif f.nu_record.size != nu.size or np.any(np.abs(f.nu_record / nu - 1.0) > 1e-9):
            dev = (np.max(np.abs(f.nu_record / nu - 1.0)) if f.nu_record.size == nu.size
                   else math.inf)
            rep.warning(f"{name} was made for another frequency grid than that of frequency.inp "
                        f"(frequencies differ by up to {dev:.3g} relative): frequency.inp was "
                        "rewritten after the opacities; make the opacity files again")
    return species if ok else None


def _check_phase_functions(directory, build, nu, species, params, rep):
    """The phase-function files that kivor reads with iscat = 1 or 2 (dustphase_<index>.inp)."""
    if params is None or species is None:
        return
    iscat = params.get("iscat", 0)
    present = [sp.index for sp in species if os.path.exists(path_in(directory, f"dustphase_{sp.index}.inp"))]
    if iscat not in (0, 1, 2):
        rep.error(f"kivor.inp: iscat = {iscat}: 0 isotropic, 1 Henyey-Greenstein, 2 the tabulated Z11 "
                  "(the solver stops)")
        return
    if iscat == 0:
        if present:
            rep.info("dustphase_" + ",".join(map(str, present)) + ".inp present, but iscat = 0: scattering "
                     "is isotropic (set iscat = 1 or 2 to use them)")
        return
    if params.get("imrw", 0) == 1:
        rep.error(f"kivor.inp: iscat = {iscat} with imrw = 1: the modified random walk assumes isotropic "
                  "scattering (the solver stops)")
    for sp in species:
        name = f"dustphase_{sp.index}.inp"
        if not np.any(sp.opacity.kappa_sca > 0):
            continue  # a species that never scatters needs no phase function
        if sp.index not in present:
            rep.error(f"{name}: missing; with iscat = {iscat} every species that scatters needs its "
                      "phase function (kivor-tools opacity --nk writes it; the solver stops)")
            continue
        f = _attempt(rep, name, lambda: read_dustphase_file(path_in(directory, name)))
        if f is None:
            continue
        if nu is not None and f.g.size != nu.size:
            rep.error(f"{name}: {f.g.size} frequencies, frequency.inp has {nu.size} (the solver stops)")
        if iscat == 2 and f.form != 2:
            rep.error(f"{name}: holds g alone (form 1), iscat = 2 needs the tabulated matrix (form 2): "
                      "set iscat = 1 or write the matrix (the solver stops)")
        if f.angles is not None and f.angles.size > build.DUST_PHASE_ANGLES_MAX:
            rep.error(f"{name}: " + build.exceeded("DUST_PHASE_ANGLES_MAX", f.angles.size, "scattering angles"))
        if not np.all(np.abs(f.g) < 1.0):
            rep.error(f"{name}: an asymmetry parameter g outside (-1, 1) (the solver stops)")


def _check_density(directory, grid, species, rep):
    if grid is None:
        return None
    rho = _attempt(rep, "dustdens.inp", lambda: density_of(directory, grid))
    if rho is None:
        return None
    raw = _attempt(rep, "dustdens.inp", lambda: _raw_density(directory))
    if raw is not None and (not np.all(np.isfinite(raw[~np.isnan(raw)]))):
        rep.error("dustdens.inp: infinite densities")
        return None
    if raw is not None and np.any(np.isnan(raw)):
        rep.warning("dustdens.inp: NaN densities (the solver takes them as 1e-90)")
    if species is not None and rho.shape[0] != len(species):
        rep.error(f"dustdens.inp: {rho.shape[0]} species, dustopac.inp {len(species)} (the "
                  "solver stops)")
        return None
    for s in range(rho.shape[0]):
        if np.all(rho[s] <= 1e-90):
            rep.warning(f"dustdens.inp: species {s + 1} has no dust in the grid (dust mass 0): "
                        "its density law lies wholly outside the grid, or is zero")
    return rho


def _raw_density(directory):
    rd = RecordReader(path_in(directory, "dustdens.inp"))
    ns, nr, nth, _ = rd.ints(4)
    return rd.column(ns * nr * nth)


def _check_star(directory, grid, nu, rep):
    """(R_star, F_nu at 1 pc) or None."""
    info = _attempt(rep, "starinfo.inp", lambda: read_starinfo(path_in(directory, "starinfo.inp")))
    spec = _attempt(rep, "starspectrum.inp",
                    lambda: read_starspectrum(path_in(directory, "starspectrum.inp")))
    if info is None or spec is None:
        return None
    rstar, mstar = info
    nu_s, fnu = spec
    if not (math.isfinite(rstar) and rstar > 0):
        rep.error(f"starinfo.inp: stellar radius {rstar!r} (must be positive)")
        return None
    rep.info(f"star: R = {rstar / 6.957e10:.4g} R_sun, M = {mstar / M_SUN:.4g} M_sun")
    if not np.all(np.isfinite(fnu)) or np.any(fnu < 0):
        rep.error("starspectrum.inp: the fluxes must be finite and not negative")
        return None
    if nu is not None:
        if nu_s.size != nu.size:
            rep.error(f"starspectrum.inp: {nu_s.size} frequencies, frequency.inp {nu.size} (the "
                      "solver stops)")
            return None
        if nu.size > 1 and np.any(np.abs(nu_s - nu) / (nu_s + nu) > 0.001):
            rep.error("starspectrum.inp: its frequencies differ from frequency.inp by more than "
                      "the solver's 0.001 (the solver stops)")
            return None
    if grid is not None:
        r0 = grid.ri[0] + 0.001 * (grid.ri[1] - grid.ri[0])
        if rstar >= r0 and r0 <= 1000 * rstar:
            rep.error(f"the star (R = {_au(rstar)}) reaches into the first cell (inner wall "
                      f"{_au(grid.ri[0])}): the Monte Carlo run stops (code 28670)")
    return rstar, fnu


def _check_sources(directory, grid, nu, star, params, rep):
    if os.path.exists(path_in(directory, "stellarsource.inp")):
        rep.error("stellarsource.inp is present: every run stops (code 83441)")
    if nu is None:
        return
    try:
        w = frequency_weights(nu, directory)
    except ModelError as e:
        rep.error(str(e))
        return
    total = 0.0
    if star is not None:
        lstar = stellar_luminosity(star[1], star[0], w)
        total += lstar
        rep.info(f"stellar luminosity L_star = {lstar:.5g} erg/s = {lstar / L_SUN:.4g} L_sun")
    ext = path_in(directory, "external_meanint.inp")
    if os.path.exists(ext) and grid is not None:
        def read_ext():
            rd = RecordReader(ext)
            n = rd.int()
            if n != nu.size:
                raise ModelError(f"{n} frequencies, frequency.inp {nu.size} (the solver stops)")
            t = rd.column(n, 2)
            if np.any(np.abs(t[:, 0] - nu) / (t[:, 0] + nu) > 1e-4):
                raise ModelError("its frequencies differ from frequency.inp by more than the "
                                 "solver's 1e-4 (the solver stops)")
            if not np.all(np.isfinite(t[:, 1])) or np.any(t[:, 1] < 0):
                raise ModelError("the mean intensities must be finite and not negative")
            return t[:, 1]
        jext = _attempt(rep, "external_meanint.inp", read_ext)
        if jext is not None:
            lext = external_luminosity(jext, grid.ri[-1], w)
            total += lext
            rep.info(f"external luminosity L_ext = {lext:.5g} erg/s (L_ext/L_* = "
                     f"{lext / (1e-99 + total - lext):.4g})")
    qp = path_in(directory, "qplus.inp")
    if os.path.exists(qp) and grid is not None:
        def read_qp():
            rd = RecordReader(qp)
            nr, nth = rd.ints(2)
            if (nr, nth) != (grid.nr, grid.nth):
                raise ModelError(f"{nr} x {nth} cells, the grid {grid.nr} x {grid.nth} (the "
                                 "solver stops)")
            return rd.column(nr * nth).reshape(nr, nth)
        q = _attempt(rep, "qplus.inp", read_qp)
        if q is not None:
            lq = float(np.sum(q * grid.cell_volumes()))
            total += lq
            rep.info(f"internal heating L_qplus = {lq:.5g} erg/s")
    if star is not None and total <= 0.0:
        rep.error("no source has any luminosity (the solver stops, code 34992)")


def _report_masses(grid, rho, rep):
    true = [dust_mass(grid, rho[s]) for s in range(rho.shape[0])]
    printed = [solver_dust_mass(grid, rho[s]) for s in range(rho.shape[0])]
    if rho.shape[0] > 1:
        for s in range(rho.shape[0]):
            rep.info(f"dust mass of species {s + 1}: {true[s] / M_SUN:.5g} M_sun "
                     f"(kivor prints \"Dust mass in species {s + 1} = "
                     f"{printed[s] / M_SUN_SOLVER:.10g} Msun\")")
    rep.info(f"dust mass: {sum(true) / M_SUN:.5g} M_sun; kivor prints \"Dust mass total = "
             f"{sum(printed) / M_SUN_SOLVER:.10g} Msun\" (its rule counts r dtheta as the height "
             "of a cell, exact for a thin disk and too large by up to pi/2 elsewhere)")


# The radial midplane optical depth at which the exact walk traps packages: the Pascucci et al. (2004) and
# Pinte et al. (2009) disks of tau >= 1e4 ran 5 to 40 times faster with the modified random walk.
MRW_TAU = 1.0e4


def _report_optical_depths(grid, rho, nu, species, rep, params=None):
    kext, lam = kappa_ext_at(nu, species)
    where = f"{LAMBDA_V} micron" if abs(lam - LAMBDA_V) < 1e-9 else \
        f"{lam:.4g} micron (the end of the frequency grid nearest to {LAMBDA_V} micron)"
    alpha = extinction(rho, kext)
    _, through = radial_tau(grid, alpha)
    rep.info(f"optical depths at {where} (extinction, kappa_ext = "
             + ", ".join(f"{k:.4g}" for k in kext) + " cm^2/g):")
    rep.info(f"  radial, inner to outer edge: {through[-1]:.4g} along the row next to the "
             f"midplane (theta = {_deg(grid.theta[-1])}); largest {through.max():.4g} "
             f"(theta = {_deg(grid.theta[int(np.argmax(through))])})")
    vert = vertical_tau(grid, alpha)
    picks = sorted({int(np.argmin(np.abs(np.log(grid.r / (10.0**k * AU)))))
                    for k in range(-3, 6)
                    if grid.ri[0] <= 10.0**k * AU <= grid.ri[-1]} | {0, grid.nr - 1})
    rep.info("  vertical, pole to midplane: " + ", ".join(
        f"{vert[i]:.3g} at {_au(grid.r[i])}" for i in picks)
             + f"; largest {vert.max():.4g} at {_au(grid.r[int(np.argmax(vert))])}")
    tr, tt = cell_tau(grid, alpha)
    cell = np.maximum(tr, tt)
    dusty = rho.sum(axis=0) >= 1e-6 * rho.sum(axis=0).max()
    ir, it = np.unravel_index(int(np.argmax(cell)), cell.shape)
    rep.info(f"  largest cell optical depth {cell[ir, it]:.4g} (the larger of its radial and "
             f"polar width) in cell ir = {ir + 1}, it = {it + 1} (r = {_au(grid.r[ir])}, "
             f"theta = {_deg(grid.theta[it])})")
    if dusty.any():
        masked = np.where(dusty, cell, np.inf)
        jr, jt = np.unravel_index(int(np.argmin(masked)), cell.shape)
        rep.info(f"  smallest cell optical depth {cell[jr, jt]:.4g} among the cells of at least "
                 f"1e-6 of the peak density, in cell ir = {jr + 1}, it = {jt + 1} "
                 f"(r = {_au(grid.r[jr])}, theta = {_deg(grid.theta[jt])})")
    first = tr[0].max()
    if first > 1.0:
        rep.warning(f"the innermost cells are optically thick (radial tau = {first:.3g} across the "
                    "first cell): the grid does not resolve the inner rim, where the star's "
                    "light is absorbed; refine it (kivor-tools radius --refine)")
    if through[-1] >= MRW_TAU and params is not None and params.get("imrw", 0) == 0:
        rep.note(f"the radial optical depth through the midplane is tau = {through[-1]:.3g} at {where} "
                 f"(>= {MRW_TAU:g}): there the exact walk traps the photon packages in the thick cells for "
                 "very many steps; set imrw = 1 in kivor.inp (the modified random walk; disks of "
                 "tau >= 1e4 ran 5-40 times faster with it): kivor-tools params imrw=1")

