"""Comparison of KIVOR results with the Pascucci et al. (2004) 2-D disk benchmark.

Reference data (validation/data, see SOURCES.md there):

* RADICAL SEDs: rows wavelength [micron], inclination [deg], lambda L_lambda [erg/s];
  lambda F_lambda at d = 1 R_sun is lambda L_lambda / (4 pi R_sun^2).
* MCTRANSF SEDs: rows wavelength [micron], inclination [deg], value; lambda F_lambda at
  d = 1 R_sun is value x wavelength [micron] x 1000.
* RADICAL midplane temperatures: the cell 0.82 deg off the midplane, against radius.

Everything is compared as lambda F_lambda [erg cm^-2 s^-1] at d = 1 R_sun, the distance
the benchmark papers use.  KIVOR's spectrum_all.dat holds F_nu [erg cm^-2 s^-1 Hz^-1] at
1 pc per inclination bin (the upper-half theta rows, folded over the equator), so
lambda F_lambda(1 R_sun) = nu F_nu(1 pc) x (pc / R_sun)^2.

The module has no dependency on the solver: the functions take numpy arrays (or the
Spectrum object of kivortools.results, which carries nu, flux[bin, inu], theta_lo and
theta_hi in degrees).
"""

import csv
import math
import os

import numpy as np

# Constants: the parsec is the value the solver normalises its spectra with; the solar
# radius is the one the model star uses (kivortools.constants.R_SUN).
PC_CM = 3.08572e18
R_SUN_CM = 6.957e10
AU_CM = 1.495978707e13
C_LIGHT = 2.99792458e10
MICRON_CM = 1.0e-4
# 2 pi pc^2: the solver's spectrum normalisation; 57.2957795: its radians-to-degrees
# factor for the bin limits in spectrum_all.dat.
SPEC_FACTOR = 5.982640396473411e+37
DEG_PER_RAD_FILE = 57.2957795

DATA_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")
TAU_TAGS = {0.1: "01", 1.0: "1", 10.0: "10", 100.0: "100"}
INCLINATIONS = (12.5, 42.5, 77.5)
# RADICAL's midplane row sits at theta = 1.5565 rad from the pole.
RADICAL_MIDPLANE_THETA = 1.5565
WALL_TOL = 1e-4


# --------------------------------------------------------------------------- references

def _read_sed_rows(path, skip):
    rows = np.loadtxt(path, skiprows=skip)
    if rows.ndim != 2 or rows.shape[1] < 3:
        raise ValueError(f"{path}: expected rows of wavelength, inclination, value")
    return rows


def _split_by_inclination(rows, values):
    out = {}
    for inc in np.unique(rows[:, 1]):
        sel = rows[:, 1] == inc
        lam = rows[sel, 0]
        order = np.argsort(lam, kind="stable")
        out[float(inc)] = (lam[order], values[sel][order])
    return out


def radical_lamflam(rows):
    """lambda F_lambda at 1 R_sun from RADICAL's lambda L_lambda [erg/s]."""
    return np.asarray(rows)[:, 2] / (4.0 * math.pi * R_SUN_CM**2)


def mctransf_lamflam(rows):
    """lambda F_lambda at 1 R_sun from MCTRANSF's value (x wavelength[micron] x 1000)."""
    rows = np.asarray(rows)
    return rows[:, 2] * rows[:, 0] * 1000.0


def read_radical_sed(path):
    """RADICAL SED file -> {inclination: (lam [micron], lambda F_lambda at 1 R_sun)}."""
    rows = _read_sed_rows(path, 2)
    return _split_by_inclination(rows, radical_lamflam(rows))


def read_mctransf_sed(path):
    """MCTRANSF SED file -> {inclination: (lam [micron], lambda F_lambda at 1 R_sun)}."""
    rows = _read_sed_rows(path, 3)
    return _split_by_inclination(rows, mctransf_lamflam(rows))


def reference_seds(tau, data_dir=DATA_DIR):
    """{'RADICAL': {...}, 'MCTRANSF': {...}} for one optical depth."""
    tag = TAU_TAGS[float(tau)]
    return {
        "RADICAL": read_radical_sed(os.path.join(data_dir, f"RADICAL_{tag}tau_allseds.dat")),
        "MCTRANSF": read_mctransf_sed(os.path.join(data_dir, f"MCTRANSF_{tag}tau_sp.dat")),
    }


