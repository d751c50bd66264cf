"""Fits of observed SEDs by a study's grid of models (the table of `kivor-tools grid`).

The observations: a text table, one point a line,

    # unit: mJy                          (Jy, mJy, uJy, erg/s/cm2/Hz or W/m2/Hz; default Jy)
    # band  flux  error  [upper]
    0.55    12.3  0.6
    filters/2MASS_H.dat  40.1  2.0       a filter file (kivortools.filters: its format and conventions)
    Bessell_V  10.2  0.5                 a shipped filter (kivortools.filters.SHIPPED)
    850     3.0   1.0    1               upper = 1: flux is an upper limit (error its 1-sigma)

A band is a wavelength in micron (a monochromatic point: the model's F_nu interpolated linearly in
log F_nu - log lambda), a filter file (relative to the table's directory, or an absolute path), or the
name of a shipped filter.  A filter's flux is the band average of its photon-counting curve T,
<F_nu> = int F_nu T dnu/nu / int T dnu/nu (equally int F_nu T dlambda/lambda / int T dlambda/lambda),
the model spectrum reddened before it is averaged.

Every model at every inclination is fitted with two scale parameters: the interstellar extinction A_V
(the law of Cardelli, Clayton & Mathis 1989, R_V = 3.1) on a grid of values, and the distance, for which
the flux scale s = (d_model/d)^2 minimises the chi-square of the detections analytically
(s = sum(m o / sigma^2) / sum(m^2 / sigma^2)) and is then clipped to the allowed distance range (a fixed
distance: s fixed).  An upper limit adds ((m - limit)/sigma)^2 where the model exceeds it, and nothing
below it.  The constraints are the weights exp(-chi2/2) over every grid point (model, inclination, A_V),
with the distance at its best value for each: a flat prior over the grid's points, marginalised by
summing the weights of every point with the same parameter value.
"""

import os

import numpy as np

from . import ModelError

C_LIGHT = 2.99792458e10
UNITS = {"jy": 1.0, "mjy": 1e-3, "ujy": 1e-6, "erg/s/cm2/hz": 1e23, "erg/s/cm^2/hz": 1e23,
         "w/m2/hz": 1e26, "w/m^2/hz": 1e26}
R_V = 3.1


def ccm89(lam_micron, r_v=R_V):
    """A_lambda / A_V of Cardelli, Clayton & Mathis (1989, ApJ 345, 245), eqs. 2-5, at lambda [micron]
    (x = 1/lambda from 0.3 to 10 per micron).  Beyond the law's range: longward of 3.33 micron the
    infrared power law x^1.61 is continued; shortward of 0.1 micron the value at x = 10 is kept."""
    x = 1.0 / np.atleast_1d(np.asarray(lam_micron, dtype=float))
    x = np.minimum(x, 10.0)
    a = np.zeros_like(x)
    b = np.zeros_like(x)
    ir = x < 1.1
    a[ir] = 0.574 * x[ir] ** 1.61
    b[ir] = -0.527 * x[ir] ** 1.61
    op = (x >= 1.1) & (x < 3.3)
    y = x[op] - 1.82
    a[op] = np.polyval([0.32999, -0.77530, 0.01979, 0.72085, -0.02427, -0.50447, 0.17699, 1.0], y)
    b[op] = np.polyval([-2.09002, 5.30260, -0.62251, -5.38434, 1.07233, 2.28305, 1.41338, 0.0], y)
    uv = (x >= 3.3) & (x < 8.0)
    xu = x[uv]
    fa = np.where(xu >= 5.9, -0.04473 * (xu - 5.9) ** 2 - 0.009779 * (xu - 5.9) ** 3, 0.0)
    fb = np.where(xu >= 5.9, 0.2130 * (xu - 5.9) ** 2 + 0.1207 * (xu - 5.9) ** 3, 0.0)
    a[uv] = 1.752 - 0.316 * xu - 0.104 / ((xu - 4.67) ** 2 + 0.341) + fa
    b[uv] = -3.090 + 1.825 * xu + 1.206 / ((xu - 4.62) ** 2 + 0.263) + fb
    fu = x >= 8.0
    z = x[fu] - 8.0
    a[fu] = -1.073 - 0.628 * z + 0.137 * z ** 2 - 0.070 * z ** 3
    b[fu] = 13.670 + 4.257 * z - 0.420 * z ** 2 + 0.374 * z ** 3
    return a + b / r_v


