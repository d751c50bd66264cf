"""Dust opacities: tables of cross sections or efficiencies, optical constants with Mie
theory, interpolation onto the model frequency grid, and the files dustopac.inp and
dustopac_<index>.inp.

Opacities are per gram of dust (cm^2/g).  The solver's Monte Carlo transport accepts
only temperature-independent opacities, so every species is written as input style -1
with a plain opacity file (no temperature range).  A species may hold several grain sizes
where the build allows it (capacity DUST_SIZE_MAX): the opacity of size bin i is then
given per gram of the whole species (the bin's mass fraction times its own opacity), so
that the bins add up to the opacity of the distribution, as the solver adds them, and each
bin gets a temperature of its own.

After its values every opacity file written here records the frequency grid it was made
for: lines beginning with FREQ_RECORD, which the solver never reads (it stops reading at
the last value), so that `kivor-tools check` can tell when frequency.inp was rewritten
after the opacities were made.

Phase functions.  With Mie theory the tools also give the asymmetry parameter g(nu) and the
scattering matrix of the grains averaged over their sizes, written per species as
dustphase_<index>.inp beside its opacity file (see write_dustphase_file for the layout and the
convention of the matrix).
"""

import math
import os
import warnings
from dataclasses import dataclass
from typing import Optional

import numpy as np

from . import ModelError
from .build import resolve
from .constants import MICRON
from .fortio import RecordReader, fmt_double, parse_double, read_text, split_tokens, write_lines
from .grids import wavelengths_from_frequencies
from .mie import MIE_X_MAX, mie_cross_sections, mie_matrix


class Opacity:
    """Absorption and scattering opacity (cm^2/g) on a wavelength grid (micron).

    kappa_abs and kappa_sca have the shape (nlam,) for one grain size, or (nlam, nsize)
    for size bins, each per gram of the whole species; mass_fraction (nsize) then gives
    the bins' shares of the species' mass.
    """

    def __init__(self, lam_micron, kappa_abs, kappa_sca, mass_fraction=None):
        self.lam = np.asarray(lam_micron, dtype=float)
        self.kappa_abs = np.asarray(kappa_abs, dtype=float)
        self.kappa_sca = np.asarray(kappa_sca, dtype=float)
        self.mass_fraction = None if mass_fraction is None else np.asarray(mass_fraction)
        if not (self.kappa_abs.shape == self.kappa_sca.shape
                and self.kappa_abs.shape[:1] == self.lam.shape and self.lam.ndim == 1
                and self.kappa_abs.ndim in (1, 2)):
            raise ModelError("opacity table columns differ in length")

    @property
    def nsize(self):
        return 1 if self.kappa_abs.ndim == 1 else self.kappa_abs.shape[1]

    def on_frequencies(self, nu, extrapolate="error"):
        """Opacity interpolated (log-log in wavelength) onto frequencies nu (Hz).

        Outside the table: "error" raises, "constant" holds the end values, "powerlaw"
        continues the log-log slope of the end intervals.  On the table's own wavelengths (to
        1e-12) the table's values are returned as they are.
        """
        lam_t = wavelengths_from_frequencies(nu)
        phase = {k: getattr(self, k) for k in ("g", "phase_angles", "phase_z") if hasattr(self, k)}
        if phase and not (lam_t.shape == self.lam.shape and np.allclose(lam_t, self.lam, rtol=1e-12, atol=0)):
            raise ModelError("the phase function of these grains was computed on other wavelengths than "
                             "those of the frequency grid: compute it on the model's frequencies")
        if lam_t.shape == self.lam.shape and np.all(np.abs(lam_t - self.lam) <= 1e-12 * self.lam):
            out = Opacity(lam_t, self.kappa_abs.copy(), self.kappa_sca.copy(), self.mass_fraction)
            for k, v in phase.items():
                setattr(out, k, v)
            return out

        def interp(k):
            if k.ndim == 1:
                return loglog_interp(lam_t, self.lam, k, extrapolate)
            return np.stack([loglog_interp(lam_t, self.lam, c, extrapolate) for c in k.T], 1)
        out = Opacity(lam_t, interp(self.kappa_abs), interp(self.kappa_sca), self.mass_fraction)
        for k, v in phase.items():
            setattr(out, k, v)
        return out


def loglog_interp(x, xp, fp, extrapolate="error", what="opacity table"):
    """Interpolate f(x) linearly in (log x, log f); zeros in fp stay zero in between."""
    if extrapolate not in ("error", "constant", "powerlaw"):
        raise ModelError(f"unknown extrapolation {extrapolate!r} (error, constant, powerlaw)")
    x = np.asarray(x, dtype=float)
    order = np.argsort(xp)
    xp = np.asarray(xp, dtype=float)[order]
    fp = np.asarray(fp, dtype=float)[order]
    if np.any(fp < 0.0) or not np.all(np.isfinite(fp)):
        raise ModelError(f"the {what} holds negative or non-finite values")
    lo, hi = xp[0], xp[-1]
    outside = (x < lo * (1 - 1e-12)) | (x > hi * (1 + 1e-12))
    if np.any(outside) and extrapolate == "error":
        bad = x[outside]
        raise ModelError(f"wavelengths {bad.min():.4g}..{bad.max():.4g} micron lie outside "
                         f"the {what} ({lo:.4g}..{hi:.4g} micron); choose an "
                         "extrapolation (--extrapolate constant or powerlaw)")
    tiny = 1e-300
    lx, lxp, lfp = np.log(x), np.log(xp), np.log(np.maximum(fp, tiny))
    out = np.interp(lx, lxp, lfp)
    if extrapolate == "powerlaw" and xp.size >= 2:
        s_lo = (lfp[1] - lfp[0]) / (lxp[1] - lxp[0])
        s_hi = (lfp[-1] - lfp[-2]) / (lxp[-1] - lxp[-2])
        out = np.where(lx < lxp[0], lfp[0] + s_lo * (lx - lxp[0]), out)
        out = np.where(lx > lxp[-1], lfp[-1] + s_hi * (lx - lxp[-1]), out)
    with np.errstate(over="ignore"):
        res = np.exp(out)
    return np.where(res <= 1e-299, 0.0, res)


