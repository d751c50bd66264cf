"""Comparison of kivor-observe's SEDs of the Pinte et al. (2009) disk with MCFOST's.

MCFOST's files (tau = 1e3, isotropic scattering, finite star): one per inclination, a header line
' # lambda(micron) lambda.F_lambda (W.m-2)', then rows wavelength [micron], lambda F_lambda [W m^-2]
received at 140 pc. kivor-observe's SED table gives F_nu [Jy] at its distance and, after the fluxes,
the parts of F_nu at each inclination in turn (star direct, scattered, thermal; the names in its
'# columns:' line).

The benchmark's inclinations are the centres of ten bins of cos i, 0.05, 0.15, ..., 0.95; a code that
bins escaping packages reports the mean over a bin, which differs from the value at its centre
where the flux changes fast with inclination (near edge-on, as the disk's shadow sweeps over the
star). bin_nodes gives the Gauss-Legendre nodes of a bin in cos i and their weights, so that the
ray-traced flux can be averaged over the same bin.
"""

import math
import os

import numpy as np

DATA = os.environ.get("KIVOR_SHARED_DATA",
                      os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                   "shared", "data"))
PINTE_DIR = os.path.join(DATA, "pinte2009")
COS_CENTRES = tuple(0.05 + 0.1 * k for k in range(10))           # 0.05 ... 0.95
INCLINATIONS = tuple(math.degrees(math.acos(c)) for c in COS_CENTRES)  # 87.13 ... 18.19 deg
BIN_HALF_WIDTH = 0.05                                             # in cos i
BANDS = ((0.1, 1.0), (1.0, 10.0), (10.0, 100.0), (100.0, 3000.0))
JY_LAMFLAM_WM2 = 1e-26        # nu [Hz] x F_nu [Jy] = lambda F_lambda in 1e-26 W m^-2
DISTANCE_PC = 140.0
FLOOR = 1e-9                  # points compared: above this fraction of MCFOST's peak


def mcfost_tag(incl_deg):
    """The three digits of the rounded inclination in MCFOST's file names (87.13 -> '087')."""
    return f"{int(round(incl_deg)):03d}"


def mcfost_sed_path(incl_deg, data_dir=PINTE_DIR):
    return os.path.join(data_dir, f"MCFOST2009_tau1e3_iso_finite_star_SED_inc{mcfost_tag(incl_deg)}.dat")


def read_mcfost_sed(path):
    """(lambda [micron], lambda F_lambda [W m^-2] at 140 pc) of one MCFOST SED file; a row that is not two
    finite numbers with a positive wavelength, or wavelengths not increasing, is an error naming the line."""
    lam, val = [], []
    with open(path) as f:
        for lineno, line in enumerate(f, 1):
            s = line.strip()
            if not s or s.startswith("#"):
                continue
            w = s.split()
            try:
                x = [float(t) for t in w]
            except ValueError:
                raise ValueError(f"{path}: line {lineno}: not a number: {s!r}") from None
            if len(x) != 2 or not all(math.isfinite(v) for v in x) or x[0] <= 0.0 or x[1] < 0.0:
                raise ValueError(f"{path}: line {lineno}: expected a wavelength and a flux >= 0: {s!r}")
            lam.append(x[0])
            val.append(x[1])
    lam = np.array(lam)
    if lam.size < 2 or np.any(np.diff(lam) <= 0.0):
        raise ValueError(f"{path}: the wavelengths must increase (at least two rows)")
    return lam, np.array(val)


def mcfost_seds(incls=INCLINATIONS, data_dir=PINTE_DIR):
    """{inclination: (lambda, lambda F_lambda)} for the benchmark's inclinations; all on one grid."""
    out = {i: read_mcfost_sed(mcfost_sed_path(i, data_dir)) for i in incls}
    lam0 = next(iter(out.values()))[0]
    for i, (lam, _) in out.items():
        if lam.shape != lam0.shape or np.any(np.abs(lam / lam0 - 1.0) > 1e-6):
            raise ValueError(f"MCFOST's SED at {i:.2f} deg is on another wavelength grid")
    return out


def fnu_jy_to_lamflam_wm2(nu_hz, fnu_jy):
    """lambda F_lambda [W m^-2] = nu F_nu: Jy = 1e-26 W m^-2 Hz^-1."""
    return np.asarray(nu_hz) * np.asarray(fnu_jy) * JY_LAMFLAM_WM2