class Band:
    """A monochromatic point (lam [micron]) or a filter (wavelengths [micron], transmission)."""

    def __init__(self, label, lam=None, curve=None):
        self.label, self.lam, self.curve = label, lam, curve

    @property
    def centre(self):
        if self.curve is None:
            return self.lam
        w, t = self.curve
        return float(np.exp(np.trapz(t * np.log(w) / w, w) / np.trapz(t / w, w)))


def read_filter(path):
    """(wavelengths [micron], photon-counting transmission) of a filter file (kivortools.filters)."""
    from .filters import read_filter as read
    return read(path)


def _filter_band(path, n, base, word):
    """The band of a filter: a file (relative to the table's directory) or a shipped filter's name."""
    from . import filters
    fp = word if os.path.isabs(word) else os.path.join(base, word)
    if os.path.exists(fp):
        return Band(word, curve=read_filter(fp))
    if filters.shipped_name(word) is not None:
        w, t, _ = filters.shipped(word)
        return Band(word, curve=(w, t))
    raise ModelError(f"{path}:{n}: {word} is neither a wavelength [micron], nor a filter file, nor a shipped "
                     f"filter ({', '.join(filters.SHIPPED)})")


def read_observations(path):
    """(bands, flux [Jy], error [Jy], upper (bool)) of an observations table."""
    return read_all(path)[:4]


def read_all(path):
    """(bands, flux [Jy], error [Jy], upper (bool), data sets) of an observations table: its photometry
    and its images and visibilities (kivortools.datasets)."""
    from . import datasets
    if not os.path.exists(path):
        raise ModelError(f"{path}: no such file")
    unit = 1.0
    bands, flux, err, upper, sets = [], [], [], [], []
    base = os.path.dirname(os.path.abspath(path))
    with open(path) as f:
        for n, line in enumerate(f, 1):
            s = line.strip()
            if not s:
                continue
            if s.startswith("#"):
                body = s[1:].strip()
                if body.lower().startswith("unit:"):
                    name = body[5:].strip()
                    if name.lower() not in UNITS:
                        raise ModelError(f"{path}:{n}: unknown unit {name!r} (Jy, mJy, uJy, erg/s/cm2/Hz, "
                                         "W/m2/Hz)")
                    unit = UNITS[name.lower()]
                continue
            w = s.split("#", 1)[0].split()
            if w[0] in datasets.KINDS:
                sets.append(datasets.read_set(f"{path}:{n}", base, w))
                continue
            if len(w) not in (3, 4):
                raise ModelError(f"{path}:{n}: a point is: band flux error [upper]")
            try:
                fl, er = float(w[1]), float(w[2])
                up = bool(int(w[3])) if len(w) == 4 else False
            except ValueError:
                raise ModelError(f"{path}:{n}: flux, error and upper must be numbers") from None
            if not (np.isfinite(fl) and np.isfinite(er)) or er <= 0:
                raise ModelError(f"{path}:{n}: the error must be positive and the flux finite")
            try:
                lam = float(w[0])
                if lam <= 0:
                    raise ModelError(f"{path}:{n}: a wavelength must be positive")
                bands.append(Band(w[0], lam=lam))
            except ValueError:
                bands.append(_filter_band(path, n, base, w[0]))
            flux.append(fl)
            err.append(er)
            upper.append(up)
    if not bands and not sets:
        raise ModelError(f"{path}: no observations")
    labels = [d.label for d in sets]
    if len(set(labels)) != len(labels):
        raise ModelError(f"{path}: a data set given twice")
    return (bands, np.array(flux, dtype=float) * unit, np.array(err, dtype=float) * unit,
            np.array(upper, dtype=bool), sets)