# ---------------------------------------------------------------- tables and constants
def read_table(path):
    """Numeric rows of a text table; '#', '!', ';' and non-numeric lines are skipped."""
    rows = []
    for line in read_text(path).split("\n"):
        toks = split_tokens(line)
        if not toks or toks[0][0] in "#!;":
            continue
        try:
            rows.append([parse_double(t) for t in toks])
        except ValueError:
            continue
    return rows


def opacity_from_cross_sections(lam_micron, c_abs, c_sca, grain_mass, unit="cm2"):
    """Opacity from cross sections per grain; unit "cm2" or "m2"; grain_mass in g."""
    f = {"cm2": 1.0, "m2": 1.0e4}[unit]
    if not grain_mass > 0.0:
        raise ModelError("grain mass must be positive")
    return Opacity(lam_micron, np.asarray(c_abs) * f / grain_mass,
                   np.asarray(c_sca) * f / grain_mass)


def grain_mass(a_micron, rho_grain):
    """Mass (g) of a sphere of radius a (micron) and material density rho_grain (g/cm^3)."""
    return 4.0 / 3.0 * math.pi * (a_micron * MICRON) ** 3 * rho_grain


def opacity_from_efficiencies(lam_micron, q_abs, q_sca, a_micron, rho_grain):
    """Opacity of spheres of radius a from efficiencies: kappa = Q pi a^2 / m_grain."""
    geo = math.pi * (a_micron * MICRON) ** 2
    return opacity_from_cross_sections(lam_micron, np.asarray(q_abs) * geo,
                                       np.asarray(q_sca) * geo, grain_mass(a_micron, rho_grain))


def read_cross_section_table(path, columns="lam,csca,cext", unit="m2"):
    """Read a table of cross sections per grain.

    columns names the first columns: lam (micron), and two of cabs, csca, cext.
    Returns (lam, c_abs, c_sca) in the table's unit.
    """
    names = [c.strip() for c in columns.split(",")]
    rows = [r for r in read_table(path) if len(r) >= len(names)]
    if not rows:
        raise ModelError(f"{path}: no rows with {len(names)} columns")
    t = np.array([r[: len(names)] for r in rows])
    col = {n: t[:, i] for i, n in enumerate(names)}
    if "lam" not in col:
        raise ModelError("the table needs a 'lam' column")
    if "cabs" in col and "csca" in col:
        c_abs, c_sca = col["cabs"], col["csca"]
    elif "cext" in col and "csca" in col:
        c_abs, c_sca = col["cext"] - col["csca"], col["csca"]
    elif "cext" in col and "cabs" in col:
        c_abs, c_sca = col["cabs"], col["cext"] - col["cabs"]
    else:
        raise ModelError("the table needs two of the columns cabs, csca, cext")
    return col["lam"], c_abs, c_sca


def read_optical_constants(path):
    """Optical constants: rows 'lambda[micron] n k'.

    Understands files with '#' comments or free header text (as in the DUSTY .nk
    files), and the .lnk form whose first numeric line is 'N rho' (rho returned).
    Returns (lam, n, k, rho or None), sorted by wavelength.
    """
    rows = read_table(path)
    rho = None
    if rows and len(rows[0]) == 2:
        rho = rows[0][1]
        rows = rows[1:]
    rows = [r[:3] for r in rows if len(r) >= 3]
    if not rows:
        raise ModelError(f"{path}: no 'lambda n k' rows found")
    t = np.array(rows)
    t = t[np.argsort(t[:, 0])]
    if not np.all(np.isfinite(t)) or np.any(t[:, 0] <= 0) or np.any(t[:, 1] <= 0) \
            or np.any(t[:, 2] < 0):
        raise ModelError(f"{path}: optical constants need wavelength > 0, n > 0, k >= 0")
    if np.any(np.diff(t[:, 0]) <= 0):
        raise ModelError(f"{path}: a wavelength is listed twice")
    return t[:, 0], t[:, 1], t[:, 2], rho


def interpolate_nk(lam, lam_t, n_t, k_t, extrapolate="error"):
    """n and k at wavelengths lam, interpolated log-log in wavelength.

    Outside the table as for opacities: "error" raises, "constant" holds the end values,
    "powerlaw" continues the log-log slope of the end intervals (for k of a dielectric in
    the far infrared close to k ~ 1/lambda, with n nearly constant)."""
    lam = np.asarray(lam, dtype=float)
    n = loglog_interp(lam, lam_t, n_t, extrapolate, "optical constants")
    k = loglog_interp(lam, lam_t, k_t, extrapolate, "optical constants")
    return n, k


# A size distribution is sampled until every opacity is converged to SIZE_TOLERANCE: from
# SIZES_FIRST radii per bin the sampling is doubled (every radius kept, one added between each two)
# at the frequencies whose opacities still change by more than that, up to SIZES_MAX radii per bin.
SIZE_TOLERANCE = 0.01
SIZES_FIRST = 40
SIZES_MAX = 10000


class OpacityWarning(UserWarning):
    """An opacity that is less accurate than it should be (a size distribution sampled too coarsely)."""


# The scattering angles of a phase-function table rise from exactly 0 to exactly 180 degrees in
# steps of eps (theta + theta0), at most PHASE_STEP_MAX, where theta0 = 1/x rad is the width of the
# forward peak of the largest grains (size parameter x): even steps of eps theta0 across the peak,
# a geometric grid (ratio 1 + eps) beyond it, where the diffraction rings lie, and steps of 1 degree
# where that grid would be coarser.  eps is the smallest that the capacity allows (at most
# DUST_PHASE_ANGLES_MAX angles) and not below PHASE_EPS_MIN.
PHASE_STEP_MAX = 1.0
PHASE_EPS_MIN = 0.01
PHASE_ANGLES_DEFAULT = 400      # the capacity DUST_PHASE_ANGLES_MAX of the reference build
PHASE_KINDS = ("none", "hg", "matrix")
# How closely the table's integrals (Z11 linear in cos(theta)) must give kappa_sca and the Mie g.
PHASE_TABLE_TOLERANCE = 1e-3


