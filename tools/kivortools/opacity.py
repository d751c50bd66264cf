"""Dust opacities: tables of cross sections or efficiencies, optical constants with Mie
theory, interpolation onto the model frequency grid, and the files dustopac.inp and
dustopac_<index>.inp.

Opacities are per gram of dust (cm^2/g).  The solver's Monte Carlo transport accepts
only temperature-independent opacities of one grain size per species, so every species
is written as input style -1 with a plain opacity file (one size, no temperature range).
"""

import math
import os

import numpy as np

from . import ModelError
from .build import resolve
from .constants import MICRON
from .fortio import RecordReader, fmt_double, parse_double, read_text, split_tokens, write_lines
from .grids import wavelengths_from_frequencies
from .mie import mie_cross_sections


class Opacity:
    """Absorption and scattering opacity (cm^2/g) on a wavelength grid (micron)."""

    def __init__(self, lam_micron, kappa_abs, kappa_sca):
        self.lam = np.asarray(lam_micron, dtype=float)
        self.kappa_abs = np.asarray(kappa_abs, dtype=float)
        self.kappa_sca = np.asarray(kappa_sca, dtype=float)
        if not (self.lam.shape == self.kappa_abs.shape == self.kappa_sca.shape):
            raise ModelError("opacity table columns differ in length")

    def on_frequencies(self, nu, extrapolate="error"):
        """Opacity interpolated (log-log in wavelength) onto frequencies nu (Hz).

        Outside the table: "error" raises, "constant" holds the end values, "powerlaw"
        continues the log-log slope of the end intervals.
        """
        lam_t = wavelengths_from_frequencies(nu)
        return Opacity(lam_t, loglog_interp(lam_t, self.lam, self.kappa_abs, extrapolate),
                       loglog_interp(lam_t, self.lam, self.kappa_sca, extrapolate))


def loglog_interp(x, xp, fp, extrapolate="error"):
    """Interpolate f(x) linearly in (log x, log f); zeros in fp stay zero in between."""
    x = np.asarray(x, dtype=float)
    order = np.argsort(xp)
    xp = np.asarray(xp, dtype=float)[order]
    fp = np.asarray(fp, dtype=float)[order]
    if np.any(fp < 0.0):
        raise ModelError("cannot interpolate negative opacities")
    lo, hi = xp[0], xp[-1]
    outside = (x < lo * (1 - 1e-12)) | (x > hi * (1 + 1e-12))
    if np.any(outside) and extrapolate == "error":
        bad = x[outside]
        raise ModelError(f"wavelengths {bad.min():.4g}..{bad.max():.4g} micron lie outside "
                         f"the opacity table ({lo:.4g}..{hi:.4g} micron); choose an "
                         "extrapolation (constant or powerlaw)")
    tiny = 1e-300
    lx, lxp, lfp = np.log(x), np.log(xp), np.log(np.maximum(fp, tiny))
    out = np.interp(lx, lxp, lfp)
    if extrapolate == "powerlaw" and xp.size >= 2:
        s_lo = (lfp[1] - lfp[0]) / (lxp[1] - lxp[0])
        s_hi = (lfp[-1] - lfp[-2]) / (lxp[-1] - lxp[-2])
        out = np.where(lx < lxp[0], lfp[0] + s_lo * (lx - lxp[0]), out)
        out = np.where(lx > lxp[-1], lfp[-1] + s_hi * (lx - lxp[-1]), out)
    elif extrapolate not in ("error", "constant", "powerlaw"):
        raise ModelError(f"unknown extrapolation {extrapolate!r}")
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
    return t[:, 0], t[:, 1], t[:, 2], rho


def interpolate_nk(lam, lam_t, n_t, k_t):
    """n and k at wavelengths lam, interpolated log-log in wavelength (within the table)."""
    lam = np.asarray(lam, dtype=float)
    if lam.min() < lam_t[0] * (1 - 1e-9) or lam.max() > lam_t[-1] * (1 + 1e-9):
        raise ModelError(f"wavelengths {lam.min():.4g}..{lam.max():.4g} micron lie outside "
                         f"the optical constants ({lam_t[0]:.4g}..{lam_t[-1]:.4g} micron)")
    ll = np.log(lam_t)
    n = np.exp(np.interp(np.log(lam), ll, np.log(n_t)))
    k = np.exp(np.interp(np.log(lam), ll, np.log(np.maximum(k_t, 1e-300))))
    return n, k


def mie_opacity(lam_micron, n, k, rho_grain, a_micron=None, amin=None, amax=None,
                q=3.5, nsizes=40):
    """Opacity (cm^2/g) of spheres by Mie theory at wavelengths lam (micron).

    One size a_micron, or a power-law size distribution dN/da ~ a^-q from amin to amax
    (micron) sampled by `nsizes` radii log-spaced; kappa = int C n(a) da / int m n(a) da.
    n, k are the refractive index (m = n + i k) at the wavelengths lam.
    """
    lam = np.asarray(lam_micron, dtype=float)
    m = np.asarray(n, dtype=float) + 1j * np.asarray(k, dtype=float)
    if a_micron is not None:
        _, c_sca, c_abs, _ = mie_cross_sections(a_micron * MICRON, lam * MICRON, m)
        mg = grain_mass(a_micron, rho_grain)
        return Opacity(lam, c_abs / mg, c_sca / mg)
    if amin is None or amax is None or not (0.0 < amin < amax):
        raise ModelError("give either a grain radius or 0 < amin < amax")
    if nsizes < 2:
        raise ModelError("a size distribution needs at least 2 sizes")
    a = np.geomspace(amin, amax, nsizes)
    # Trapezoidal rule in ln a: dN = a^(1-q) d ln a.
    la = np.log(a)
    w = np.zeros(nsizes)
    w[:-1] += 0.5 * np.diff(la)
    w[1:] += 0.5 * np.diff(la)
    w *= a ** (1.0 - q)
    _, c_sca, c_abs, _ = mie_cross_sections(a[:, None] * MICRON, lam[None, :] * MICRON,
                                            m[None, :])
    mass = np.sum(w * grain_mass(a, rho_grain))
    return Opacity(lam, (w[:, None] * c_abs).sum(0) / mass, (w[:, None] * c_sca).sum(0) / mass)