def _loglog(lam, f, x):
    """F_nu at x [micron], interpolated linearly in log-log (zero where the model is zero)."""
    good = f > 0
    if good.sum() < 2:
        return np.zeros_like(np.asarray(x, dtype=float))
    ll, lf = np.log(lam[good]), np.log(f[good])
    lx = np.log(x)
    if np.any(lx < ll[0] - 1e-9) or np.any(lx > ll[-1] + 1e-9):
        raise ModelError(f"a band at {np.min(x):.4g}-{np.max(x):.4g} micron lies outside the models' "
                         f"wavelengths {lam[0]:.4g}-{lam[-1]:.4g} micron")
    return np.exp(np.interp(lx, ll, lf))


def band_fluxes(bands, lam, flux, av_grid):
    """The model's flux in every band at every A_V: (nav, nband)."""
    out = np.zeros((len(av_grid), len(bands)))
    for k, b in enumerate(bands):
        if b.curve is None:
            f0 = _loglog(lam, flux, np.array([b.lam]))[0]
            out[:, k] = f0 * 10 ** (-0.4 * np.asarray(av_grid) * ccm89(b.lam)[0])
        else:
            w, t = b.curve
            f0 = _loglog(lam, flux, w)
            ext = ccm89(w)
            for j, av in enumerate(av_grid):
                g = f0 * 10 ** (-0.4 * av * ext)
                out[j, k] = np.trapz(g * t / w, w) / np.trapz(t / w, w)
    return out


def chi2_scaled(m, obs, err, upper, smin, smax):
    """(chi2, s) at the best flux scale s in [smin, smax] for model band fluxes m (..., nband)."""
    det = ~upper
    wm = m[..., det] / err[det] ** 2
    num = (wm * obs[det]).sum(-1)
    den = (wm * m[..., det]).sum(-1)
    s = np.where(den > 0, num / np.where(den > 0, den, 1.0), smax)
    s = np.clip(s, smin, smax)
    sm = s[..., None] * m
    r = np.where(det, (sm - obs) / err, np.where(sm > obs, (sm - obs) / err, 0.0))
    return (r ** 2).sum(-1), s


def fit(table_path, obs_path, distance=None, av=(0.0, 0.0, 1)):
    """Fit the observations by every model and inclination of the table.  distance: None (the models'),
    a number [pc] or (dmin, dmax); av: (first, last, count) of the A_V grid [mag].  Returns a dict:
    chi2 (nmodel, nincl, nav), dist (same), av grid, the table and its names, and the observations."""
    from .study import read_table
    t, names, incl, d0 = read_table(table_path)
    bands, obs, err, upper, sets = read_all(obs_path)
    if distance is None:
        dmin = dmax = d0
    elif np.ndim(distance) == 0:
        dmin = dmax = float(distance)
    else:
        dmin, dmax = float(distance[0]), float(distance[1])
    if not (0 < dmin <= dmax):
        raise ModelError("the distance range must be positive and in order")
    if dmin < dmax and not (~upper).any():
        raise ModelError(f"{obs_path}: without photometric detections the distance is not fitted: give it "
                         "fixed (--distance D)")
    avg = np.linspace(av[0], av[1], int(av[2])) if int(av[2]) > 1 else np.array([float(av[0])])
    smin, smax = (d0 / dmax) ** 2, (d0 / dmin) ** 2
    nm = len(t)
    chi2 = np.full((nm, len(incl), len(avg)), np.inf)
    dist = np.full_like(chi2, np.nan)
    for i in range(nm):
        if t["status"][i] != "ok":
            continue
        lam = np.asarray(t["lam"][i], dtype=float)
        ok = np.isfinite(lam)
        for j in range(len(incl)):
            m = band_fluxes(bands, lam[ok], np.asarray(t["flux"][i][j], dtype=float)[ok], avg)
            c, s = chi2_scaled(m, obs, err, upper, smin, smax)
            chi2[i, j] = c
            dist[i, j] = d0 / np.sqrt(s)
    if not np.isfinite(chi2).any():
        raise ModelError(f"{table_path}: no model finished, nothing to fit")
    parts = {"SED": chi2.copy()} if sets else {}
    missing = {}
    if sets:
        from .datasets import ModelImages
        images = ModelImages(os.path.dirname(os.path.abspath(table_path)))
        for ds in sets:
            part, missing[ds.label] = _set_chi2(ds, images, t, incl, avg, dist, d0)
            parts[ds.label] = part
            chi2 = chi2 + part
        if not np.isfinite(chi2).any():
            raise ModelError(f"{table_path}: no model has the images that the data sets need (the grid's "
                             "image_lambda = [...] in [observe]: " + ", ".join(
                                 f"{x:g}" for ds in sets for x in _set_lams(ds)) + " micron)")
    return {"chi2": chi2, "dist": dist, "av": avg, "table": t, "names": names, "incl": incl, "d0": d0,
            "bands": bands, "obs": obs, "err": err, "upper": upper, "ndata": len(bands), "sets": sets,
            "parts": parts, "missing": missing}