def _angle_steps(theta0, eps):
    t = [0.0]
    while True:
        step = eps * (t[-1] + theta0)
        if step >= PHASE_STEP_MAX:              # even steps of at most PHASE_STEP_MAX to 180 exactly
            rest = np.linspace(t[-1], 180.0, int(math.ceil((180.0 - t[-1]) / PHASE_STEP_MAX)) + 1)
            return np.concatenate([t[:-1], rest])
        if t[-1] + step >= 180.0:
            return np.array(t + [180.0])
        t.append(t[-1] + step)


def phase_angle_grid(x_max, nang_max=PHASE_ANGLES_DEFAULT):
    """Scattering angles [deg] for grains up to the size parameter x_max, at most nang_max of them.

    kivor takes Z11 linear in cos(theta) between the angles; the grid resolves the forward peak
    of width ~1/x_max rad and the diffraction rings beyond it with the finest steps the capacity
    allows (see PHASE_STEP_MAX): with 400 angles the table's g equals the Mie g to 1e-4 and Z11
    integrates to kappa_sca within 3e-4 for single spheres up to x = 600 and for size
    distributions (within 1.5e-3 for single spheres of x ~ 6000, whose rings it cannot resolve)."""
    theta0 = math.degrees(1.0 / x_max)
    fewest = _angle_steps(theta0, 1e30).size         # 1-degree steps throughout
    if fewest > nang_max:
        raise ModelError(f"a scattering-matrix table needs at least {fewest} angles (1-degree steps), the "
                         f"build holds DUST_PHASE_ANGLES_MAX = {nang_max}: rebuild kivor with "
                         "cmake -DDUST_PHASE_ANGLES_MAX=400 (README, Capacities)")
    lo, hi = PHASE_EPS_MIN, 1.0
    if _angle_steps(theta0, lo).size <= nang_max:
        return _angle_steps(theta0, lo)
    while _angle_steps(theta0, hi).size > nang_max:
        hi *= 2.0
    for _ in range(30):                               # the smallest eps whose grid fits
        mid = math.sqrt(lo * hi)
        if _angle_steps(theta0, mid).size > nang_max:
            lo = mid
        else:
            hi = mid
    return _angle_steps(theta0, hi)


def phase_cosines(angles_deg):
    """cos(theta) of the grid, the end points exactly 1 and -1 (as kivor takes them)."""
    mu = np.cos(np.radians(np.asarray(angles_deg, dtype=float)))
    mu[0], mu[-1] = 1.0, -1.0
    return mu


def phase_table_integrals(angles_deg, z11):
    """(2 pi int Z11 dmu, g) of a table with Z11 linear in cos(theta) between its angles, the
    integrals kivor makes of it; z11 (..., nang)."""
    mu = phase_cosines(angles_deg)
    z = np.asarray(z11, dtype=float)
    mu1, mu2, z1, z2 = mu[:-1], mu[1:], z[..., :-1], z[..., 1:]
    h = mu1 - mu2
    tot = np.sum(0.5 * h * (z1 + z2), -1)
    mom = np.sum(h * (z1 * (2.0 * mu1 + mu2) + z2 * (mu1 + 2.0 * mu2)) / 6.0, -1)
    with np.errstate(divide="ignore", invalid="ignore"):
        return 2.0 * math.pi * tot, np.where(tot > 0.0, mom / tot, 0.0)


def _six(z4):
    """Z11 Z12 Z22 Z33 Z34 Z44 from the independent elements Z11 Z12 Z33 Z34 of spheres."""
    return np.stack([z4[..., 0], z4[..., 1], z4[..., 0], z4[..., 2], z4[..., 3], z4[..., 2]], -1)