def read_radical_midplane(path=os.path.join(DATA_DIR, "RADICAL_midplane_T.csv")):
    """-> (r [AU], {tau: T [K]}) with NaN where the file has no value."""
    r_au = []
    temps = {0.1: [], 1.0: [], 10.0: [], 100.0: []}
    with open(path) as f:
        for row in csv.reader(line for line in f if not line.startswith("#")):
            if len(row) < 7:
                continue
            r_au.append(float(row[2]))
            for tau, v in zip((0.1, 1.0, 10.0, 100.0), row[3:7]):
                temps[tau].append(float(v))
    return np.array(r_au), {k: np.array(v) for k, v in temps.items()}


# --------------------------------------------------------------------------- model SED

def fnu_1pc_to_lamflam_rsun(nu, fnu_1pc):
    """nu F_nu at 1 pc [erg/cm^2/s] moved to d = 1 R_sun: lambda F_lambda there."""
    return np.asarray(nu) * np.asarray(fnu_1pc) * (PC_CM / R_SUN_CM) ** 2


def bin_of(theta_lo, theta_hi, incl_deg):
    """Index of the inclination bin [lo, hi) (degrees from the pole) holding incl_deg;
    the last bin also takes its upper edge and beyond."""
    hi = np.asarray(theta_hi)
    k = int(np.searchsorted(hi, incl_deg, side="right"))
    return min(k, len(hi) - 1)


def sed_at_inclination(spec, incl_deg, method="cosi"):
    """The model's F_nu (1 pc) seen at incl_deg.

    method 'bin': the value of the bin that contains the inclination.
    method 'cosi': linear interpolation in cos(i) between the two neighbouring bins,
    each taken at the centre of its bin in cos(i) (the bins are equal-solid-angle
    averages, so their natural abscissa is cos i); beyond the outermost bin centres the
    end bin is used.
    """
    lo = np.radians(np.asarray(spec.theta_lo, dtype=float))
    hi = np.radians(np.asarray(spec.theta_hi, dtype=float))
    flux = np.asarray(spec.flux, dtype=float)
    if method == "bin":
        return flux[bin_of(spec.theta_lo, spec.theta_hi, incl_deg)].copy()
    if method != "cosi":
        raise ValueError(f"unknown method {method!r}")
    c = 0.5 * (np.cos(lo) + np.cos(hi))     # decreasing with bin index
    ci = math.cos(math.radians(incl_deg))
    if ci >= c[0]:
        return flux[0].copy()
    if ci <= c[-1]:
        return flux[-1].copy()
    k = int(np.searchsorted(-c, -ci, side="right"))   # c[k-1] > ci >= c[k]
    w = (c[k - 1] - ci) / (c[k - 1] - c[k])
    return (1.0 - w) * flux[k - 1] + w * flux[k]


def on_wavelengths(lam_model, values, lam_ref):
    """Model values at the reference wavelengths: log-log interpolation in wavelength
    (exact where the grids coincide); NaN outside the model's range or where the model
    value is not positive."""
    lam_model = np.asarray(lam_model, dtype=float)
    values = np.asarray(values, dtype=float)
    order = np.argsort(lam_model)
    lm, vm = lam_model[order], values[order]
    out = np.full(len(lam_ref), np.nan)
    for j, lr in enumerate(np.asarray(lam_ref, dtype=float)):
        if lr < lm[0] * (1 - 1e-6) or lr > lm[-1] * (1 + 1e-6):
            continue
        k = int(np.argmin(np.abs(np.log(lm / lr))))
        if abs(math.log(lm[k] / lr)) < 1e-6:
            out[j] = vm[k] if vm[k] > 0 else np.nan
            continue
        k = int(np.searchsorted(lm, lr))
        a, b = k - 1, k
        if vm[a] <= 0 or vm[b] <= 0:
            continue
        t = math.log(lr / lm[a]) / math.log(lm[b] / lm[a])
        out[j] = math.exp((1 - t) * math.log(vm[a]) + t * math.log(vm[b]))
    return out


def escape_counts(spec, weights, enphot):
    """Invert the solver's spectrum normalisation: the number of escaped packages per
    bin and frequency, N = F_nu * 2 pi pc^2 * w(nu) * |d cos| / enphot.  (Integers up to
    rounding: a check of the units, and the Poisson noise of every SED point.)"""
    lo = np.asarray(spec.theta_lo, dtype=float) / DEG_PER_RAD_FILE
    hi = np.asarray(spec.theta_hi, dtype=float) / DEG_PER_RAD_FILE
    dcos = np.abs(np.cos(hi) - np.cos(lo))
    return (np.asarray(spec.flux) * SPEC_FACTOR * np.asarray(weights)[None, :]
            * dcos[:, None] / enphot)