def _set_lams(ds):
    from .datasets import wavelengths
    return wavelengths(ds)


def _set_chi2(ds, images, t, incl, avg, dist, d0):
    """The data set's chi-square at every grid point (inf where the model lacks the image), and the
    number of (model, inclination) left out for that."""
    from . import datasets
    part = np.full(dist.shape, np.inf)
    lams = datasets.wavelengths(ds)
    ext = {lam: ccm89(lam)[0] for lam in lams}
    left_out = 0
    for i in range(len(t)):
        if t["status"][i] != "ok":
            continue
        for j, inc in enumerate(incl):
            planes = {lam: images.plane(t["name"][i], float(inc), lam) for lam in lams}
            if any(p is None for p in planes.values()):
                left_out += 1
                continue
            for k, av in enumerate(avg):
                shrink = d0 / dist[i, j, k]
                part[i, j, k] = datasets.chi2(
                    ds, planes, shrink, lambda lam: shrink ** 2 * 10 ** (-0.4 * av * ext[lam]))
    return part, left_out


def best(res, n=5):
    """The n best grid points: [(chi2, model index, inclination index, A_V index)]."""
    c = res["chi2"]
    flat = np.argsort(c, axis=None)[:n]
    return [(float(c.flat[k]),) + tuple(int(x) for x in np.unravel_index(k, c.shape)) for k in flat
            if np.isfinite(c.flat[k])]


def marginals(res):
    """{parameter: (values, probability)} from the weights exp(-(chi2 - chi2_min)/2) over the grid's points,
    with the inclination, A_V and the distance (a weighted histogram of the best distances) among them."""
    c = res["chi2"]
    w = np.exp(-(c - np.nanmin(c[np.isfinite(c)])) / 2.0)
    w[~np.isfinite(c)] = 0.0
    w /= w.sum()
    t = res["table"]
    out = {}
    per_model = w.sum(axis=(1, 2))
    for name in res["names"]:
        col = np.asarray(t[name])
        vals = np.unique(col)
        out[name] = (vals, np.array([per_model[col == v].sum() for v in vals]))
    out["incl"] = (res["incl"], w.sum(axis=(0, 2)))
    if len(res["av"]) > 1:
        out["A_V"] = (res["av"], w.sum(axis=(0, 1)))
    d = res["dist"]
    if np.nanmax(d) > np.nanmin(d) * (1 + 1e-9):
        edges = np.linspace(np.nanmin(d), np.nanmax(d), 21)
        h, _ = np.histogram(np.nan_to_num(d, nan=edges[0]).ravel(), bins=edges, weights=w.ravel())
        out["distance"] = (0.5 * (edges[1:] + edges[:-1]), h)
    return out