def mie_opacity(lam_micron, n, k, rho_grain, a_micron=None, amin=None, amax=None,
                q=3.5, nsizes=None, nbins=1, tol=SIZE_TOLERANCE, max_sizes=SIZES_MAX,
                phase="none", nang_max=PHASE_ANGLES_DEFAULT, phase_angles=None):
    """Opacity (cm^2/g) of spheres by Mie theory at wavelengths lam (micron).

    One size a_micron, or a power-law size distribution dN/da ~ a^-q from amin to amax
    (micron): kappa = int C n(a) da / int m n(a) da.  With nbins > 1 the distribution is
    split into nbins bins of equal width in log a, each written as one grain size of the
    species: column i holds int_bin C n da / int_all m n da, the bin's opacity per gram of
    the whole species, so the columns add up to the distribution's opacity (and
    mass_fraction gives each bin's share of the mass).  Each bin (the whole distribution
    when nbins = 1) is sampled by radii log-spaced over it, integrated with the trapezoidal
    rule in ln a (the mass with the same radii).  n, k are the refractive index (m = n + i k)
    at lam.

    The number of radii: with nsizes None it is chosen per frequency, so that every opacity
    (kappa_abs and kappa_sca of every bin) is converged to tol: the sampling is doubled until
    the last doubling changed each of them by at most tol/2, and the finer result is kept (the
    factor 2 because before the trapezoidal rule's error falls as the square of the spacing a
    doubling's change can underestimate the error; against a sampling converged to 1e-4 the
    results stay within tol/2 for distributions up to 1 mm).  Grains larger than the wavelength need many radii, because
    their cross sections oscillate with size (Mie resonances): 40 radii put the 1.3 mm opacity
    of grains up to 1 mm 10-25 % low, zig-zagging between neighbouring frequencies.  Above
    max_sizes radii per bin the sampling stops with an OpacityWarning that gives the
    convergence reached.  An explicit nsizes is used as given, and warned about when doubling
    it would change an opacity by more than tol.  The result's `sizes` (per frequency) holds
    the radii per bin used and `size_change` the relative change of the last doubling (for an
    explicit nsizes: of the doubling tried).

    The phase function of the species (all its sizes together): phase "hg" gives `g` (nlam),
    the asymmetry parameter <cos theta> of the scattered light; "matrix" also gives
    `phase_angles` [deg] (phase_angles, or phase_angle_grid of the largest size parameter
    with at most nang_max angles) and `phase_z` (nlam, nang, 6): Z11 Z12 Z22 Z33 Z34 Z44 in
    cm^2 g^-1 sr^-1, the Mueller matrix S_ij / k^2 of mie_matrix (Bohren & Huffman's
    convention) averaged like the opacities, per gram of the species, so that the integral of
    Z11 over the sphere of directions is kappa_sca and Z11 / kappa_sca is the normalised phase
    function.  With a phase function its convergence is part of the size sampling's: g within
    tol (relative, or absolute tol/10 where |g| < 0.1) and Z11 at 0, 90 and 180 degrees within
    tol, with the same doubling rule.  phase "none" (the default) gives neither.
    """
    if phase not in PHASE_KINDS:
        raise ModelError(f"unknown phase function {phase!r} (none, hg, matrix)")
    lam = np.asarray(lam_micron, dtype=float)
    m = np.asarray(n, dtype=float) + 1j * np.asarray(k, dtype=float)
    if not (np.isfinite(rho_grain) and rho_grain > 0.0):
        raise ModelError("the material density must be positive")
    largest = a_micron if a_micron is not None else amax
    mu = None
    if phase == "matrix":
        if phase_angles is None and largest is not None and np.isfinite(largest) and largest > 0:
            phase_angles = phase_angle_grid(2.0 * math.pi * largest / float(np.min(lam)), nang_max)
        if phase_angles is not None:
            phase_angles = np.asarray(phase_angles, dtype=float)
            if not (phase_angles.ndim == 1 and phase_angles.size >= 2 and phase_angles[0] == 0.0
                    and phase_angles[-1] == 180.0 and np.all(np.diff(phase_angles) > 0.0)):
                raise ModelError("the scattering angles must rise strictly from exactly 0 to exactly 180 degrees")
            if phase_angles.size > nang_max:
                raise ModelError(f"{phase_angles.size} scattering angles exceed DUST_PHASE_ANGLES_MAX = {nang_max}")
            mu = phase_cosines(phase_angles)
    if a_micron is not None:
        _check_size_parameter(a_micron, lam)
        mg = grain_mass(a_micron, rho_grain)
        if phase == "none":
            _, c_sca, c_abs, _ = mie_cross_sections(a_micron * MICRON, lam * MICRON, m)
            return Opacity(lam, c_abs / mg, c_sca / mg)
        # the opacities as without a phase function, to the last digit
        _, c_sca, c_abs, g = mie_cross_sections(a_micron * MICRON, lam * MICRON, m)
        op = Opacity(lam, c_abs / mg, c_sca / mg)
        op.g = g
        if mu is not None:
            s = mie_matrix(2.0 * math.pi * a_micron / lam, m, mu)[4]
            wavenumber = 2.0 * math.pi / (lam * MICRON)
            op.phase_angles = phase_angles
            op.phase_z = _six(s / (wavenumber[:, None, None] ** 2 * mg))
        return op
    if amin is None or amax is None or not (0.0 < amin < amax < math.inf):
        raise ModelError("give either a grain radius or 0 < amin < amax")
    if nsizes is not None and nsizes < 2:
        raise ModelError("a size distribution needs at least 2 sizes")
    if nbins < 1:
        raise ModelError("a size distribution needs at least 1 bin")
    if not math.isfinite(q):
        raise ModelError("the size distribution exponent q must be finite")
    if not (0.0 < tol < 1.0) or max_sizes < 3:
        raise ModelError("the size sampling needs 0 < tol < 1 and max_sizes >= 3")
    _check_size_parameter(amax, lam)
    sampling = _SizeSampling(lam, m, np.geomspace(amin, amax, nbins + 1), q, rho_grain,
                             nsizes or SIZES_FIRST, mu)
    probe = None if mu is None else [0, int(np.argmin(np.abs(phase_angles - 90.0))), mu.size - 1]
    with_phase = phase != "none"

    def change_of(old, new):
        c = _relative_change(old[0], old[1], new[0], new[1])
        if with_phase:
            c = np.maximum(c, _phase_change(old[3], new[3], old[4], new[4], probe, tol))
        return c

    cur = list(sampling.opacities())           # ka, ks, mass, g, z
    sizes = np.full(lam.size, sampling.n)
    change = np.full(lam.size, np.nan)
    if nsizes is not None:
        sampling.double(np.ones(lam.size, dtype=bool))
        change = change_of(cur, sampling.opacities())
        if change.max() > tol:
            warnings.warn(_coarse_sampling(f"with {nsizes} radii per bin (--nsizes) the opacities",
                                           change, lam, 2 * nsizes - 1, tol)
                          + "; leave out --nsizes to let the tools choose the number, or give more",
                          OpacityWarning)
    else:
        active = np.ones(lam.size, dtype=bool)
        while active.any() and 2 * sampling.n - 1 <= max_sizes:
            sampling.double(active)
            new = sampling.opacities()
            idx = np.flatnonzero(active)
            change[idx] = change_of([c if c is None else c[idx] for c in cur], new)
            for c, v in zip(cur, new):
                if c is not None:
                    c[idx] = v
            sizes[idx] = sampling.n
            done = change[idx] <= 0.5 * tol
            active[idx[done]] = False
            sampling.keep(~done)
        if active.any():
            j = int(np.argmax(np.where(active, change, 0.0)))
            warnings.warn(f"at the cap of {sampling.n} radii per bin the opacities are not shown to be "
                          f"converged to {100 * tol:g} %: at {lam[j]:.4g} micron an opacity still changed by "
                          f"{100 * change[j]:.3g} % when the radii were last doubled; narrow the size range, "
                          "or split it into bins (--bins)", OpacityWarning)
    ka, ks, mass, g, z = cur
    if nbins == 1:
        op = Opacity(lam, ka[:, 0], ks[:, 0])
    else:
        # the bins' mass shares (the same at every frequency to the quadrature's accuracy)
        op = Opacity(lam, ka, ks, mass[np.argmax(sizes)] / mass[np.argmax(sizes)].sum())
    op.sizes = sizes
    op.size_change = change
    if with_phase:
        op.g = g
    if mu is not None:
        op.phase_angles = phase_angles
        op.phase_z = _six(z)
    return op