def trapezoid_weights(nu):
    """The solver's frequency weights for six or more frequencies (trapezoidal rule)."""
    nu = np.asarray(nu, dtype=float)
    w = np.empty_like(nu)
    w[0] = 0.5 * abs(nu[1] - nu[0])
    w[-1] = 0.5 * abs(nu[-1] - nu[-2])
    w[1:-1] = 0.5 * np.abs(nu[2:] - nu[:-2])
    return w


def package_energy(nu, fstar_1pc, nphot, l_other=0.0):
    """enphot = 0.5 (L_star + other luminosities) / nphot, with L_star the sum over the
    frequency weights of 4 pi pc^2 F_nu(1 pc) of the star."""
    w = trapezoid_weights(nu)
    l_star = float(np.sum(4.0 * math.pi * PC_CM**2 * np.asarray(fstar_1pc) * w))
    return 0.5 * (l_star + l_other) / float(nphot)


# --------------------------------------------------------------------------- statistics

def meaningful_mask(ref_values, floor=1e-4):
    """Reference points above floor x the SED's peak (and finite and positive)."""
    ref = np.asarray(ref_values, dtype=float)
    ok = np.isfinite(ref) & (ref > 0)
    if not ok.any():
        return ok
    return ok & (ref >= floor * np.max(ref[ok]))


def relative_deviation(model, ref):
    """model / ref - 1 (NaN where either is missing or the reference not positive)."""
    model = np.asarray(model, dtype=float)
    ref = np.asarray(ref, dtype=float)
    out = np.full(np.broadcast(model, ref).shape, np.nan)
    ok = np.isfinite(model) & np.isfinite(ref) & (ref > 0)
    out[ok] = model[ok] / ref[ok] - 1.0
    return out


def deviation_stats(dev, mask=None, x=None):
    """Median and largest |deviation| over the masked, finite points.

    Returns a dict: n, median, max, signed (the deviation with the largest modulus),
    x_at_max (the abscissa there, if x is given), bias (median signed deviation).
    """
    dev = np.asarray(dev, dtype=float)
    sel = np.isfinite(dev)
    if mask is not None:
        sel &= np.asarray(mask, dtype=bool)
    res = {"n": int(sel.sum()), "median": float("nan"), "max": float("nan"),
           "signed": float("nan"), "x_at_max": float("nan"), "bias": float("nan")}
    if not sel.any():
        return res
    d = dev[sel]
    k = int(np.argmax(np.abs(d)))
    res.update(median=float(np.median(np.abs(d))), max=float(abs(d[k])),
               signed=float(d[k]), bias=float(np.median(d)))
    if x is not None:
        res["x_at_max"] = float(np.asarray(x, dtype=float)[sel][k])
    return res


# --------------------------------------------------------------------------- temperatures

def midplane_row(theta_centres, target=RADICAL_MIDPLANE_THETA):
    """Index of the upper-half theta row whose centre is nearest the target angle."""
    return int(np.argmin(np.abs(np.asarray(theta_centres, dtype=float) - target)))


def temperature_at_radii(r_model, t_model, r_ref, r_inner=None, r_outer=None):
    """Model temperatures at the reference radii: linear in log T against log r between
    cell centres.  Between the inner wall r_inner and the first centre (and between the
    last centre and r_outer) the cell's own value holds; NaN outside (no extrapolation
    beyond the grid; the walls are taken with a relative tolerance of WALL_TOL, since the
    solver derives them from the centres and a wall meant to be at 1 AU may come out a
    few 1e-6 above it).  Without walls only the range of the centres is used."""
    r_model = np.asarray(r_model, dtype=float)
    t_model = np.asarray(t_model, dtype=float)
    r_ref = np.asarray(r_ref, dtype=float)
    lo = r_model[0] if r_inner is None else min(r_inner, r_model[0])
    hi = r_model[-1] if r_outer is None else max(r_outer, r_model[-1])
    out = np.full(r_ref.shape, np.nan)
    inside = (r_ref >= lo * (1 - WALL_TOL)) & (r_ref <= hi * (1 + WALL_TOL))
    out[inside] = np.exp(np.interp(np.log(r_ref[inside]), np.log(r_model),
                                   np.log(t_model)))
    return out