def write_chi2(path, res):
    """Every grid point's chi-square, best A_V and distance, as a text table."""
    t, names = res["table"], res["names"]
    c = res["chi2"]
    k = np.argmin(np.where(np.isfinite(c), c, np.inf), axis=2)
    with open(path, "w") as f:
        f.write(f"# chi-square of {res['ndata']} points for every model and inclination, minimised over A_V "
                "and the distance\n")
        parts = res.get("parts", {})
        if parts:
            f.write("# chi2 is the sum of the parts: chi2(SED) and the weighted chi-square of each data set "
                    "(inf: the model has no image for it)\n")
        f.write("# name " + " ".join(names) + " incl chi2 A_V distance[pc]"
                + "".join(f" chi2({p})" for p in parts) + "\n")
        for i in range(len(t)):
            if t["status"][i] != "ok":
                continue
            for j, inc in enumerate(res["incl"]):
                cc = c[i, j, k[i, j]]
                f.write(f"{t['name'][i]} " + " ".join(f"{t[n][i]:.6g}" for n in names)
                        + f" {inc:.6g} {cc:.6g} {res['av'][k[i, j]]:.4g} {res['dist'][i, j, k[i, j]]:.6g}"
                        + "".join(f" {p[i, j, k[i, j]]:.6g}" for p in parts.values()) + "\n")
    return path


def plot_seds(res, path, n=3):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, ax = plt.subplots(figsize=(7, 5))
    t = res["table"]
    for rank, (c, i, j, k) in enumerate(best(res, n)):
        lam = np.asarray(t["lam"][i], dtype=float)
        ok = np.isfinite(lam)
        lam = lam[ok]
        f = np.asarray(t["flux"][i][j], dtype=float)[ok]
        s = (res["d0"] / res["dist"][i, j, k]) ** 2
        f = s * f * 10 ** (-0.4 * res["av"][k] * ccm89(lam))
        nu = C_LIGHT / (lam * 1e-4)
        label = (f"{t['name'][i]} " + ", ".join(f"{p}={t[p][i]:.3g}" for p in res["names"])
                 + f", i={res['incl'][j]:.0f}, A_V={res['av'][k]:.2f}, d={res['dist'][i, j, k]:.0f} pc, "
                 f"chi2={c:.1f}")
        ax.loglog(lam, nu * f * 1e-23, lw=2 if rank == 0 else 1, label=label)
    lc = np.array([b.centre for b in res["bands"]])
    nu = C_LIGHT / (lc * 1e-4)
    det = ~res["upper"]
    ax.errorbar(lc[det], (nu * res["obs"] * 1e-23)[det], yerr=(nu * res["err"] * 1e-23)[det], fmt="ko",
                ms=4, label="observed")
    if res["upper"].any():
        up = res["upper"]
        ax.errorbar(lc[up], (nu * res["obs"] * 1e-23)[up], yerr=0.3 * (nu * res["obs"] * 1e-23)[up],
                    uplims=True, fmt="kv", ms=4, label="upper limits")
    ax.set_xlabel("wavelength [micron]")
    ax.set_ylabel("nu F_nu [erg/s/cm^2]")
    ax.legend(fontsize=6)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return path


def plot_marginals(res, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    m = marginals(res)
    fig, axes = plt.subplots(1, len(m), figsize=(3 * len(m), 3), squeeze=False)
    for ax, (name, (v, p)) in zip(axes[0], m.items()):
        v = np.asarray(v, dtype=float)
        width = np.min(np.diff(v)) * 0.8 if len(v) > 1 else 1.0
        logx = len(v) > 2 and np.all(v > 0) and v.max() / v.min() > 20
        if logx:
            ax.set_xscale("log")
            ax.plot(v, p, "o-")
        else:
            ax.bar(v, p, width=width)
        ax.set_xlabel(name)
        ax.set_ylabel("probability")
    fig.suptitle("exp(-chi2/2), flat prior over the grid", fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return path