def _relative_change(ka, ks, ka2, ks2):
    """Largest relative change per frequency over kappa_abs and kappa_sca of every bin."""
    def rel(old, new):
        with np.errstate(divide="ignore", invalid="ignore"):
            r = np.abs(new - old) / np.abs(new)
        return np.where(new == old, 0.0, r)
    return np.maximum(rel(ka, ka2).max(axis=1), rel(ks, ks2).max(axis=1))


def _phase_change(g, g2, z, z2, probe, tol):
    """Relative change per frequency of the phase function: of g against max(|g|, 0.1) (so an
    absolute change, ten times the relative one, where |g| < 0.1), and of Z11 at the probe angles."""
    c = np.abs(g2 - g) / np.maximum(np.abs(g2), 0.1)
    if probe is not None:
        old, new = z[:, probe, 0], z2[:, probe, 0]
        with np.errstate(divide="ignore", invalid="ignore"):
            r = np.where(new == old, 0.0, np.abs(new - old) / np.abs(new))
        c = np.maximum(c, r.max(axis=1))
    return c


def _coarse_sampling(what, change, lam, finer, tol):
    j = int(np.argmax(change))
    return (f"{what} are converged to only {100 * change[j]:.3g} % (not {100 * tol:g} %): at "
            f"{lam[j]:.4g} micron an opacity changes by that much with {finer} radii")


# Pairs of (radius, wavelength) per call of the Mie matrix: its table of angles stays below ~50 MB.
_MATRIX_PAIRS = 1 << 21