def read_sed_parts(path):
    """The parts of the fluxes of a kivor-observe SED table: {name: array (nincl, nfreq)} [Jy], names from
    the '# columns:' line ('star direct', 'scattered', 'thermal', ...). The columns after the fluxes hold
    the parts at each inclination in turn; Q and U of a polarised observation (the last 2 n) and the
    apertures' fluxes are not parts and are left out."""
    names, nincl, extra, pol = None, None, 0, False
    rows = []
    with open(path) as f:
        for line in f:
            s = line.strip()
            if s.startswith("#"):
                key, _, val = s[1:].partition(":")
                key = key.strip()
                if key == "inclination [deg]":
                    nincl = len(val.split())
                elif key == "columns after the fluxes":
                    extra = int(val)
                elif key == "polarised flux":
                    pol = True
                elif key == "columns" and "parts [Jy]:" in s:
                    names = [n.strip() for n in s.split("parts [Jy]:", 1)[1].split(";")[0].split(",")]
                continue
            if s:
                rows.append([float(t) for t in s.split()])
    if nincl is None or names is None:
        raise ValueError(f"{path}: no inclination line or no parts named in the '# columns:' line")
    data = np.array(rows)
    npart = len(names)
    if extra < npart * nincl + (2 * nincl if pol else 0) or data.shape[1] != 2 + nincl + extra:
        raise ValueError(f"{path}: {extra} columns after the fluxes cannot hold {npart} parts at {nincl} "
                         "inclinations")
    block = data[:, 2 + nincl:2 + nincl + npart * nincl].reshape(len(data), nincl, npart)
    return {n: block[:, :, k].T.copy() for k, n in enumerate(names)}


def match_wavelengths(lam_model, lam_ref, rtol=1e-4):
    """Index into lam_model of every reference wavelength (the observation is traced at them); a reference
    wavelength the model lacks is an error."""
    lam_model = np.asarray(lam_model)
    idx = np.array([int(np.argmin(np.abs(lam_model / x - 1.0))) for x in lam_ref])
    bad = np.abs(lam_model[idx] / np.asarray(lam_ref) - 1.0) > rtol
    if np.any(bad):
        raise ValueError(f"the SED lacks the wavelength(s) {np.asarray(lam_ref)[bad]} micron")
    return idx


def bin_nodes(cos_centre, n, half=BIN_HALF_WIDTH):
    """Inclinations [deg] of n Gauss-Legendre nodes over the bin cos i = cos_centre +- half, and their
    weights (summing to 1): the mean over the bin, uniform in cos i, is sum(w F(i))."""
    x, w = np.polynomial.legendre.leggauss(n)
    c = cos_centre + half * x
    return [math.degrees(math.acos(min(1.0, max(-1.0, v)))) for v in c], 0.5 * w


def band_stats(lam, dev, bands=BANDS, mask=None):
    """Per band [lo, hi) micron over the points of mask (all by default) and finite dev: the number of
    points, the median and the largest |dev|, the signed dev at the largest and its wavelength."""
    lam, dev = np.asarray(lam, float), np.asarray(dev, float)
    mask = np.ones(lam.shape, bool) if mask is None else np.asarray(mask, bool)
    rows = []
    for lo, hi in bands:
        sel = mask & (lam >= lo) & (lam < hi) & np.isfinite(dev)
        a = np.abs(dev[sel])
        if a.size:
            k = int(np.argmax(a))
            rows.append({"band": (lo, hi), "n": int(a.size), "median": float(np.median(a)),
                         "max": float(a[k]), "signed": float(dev[sel][k]), "at": float(lam[sel][k])})
        else:
            rows.append({"band": (lo, hi), "n": 0, "median": float("nan"), "max": float("nan"),
                         "signed": float("nan"), "at": float("nan")})
    return rows


def relative_deviation(model, ref):
    """model / ref - 1, NaN where the reference is not positive."""
    model, ref = np.asarray(model, float), np.asarray(ref, float)
    out = np.full(ref.shape, np.nan)
    np.divide(model, ref, out=out, where=ref > 0.0)
    return out - 1.0