# ------------------------------------------------------------------------------ files
def check_opacity(kappa_abs, kappa_sca, nfreq, name="dustopac file"):
    ka = np.asarray(kappa_abs, dtype=float)
    ks = np.asarray(kappa_sca, dtype=float)
    if ka.shape != (nfreq,) or ks.shape != (nfreq,):
        raise ModelError(f"{name}: opacity has {ka.size} frequencies, the model "
                         f"frequency grid has {nfreq}")
    if not (np.all(np.isfinite(ka)) and np.all(np.isfinite(ks))):
        raise ModelError(f"{name}: opacities must be finite")
    if np.any(ka <= 0.0):
        raise ModelError(f"{name}: absorption opacities must be positive (the solver "
                         "stops on a zero or negative one)")
    if np.any(ks < 0.0):
        raise ModelError(f"{name}: scattering opacities must not be negative")
    return ka, ks


def write_dustopac_file(path, kappa_abs, kappa_sca, nfreq=None):
    """Write one plain opacity file: 'nfreq 1', nfreq absorption, nfreq scattering values."""
    n = len(kappa_abs) if nfreq is None else nfreq
    ka, ks = check_opacity(kappa_abs, kappa_sca, n, os.path.basename(str(path)))
    write_lines(path, [f"{n} 1"] + [fmt_double(v) for v in ka] + [fmt_double(v) for v in ks])


def read_dustopac_file(path):
    """Read a plain or ranged opacity file; returns (kappa_abs, kappa_sca) of size 1 and
    the first temperature range, each of length nfreq."""
    rd = RecordReader(path)
    a, b = rd.ints(2)
    if a == -1:
        nfreq = b
        nsize, _, nrange = rd.ints(3)
        rd.doubles(2)
    else:
        nfreq, nsize = a, b
    ka = rd.column(nfreq * nsize).reshape(nfreq, nsize)[:, 0]
    ks = rd.column(nfreq * nsize).reshape(nfreq, nsize)[:, 0]
    return ka, ks


def write_dustopac(directory, opacities, nu, indices=None, build=None):
    """Write dustopac.inp and one dustopac_<index>.inp per species into `directory`.

    opacities: list of (kappa_abs, kappa_sca) on the model frequencies nu, or Opacity
    objects (interpolated onto nu with extrapolation "error").  indices: file indices
    (default 1, 2, ...), each 0..999.
    """
    nu = np.asarray(nu, dtype=float)
    if len(opacities) < 1:
        raise ModelError("dustopac.inp needs at least one species")
    build = resolve(build)
    if len(opacities) > build.DUST_SPECIES_MAX:
        raise ModelError("dustopac.inp: " + build.exceeded("DUST_SPECIES_MAX", len(opacities),
                                                           "dust species"))
    if indices is None:
        indices = list(range(1, len(opacities) + 1))
    if len(indices) != len(opacities) or len(set(indices)) != len(indices):
        raise ModelError("one distinct file index per species is needed")
    tables = []
    for idx, op in zip(indices, opacities):
        if not (0 <= int(idx) <= 999):
            raise ModelError(f"opacity file index {idx} outside 0..999")
        if isinstance(op, Opacity):
            op = op.on_frequencies(nu)
            op = (op.kappa_abs, op.kappa_sca)
        tables.append(check_opacity(op[0], op[1], nu.size, f"dustopac_{idx}.inp"))
    lines = ["1               Format number of this file",
             f"{len(tables)}               Number of dust species",
             "============================================================================"]
    for idx in indices:
        lines += ["-1              Input style: plain opacity file, no temperature limits",
                  f"{idx}               File index: dustopac_{idx}.inp",
                  "----------------------------------------------------------------------------"]
    write_lines(os.path.join(directory, "dustopac.inp"), lines)
    for idx, (ka, ks) in zip(indices, tables):
        write_dustopac_file(os.path.join(directory, f"dustopac_{idx}.inp"), ka, ks, nu.size)


def read_dustopac(directory):
    """Read dustopac.inp and its opacity files: list of (index, kappa_abs, kappa_sca)."""
    rd = RecordReader(os.path.join(directory, "dustopac.inp"))
    fmt = rd.int()
    nspec = rd.int()
    rd.text()
    out = []
    for _ in range(nspec):
        style = rd.int()
        if fmt >= 2:
            mode = rd.int()
            for _ in range({2: 1, 4: 2, 5: 3}.get(mode, 0)):
                rd.double()
        idx = rd.int()
        if style == -2:
            rd.double(); rd.double()
        elif style == -3:
            for _ in range(4):
                rd.double()
        rd.text()
        ka, ks = read_dustopac_file(os.path.join(directory, f"dustopac_{idx}.inp"))
        out.append((idx, ka, ks))
    return out