class _SizeSampling:
    """Cross sections of a size distribution's bins on radii log-spaced over each bin, at the
    wavelengths still being refined; the sampling doubles in place (the radii already computed
    are kept).  With the cosines mu of scattering angles it also sums the Mueller matrix over
    the radii: per bin the trapezoidal sum in ln a without its spacing (the end radii halved), to
    which a doubling adds the new radii, so that the matrix of each radius need not be kept."""

    def __init__(self, lam, m, edges, q, rho_grain, n, mu=None):
        self.lam, self.m, self.q, self.rho = lam, m, q, rho_grain
        self.edges = edges
        self.mu = mu
        self.cols = np.arange(lam.size)             # the wavelengths still sampled
        self.n = n
        self.c_abs, self.c_sca, self.c_g, self.zsum = [], [], [], []
        for lo, hi in zip(edges[:-1], edges[1:]):
            ca, cs, cg, zs = self._cross_sections(np.geomspace(lo, hi, n), True)
            self.c_abs.append(ca)
            self.c_sca.append(cs)
            self.c_g.append(cg)
            self.zsum.append(zs)

    def _cross_sections(self, a, ends):
        """C_abs, C_sca, C_sca g (radii, wavelengths) and the matrix sum over the radii
        (wavelengths, angles, 4) of a^(1-q) S_ij / k^2 (None without angles); ends: the
        first and last radius count half."""
        lam, m = self.lam[self.cols], self.m[self.cols]
        # the cross sections as without the matrix, to the last digit (the chunks of the Mie
        # routine, which set the last digits, depend on the pairs summed together)
        _, c_sca, c_abs, g = mie_cross_sections(a[:, None] * MICRON, lam[None, :] * MICRON, m[None, :])
        if self.mu is None:
            return c_abs, c_sca, c_sca * g, None
        na, nc = a.size, lam.size
        zsum = np.zeros((nc, self.mu.size, 4))
        w = a ** (1.0 - self.q)
        if ends:
            w = w.copy()
            w[[0, -1]] *= 0.5
        block = max(1, _MATRIX_PAIRS // (4 * self.mu.size))
        for start in range(0, na * nc, block):
            p = np.arange(start, min(start + block, na * nc))
            ic, ia = p // na, p % na                 # wavelengths outer, radii inner
            s = mie_matrix(2.0 * math.pi * a[ia] / lam[ic], m[ic], self.mu)[4]
            wavenumber = 2.0 * math.pi / (lam[ic] * MICRON)
            s *= (w[ia] / wavenumber ** 2)[:, None, None]
            first = np.flatnonzero(np.r_[True, np.diff(ic) != 0])
            zsum[ic[first]] += np.add.reduceat(s, first, axis=0)
        return c_abs, c_sca, c_sca * g, zsum

    def double(self, active):
        """One radius more between each two, at the wavelengths `active` (of all) only."""
        self.keep(active[self.cols])
        n2 = 2 * self.n - 1
        for b, (lo, hi) in enumerate(zip(self.edges[:-1], self.edges[1:])):
            ca, cs, cg, zs = self._cross_sections(np.geomspace(lo, hi, n2)[1::2], False)
            for store, new in ((self.c_abs, ca), (self.c_sca, cs), (self.c_g, cg)):
                both = np.empty((n2, self.cols.size))
                both[0::2] = store[b]
                both[1::2] = new
                store[b] = both
            if zs is not None:
                self.zsum[b] = self.zsum[b] + zs
        self.n = n2

    def keep(self, which):
        """Go on with the wavelengths `which` (of those still sampled) only."""
        self.cols = self.cols[which]
        self.c_abs = [c[:, which] for c in self.c_abs]
        self.c_sca = [c[:, which] for c in self.c_sca]
        self.c_g = [c[:, which] for c in self.c_g]
        self.zsum = [None if z is None else z[which] for z in self.zsum]

    def opacities(self):
        """kappa_abs, kappa_sca (nwavelengths still sampled, nbins) per gram of the whole
        distribution, the bins' masses (nwavelengths, nbins), g of the whole distribution
        (nwavelengths) and its matrix Z11 Z12 Z33 Z34 per gram (nwavelengths, angles, 4; None
        without angles), all on the present radii."""
        ka, ks, kg, mass = [], [], [], []
        z = None if self.mu is None else np.zeros((self.cols.size, self.mu.size, 4))
        for b, (lo, hi) in enumerate(zip(self.edges[:-1], self.edges[1:])):
            a = np.geomspace(lo, hi, self.n)
            la = np.log(a)
            w = np.zeros(self.n)
            w[:-1] += 0.5 * np.diff(la)
            w[1:] += 0.5 * np.diff(la)
            w *= a ** (1.0 - self.q)        # dN = a^(1-q) d ln a
            ka.append((w[:, None] * self.c_abs[b]).sum(0))
            ks.append((w[:, None] * self.c_sca[b]).sum(0))
            kg.append((w[:, None] * self.c_g[b]).sum(0))
            mass.append(np.sum(w * grain_mass(a, self.rho)))
            if z is not None:
                z += self.zsum[b] * (math.log(hi / lo) / (self.n - 1))
        total = sum(mass)
        shape = (self.cols.size, len(mass))
        ks_all = np.sum(ks, 0)
        with np.errstate(divide="ignore", invalid="ignore"):
            g = np.where(ks_all > 0.0, np.sum(kg, 0) / ks_all, 0.0)
        return (np.stack(ka, 1) / total, np.stack(ks, 1) / total,
                np.broadcast_to(np.array(mass), shape).copy(), g, None if z is None else z / total)


def size_bin_mass_fractions(amin, amax, q, nbins):
    """The mass fraction of each of nbins log-equal bins of dN/da ~ a^-q (analytic:
    int a^3 a^-q da over the bin, over the same integral from amin to amax)."""
    edges = np.geomspace(amin, amax, nbins + 1)
    if abs(q - 4.0) < 1e-12:
        m = np.diff(np.log(edges))
    else:
        m = np.diff(edges ** (4.0 - q))
    return m / m.sum()


def _check_size_parameter(a_micron, lam):
    """Refuse grains whose size parameter 2 pi a / lambda exceeds what the Mie series can
    sum in bounded time and memory."""
    if not (np.isfinite(a_micron) and a_micron > 0.0):
        raise ModelError(f"grain radius {a_micron!r} micron: must be positive")
    lam_min = float(np.min(lam))
    x = 2.0 * math.pi * a_micron / lam_min
    if x > MIE_X_MAX:
        raise ModelError(f"grain radius {a_micron:g} micron at {lam_min:.4g} micron is a Mie size "
                         f"parameter of {x:.3g}; the Mie routine sums series up to "
                         f"{MIE_X_MAX:.0e} (radii up to {MIE_X_MAX * lam_min / (2 * math.pi):.4g} "
                         "micron at this wavelength)")


# ------------------------------------------------------------------------------ files
# The first line of the record of the frequency grid after an opacity file's values.
FREQ_RECORD = "# frequency grid of this table [Hz]:"


def check_opacity(kappa_abs, kappa_sca, nfreq, name="dustopac file", build=None):
    """The tables as arrays (nfreq, nsize), checked as the solver checks them."""
    ka = np.asarray(kappa_abs, dtype=float)
    ks = np.asarray(kappa_sca, dtype=float)
    if ka.ndim == 1:
        ka = ka[:, None]
    if ks.ndim == 1:
        ks = ks[:, None]
    if ka.shape[0] != nfreq or ks.shape != ka.shape:
        raise ModelError(f"{name}: opacity has {ka.shape[0]} frequencies, the model "
                         f"frequency grid has {nfreq}")
    build = resolve(build)
    if ka.shape[1] > build.DUST_SIZE_MAX:
        raise ModelError(f"{name}: " + build.exceeded("DUST_SIZE_MAX", ka.shape[1],
                                                      "grain sizes"))
    if not (np.all(np.isfinite(ka)) and np.all(np.isfinite(ks))):
        raise ModelError(f"{name}: opacities must be finite")
    if np.any(ka <= 0.0):
        raise ModelError(f"{name}: absorption opacities must be positive (the solver "
                         "stops on a zero or negative one)")
    if np.any(ks < 0.0):
        raise ModelError(f"{name}: scattering opacities must not be negative")
    return ka, ks


def write_dustopac_file(path, kappa_abs, kappa_sca, nu=None, build=None):
    """Write one plain opacity file: 'nfreq nsize', the absorption values (frequency
    outer, size inner), the scattering values likewise, and, when the frequency grid nu
    (Hz) is given, its record after the values (see FREQ_RECORD)."""
    nfreq = len(kappa_abs) if nu is None else len(nu)
    ka, ks = check_opacity(kappa_abs, kappa_sca, nfreq, os.path.basename(str(path)), build)
    lines = [f"{nfreq} {ka.shape[1]}"] + [fmt_double(v) for v in ka.ravel()] + \
        [fmt_double(v) for v in ks.ravel()]
    if nu is not None:
        lines.append(f"{FREQ_RECORD} {nfreq} points, those of frequency.inp when the table "
                     "was made (kivor reads no further than the values)")
        lines += [f"# {fmt_double(v)}" for v in nu]
    write_lines(path, lines)


# The documentation written after the values of a phase-function file (kivor reads no further).
_MATRIX_NOTES = (
    "# The scattering matrix of Mie spheres averaged over their sizes, per gram of dust [cm^2 g^-1 sr^-1],",
    "# so that 2 pi int Z11 sin(theta) dtheta = kappa_scat of the opacity file dustopac_{index}.inp.",
    "# Convention of Bohren & Huffman (1983, eq. 4.77): Stokes vectors (I, Q, U, V) with Q referred to the",
    "# scattering plane, amplitude functions S1 (field perpendicular to that plane) and S2 (parallel), k = 2 pi/lambda,",
    "# per grain Z11 = (|S2|^2 + |S1|^2)/(2 k^2), Z12 = (|S2|^2 - |S1|^2)/(2 k^2), Z33 = Re(S2 S1*)/k^2,",
    "# Z34 = Im(S2 S1*)/k^2, Z22 = Z11, Z44 = Z33 (spheres). Unpolarised light scattered through theta is",
    "# linearly polarised by -Z12/Z11 (positive: perpendicular to the scattering plane).",
    "# Columns: Z11 Z12 Z22 Z33 Z34 Z44, frequency outer (as in frequency.inp), angle inner.",
)
_HG_NOTES = (
    "# The asymmetry parameter g = <cos theta> of Mie spheres averaged over their sizes (weighted by",
    "# their scattering cross sections), for a Henyey-Greenstein phase function; per frequency of frequency.inp.",
)


def write_dustphase_file(path, nu, g=None, angles=None, z=None, build=None, index=None):
    """Write one phase-function file as kivor reads it (dustphase_<index>.inp).

    Form 2 (z given): the form, the number of frequencies, the number of angles, the angles
    [deg] (rising strictly from exactly 0 to exactly 180, at most DUST_PHASE_ANGLES_MAX), then per
    frequency (outer) and angle (inner) a line Z11 Z12 Z22 Z33 Z34 Z44 (z of shape (nfreq, nang,
    6), Z11 >= 0).  Form 1 (g only): the form, the number of frequencies, one g per line (-1 < g
    < 1).  After the values: notes on the units and the convention of the matrix, and the
    record of the frequency grid nu (Hz) as in an opacity file (see FREQ_RECORD)."""
    nu = np.asarray(nu, dtype=float)
    name = os.path.basename(str(path))
    nfreq = nu.size
    if z is None:
        g = np.asarray(g, dtype=float)
        if g.shape != (nfreq,):
            raise ModelError(f"{name}: g has {g.size} values, the frequency grid {nfreq}")
        if not np.all(np.abs(g) < 1.0):
            raise ModelError(f"{name}: g must lie between -1 and 1")
        lines = ["1               form: the asymmetry parameter g per frequency (Henyey-Greenstein)",
                 f"{nfreq}               frequencies"] + [fmt_double(v) for v in g] + list(_HG_NOTES)
    else:
        angles = np.asarray(angles, dtype=float)
        z = np.asarray(z, dtype=float)
        cap = getattr(resolve(build), "DUST_PHASE_ANGLES_MAX", PHASE_ANGLES_DEFAULT)
        if not (angles.ndim == 1 and angles.size >= 2 and angles[0] == 0.0 and angles[-1] == 180.0
                and np.all(np.diff(angles) > 0.0)):
            raise ModelError(f"{name}: the scattering angles must rise strictly from exactly 0 to exactly 180 degrees")
        if angles.size > cap:
            raise ModelError(f"{name}: " + resolve(build).exceeded("DUST_PHASE_ANGLES_MAX", angles.size,
                                                                   "scattering angles"))
        if z.shape != (nfreq, angles.size, 6):
            raise ModelError(f"{name}: the matrix has the shape {z.shape}, not ({nfreq}, {angles.size}, 6)")
        if not np.all(np.isfinite(z)) or np.any(z[..., 0] < 0.0):
            raise ModelError(f"{name}: the matrix must be finite, Z11 not negative")
        lines = ["2               form: the scattering matrix",
                 f"{nfreq}               frequencies",
                 f"{angles.size}               scattering angles [deg]"]
        lines += [fmt_double(v) for v in angles]
        lines += [" ".join(fmt_double(v) for v in row) for row in z.reshape(-1, 6)]
        lines += [t.replace("{index}", "<i>" if index is None else str(index)) for t in _MATRIX_NOTES]
    lines.append(f"{FREQ_RECORD} {nfreq} points, those of frequency.inp when the table "
                 "was made (kivor reads no further than the values)")
    lines += [f"# {fmt_double(v)}" for v in nu]
    write_lines(path, lines)


@dataclass
class PhaseFile:
    """One dustphase_<i>.inp: the form (1 or 2), g per frequency (form 1: as given; form 2: of Z11
    taken linear in cos(theta), as kivor integrates it), angles [deg] and z (nfreq, nang, 6) of
    form 2 (else None), and the frequency grid recorded after the values (None without one)."""
    path: str
    form: int
    g: np.ndarray
    angles: Optional[np.ndarray] = None
    z: Optional[np.ndarray] = None
    nu_record: Optional[np.ndarray] = None


def read_dustphase_file(path):
    """Read a phase-function file (either form) and its record of the frequency grid, if any."""
    rd = RecordReader(path)
    form = rd.int()
    if form not in (1, 2):
        raise ModelError(f"{path}: form {form} (1: g per frequency, 2: the scattering matrix)")
    nfreq = rd.int()
    if nfreq < 1:
        raise ModelError(f"{path}: {nfreq} frequencies")
    angles = z = None
    if form == 1:
        g = rd.column(nfreq)
    else:
        nang = rd.int()
        if nang < 2 or nfreq * nang > 10**8:
            raise ModelError(f"{path}: {nang} scattering angles")
        angles = rd.column(nang)
        z = rd.column(nfreq * nang, 6).reshape(nfreq, nang, 6)
        g = phase_table_integrals(angles, z[..., 0])[1]
    return PhaseFile(str(path), form, g, angles, z, frequency_record(rd, path))


@dataclass
class OpacityFile:
    """One dustopac_<i>.inp as the solver reads it: kappa_abs, kappa_sca (nfreq, nsize) of
    the first temperature range; nranges; nu_record, the frequency grid recorded after
    the values (None when the file has no record)."""
    path: str
    kappa_abs: np.ndarray
    kappa_sca: np.ndarray
    nranges: int = 1
    ranged: bool = False
    nu_record: Optional[np.ndarray] = None

    @property
    def nfreq(self):
        return self.kappa_abs.shape[0]

    @property
    def nsize(self):
        return self.kappa_abs.shape[1]


def read_opacity_file(path):
    """Read a plain or ranged opacity file (the first temperature range) and its record of
    the frequency grid, if any."""
    rd = RecordReader(path)
    a, b = rd.ints(2)
    nranges, ranged = 1, a == -1
    if ranged:
        nfreq = b
        nsize, _, nranges = rd.ints(3)
    else:
        nfreq, nsize = a, b
    if nfreq < 1 or nsize < 1 or nranges < 1:
        raise ModelError(f"{path}: header gives {nfreq} frequencies, {nsize} sizes, "
                         f"{nranges} temperature ranges (each must be at least 1)")
    if nfreq * nsize > 10**8:
        raise ModelError(f"{path}: {nfreq} frequencies x {nsize} sizes is no opacity table")
    tables = []
    for _ in range(nranges):
        if ranged:
            rd.doubles(2)
        tables.append((rd.column(nfreq * nsize).reshape(nfreq, nsize),
                       rd.column(nfreq * nsize).reshape(nfreq, nsize)))
    return OpacityFile(str(path), tables[0][0], tables[0][1], nranges, ranged, frequency_record(rd, path))


def frequency_record(rd, path):
    """The frequency grid recorded after the values of a table (FREQ_RECORD), or None without one."""
    rest = [line.strip() for line in rd.lines[rd.pos:]]
    for i, line in enumerate(rest):
        if line.startswith(FREQ_RECORD):
            try:
                n = int(line[len(FREQ_RECORD):].split()[0])
                record = np.array([parse_double(v.lstrip("#").strip())
                                   for v in rest[i + 1:i + 1 + n]])
            except (ValueError, IndexError):
                raise ModelError(f"{path}: the record of the frequency grid after the values "
                                 "is damaged") from None
            if record.size != n:
                raise ModelError(f"{path}: the record of the frequency grid ends early")
            return record
    return None


def read_dustopac_file(path):
    """Read an opacity file; returns (kappa_abs, kappa_sca) of the species per gram (the
    sum over its grain sizes, the first temperature range), each of length nfreq."""
    f = read_opacity_file(path)
    return f.kappa_abs.sum(axis=1), f.kappa_sca.sum(axis=1)


def write_dustopac_master(directory, indices, build=None):
    """Write dustopac.inp: format 1, one species of input style -1 per file index."""
    build = resolve(build)
    if len(indices) < 1:
        raise ModelError("dustopac.inp needs at least one species")
    if len(indices) > build.DUST_SPECIES_MAX:
        raise ModelError("dustopac.inp: " + build.exceeded("DUST_SPECIES_MAX", len(indices),
                                                           "dust species"))
    if len(set(indices)) != len(indices):
        raise ModelError("one distinct file index per species is needed (two species "
                         "reading the same opacity file are one species counted twice)")
    for idx in indices:
        if not (0 <= int(idx) <= 999):
            raise ModelError(f"opacity file index {idx} outside 0..999")
    lines = ["1               Format number of this file",
             f"{len(indices)}               Number of dust species",
             "============================================================================"]
    for idx in indices:
        lines += ["-1              Input style: plain opacity file, no temperature limits",
                  f"{idx}               File index: dustopac_{idx}.inp",
                  "----------------------------------------------------------------------------"]
    write_lines(os.path.join(directory, "dustopac.inp"), lines)


def write_dustopac(directory, opacities, nu, indices=None, build=None):
    """Write dustopac.inp and one dustopac_<index>.inp per species into `directory`.

    opacities: list of (kappa_abs, kappa_sca) on the model frequencies nu (arrays (nfreq,)
    or (nfreq, nsize)), or Opacity objects (interpolated onto nu with extrapolation
    "error").  indices: file indices (default 1, 2, ...), each 0..999.  Each opacity file
    records nu after its values.  An Opacity that carries a phase function (mie_opacity with
    phase "hg" or "matrix") also gets its dustphase_<index>.inp.
    """
    nu = np.asarray(nu, dtype=float)
    if indices is None:
        indices = list(range(1, len(opacities) + 1))
    if len(indices) != len(opacities):
        raise ModelError("one distinct file index per species is needed")
    tables, phases = [], []
    for idx, op in zip(indices, opacities):
        phase = None
        if isinstance(op, Opacity):
            op = op.on_frequencies(nu)
            if hasattr(op, "g"):
                phase = dict(g=op.g, angles=getattr(op, "phase_angles", None), z=getattr(op, "phase_z", None))
            op = (op.kappa_abs, op.kappa_sca)
        tables.append(check_opacity(op[0], op[1], nu.size, f"dustopac_{idx}.inp", build))
        phases.append(phase)
    write_dustopac_master(directory, indices, build)
    for idx, (ka, ks), phase in zip(indices, tables, phases):
        write_dustopac_file(os.path.join(directory, f"dustopac_{idx}.inp"), ka, ks, nu, build)
        if phase is not None:
            write_dustphase_file(os.path.join(directory, f"dustphase_{idx}.inp"), nu, build=build, index=idx,
                                 **phase)


@dataclass
class DustSpecies:
    """One species of dustopac.inp: file index, input style, quantum mode, temperature
    limits (0 when not given) and its opacity file."""
    index: int
    style: int
    quantum_mode: int
    temp_low: float
    temp_high: float
    opacity: OpacityFile

    def __iter__(self):
        """(index, kappa_abs, kappa_sca) per gram of the species (sizes summed)."""
        return iter((self.index, self.opacity.kappa_abs.sum(1), self.opacity.kappa_sca.sum(1)))


def read_dustopac_setup(directory):
    """Read dustopac.inp and every opacity file it names, as the solver reads them:
    a list of DustSpecies (each unpacks as (index, kappa_abs, kappa_sca))."""
    path = os.path.join(directory, "dustopac.inp")
    rd = RecordReader(path)
    fmt = rd.int()
    nspec = rd.int()
    if nspec < 1:
        raise ModelError(f"{path}: {nspec} dust species")
    if nspec > 1000:
        raise ModelError(f"{path}: {nspec} dust species is no dust set-up")
    rd.text()
    out = []
    for _ in range(nspec):
        style = rd.int()
        mode = 0
        if fmt >= 2:
            mode = rd.int()
            if mode == 3:
                raise ModelError(f"{path}: quantum mode 3 (the solver stops, code 18099)")
            for _ in range({2: 1, 4: 2, 5: 3}.get(mode, 0)):
                rd.double()
        idx = rd.int()
        if not 0 <= idx <= 999:
            raise ModelError(f"{path}: opacity file index {idx} outside 0..999")
        low = high = 0.0
        if style == -2:
            low, high = rd.double(), rd.double()
        elif style == -3:
            low, _, high, _ = rd.double(), rd.double(), rd.double(), rd.double()
        elif style != -1:
            raise ModelError(f"{path}: input style {style} (the solver reads -1, -2, -3)")
        rd.text()
        opac = read_opacity_file(os.path.join(directory, f"dustopac_{idx}.inp"))
        out.append(DustSpecies(idx, style, mode, low, high, opac))
    return out


def read_dustopac(directory):
    """Read dustopac.inp and its opacity files: list of (index, kappa_abs, kappa_sca), the
    opacities per gram of each species (sizes summed)."""
    return [tuple(sp) for sp in read_dustopac_setup(directory)]