def meaningful_mask(ref, floor=FLOOR):
    """Points of a reference SED above floor times its peak (far below it a Monte Carlo code's SED is a few
    packages or none; 1e-9 keeps the millimetre points, some 1e-7 of the peak)."""
    ref = np.asarray(ref, float)
    return ref > floor * ref.max()


# ---------------------------------------------------------------- Stokes images

def position_angle(x_au, y_au):
    """Position angle [deg] of a pixel's offset from the star, from north (+y) through east; the image's
    first axis x runs to the west, so east is -x."""
    return np.degrees(np.arctan2(-np.asarray(x_au, float), np.asarray(y_au, float)))


def polarisation_angle(q, u):
    """chi = 0.5 atan2(U, Q) [deg] from north through east (IAU: Q > 0 along north-south, U > 0 along
    north-east)."""
    return 0.5 * np.degrees(np.arctan2(np.asarray(u, float), np.asarray(q, float)))


def axial_difference(a, b):
    """a - b [deg] of two orientations (defined modulo 180) in [-90, 90)."""
    return (np.asarray(a, float) - np.asarray(b, float) + 90.0) % 180.0 - 90.0


def stokes_checks(i, q, u, x_au, r_in, r_out, threshold=1e-3):
    """The checks of one Stokes image (ny, nx; pixel offsets x_au from the star along both axes, the star
    at the centre, the disk's projected symmetry axis pointing north) that need no reference:

    - total_i: Stokes I summed; frac_sum: the polarised intensity summed over I summed; frac_net: the
      polarisation of the summed Q and U, hypot(sum Q, sum U) / sum I;
    - u_net: sum U / sum |U|, zero for an image symmetric about the north-south axis (U odd under the
      mirror x -> -x); mirror_u, mirror_q: sum |U(x) + U(-x)| / sum (|U(x)| + |U(-x)|) and the same of
      Q(x) - Q(-x), zero for that symmetry, 1 for none;
    - pattern: over the pixels at projected distances r_in..r_out from the star where I exceeds
      threshold of its largest pixel off the star, the median of |chi - (PA + 90)| [deg] (0: the
      polarisation perpendicular to the radius vector, as single scattering of a point star's light
      gives) and the share of those pixels within 10 deg; n_pattern: their number;
    - p_min, p_max, p_mean: the polarised fraction over the pixels where I exceeds threshold of its
      largest pixel off the star (the star's own pixel left out), the mean weighted by I."""
    i, q, u = (np.asarray(a, float) for a in (i, q, u))
    x = np.asarray(x_au, float)
    xx, yy = np.meshgrid(x, x)                      # numpy order: rows north (y), columns x
    r = np.hypot(xx, yy)
    star = r == r.min()
    pi = np.hypot(q, u)
    total = float(i.sum())
    au = float(np.abs(u).sum())
    out = {"total_i": total, "frac_sum": float(pi.sum()) / total, "frac_net": float(np.hypot(q.sum(), u.sum())) / total,
           "u_net": float(u.sum()) / au if au > 0 else 0.0}
    um, qm = u[:, ::-1], q[:, ::-1]
    den_u = float((np.abs(u) + np.abs(um)).sum())
    den_q = float((np.abs(q) + np.abs(qm)).sum())
    out["mirror_u"] = float(np.abs(u + um).sum()) / den_u if den_u > 0 else 0.0
    out["mirror_q"] = float(np.abs(q - qm).sum()) / den_q if den_q > 0 else 0.0
    bright = (i > threshold * float(i[~star].max())) & ~star
    ring = bright & (r >= r_in) & (r <= r_out) & (pi > 0)
    dev = np.abs(axial_difference(polarisation_angle(q[ring], u[ring]), position_angle(xx[ring], yy[ring]) + 90.0))
    out["n_pattern"] = int(ring.sum())
    out["pattern"] = float(np.median(dev)) if dev.size else float("nan")
    out["pattern_within_10"] = float(np.mean(dev <= 10.0)) if dev.size else float("nan")
    p = pi[bright] / i[bright]
    out["p_min"] = float(p.min()) if p.size else float("nan")
    out["p_max"] = float(p.max()) if p.size else float("nan")
    out["p_mean"] = float((pi[bright]).sum() / i[bright].sum()) if p.size else float("nan")
    return out
