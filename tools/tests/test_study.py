"""kivor-tools grid and fit: a small grid of tiny models (1000 packages) run for real with the kivor of
this tree, on a local cluster, on a Dask scheduler with two workers of which one is killed in the middle of
a model, and after the whole study was stopped; observations made from one of its models fitted back."""

import glob
import importlib.util
import json
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

from kivortools import ModelError, fit, study

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir))
TOOLS = os.path.join(ROOT, "tools")
KIVOR = os.path.join(ROOT, "build", "kivor")
OBSERVE = os.path.join(ROOT, "build", "kivor-observe")

pytest.importorskip("distributed")
pytest.importorskip("astropy")
needs_build = pytest.mark.skipif(not (os.access(KIVOR, os.X_OK) and os.access(OBSERVE, os.X_OK)),
                                 reason="needs build/kivor and build/kivor-observe")

BASE = """
[grid.radius]
rin = 1.0
rout = 1000.0
nr = 30
refine = 4
[grid.theta]
n = 12
refine = 2.0
[grid.frequency]
lmin = 0.12
lmax = 2000.0
n = 30
[star]
tstar = 5800.0
rstar = 1.0
mstar = 1.0
[dust.silicate]
table = "data:dust_a0.12um_Csca_Cext.dat"
columns = "lam,csca,cext"
unit = "m2"
grain_mass = 2.6058e-14
[[component]]
law = "pascucci"
rho0 = 8.2068e-22
rin = 1.0
rout = 1000.0
rd = 500.0
zd = 125.0
[params]
nphot = 1000
iseed = -17933201
imethod = 2
istarsurf = 1
[[observe]]
incl = [45.0]
distance = 140.0
"""

# Three densities (one of them refused by `make`: that model fails, the study goes on), two stars.
GRID = """
model = "disk.toml"
[observe]
incl = [30.0, 75.0, 88.0]
distance = 140.0
max_rays = 20000
image_lambda = [850.0]
image_npix = 48
[[axis]]
key = "component.1.rho0"
name = "rho0"
values = [1e-21, 1e-20, -1.0]
[[axis]]
key = "star.tstar"
linear = [4000.0, 6000.0, 2]
"""


def write_grid(d, grid=GRID):
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "disk.toml"), "w") as f:
        f.write(BASE)
    with open(os.path.join(d, "grid.toml"), "w") as f:
        f.write(grid)
    return os.path.join(d, "grid.toml")


def tool_env():
    env = dict(os.environ, KIVOR=KIVOR, PYTHONPATH=TOOLS)
    return env


def grid_cmd(grid, out, *extra):
    return [sys.executable, os.path.join(TOOLS, "kivor-tools"), "grid", grid, out] + list(extra)


def table_rows(out):
    """The table without its timings: what must be the same from any run of the study."""
    t, names, incl, dist = study.read_table(os.path.join(out, study.TABLE))
    return {"names": names, "incl": list(incl), "dist": dist, "name": list(t["name"]),
            "params": {n: list(t[n]) for n in names}, "status": list(t["status"]), "message": list(t["message"]),
            "lam": np.asarray(t["lam"]), "flux": np.asarray(t["flux"])}


def assert_same_table(a, b):
    for k in ("names", "incl", "dist", "name", "params", "status", "message"):
        assert a[k] == b[k], k
    np.testing.assert_array_equal(a["lam"], b["lam"])
    np.testing.assert_array_equal(a["flux"], b["flux"])


@pytest.fixture(scope="module")
def reference(tmp_path_factory):
    """The study run once on a local cluster of two workers."""
    if not (os.access(KIVOR, os.X_OK) and os.access(OBSERVE, os.X_OK)):
        pytest.skip("needs build/kivor and build/kivor-observe")
    d = str(tmp_path_factory.mktemp("study-ref"))
    grid = write_grid(d)
    out = os.path.join(d, "out")
    res = subprocess.run(grid_cmd(grid, out, "--workers", "2"), env=tool_env(), capture_output=True, text=True,
                         timeout=600)
    assert res.returncode == 1, res.stderr            # one model fails
    return {"dir": d, "out": out, "grid": grid, "rows": table_rows(out), "stderr": res.stderr,
            "stdout": res.stdout}


@needs_build
def test_local_study_gathers_every_model_with_failures_kept(reference):
    rows = reference["rows"]
    assert rows["name"] == [f"m{i:05d}" for i in range(6)]
    assert rows["params"]["rho0"] == [1e-21, 1e-21, 1e-20, 1e-20, -1.0, -1.0]
    assert rows["params"]["star.tstar"] == [4000.0, 6000.0] * 3
    assert rows["status"] == ["ok"] * 4 + ["failed"] * 2
    assert all("rho0 must be positive" in m for m in rows["message"][4:])
    assert rows["incl"] == [30.0, 75.0, 88.0] and rows["dist"] == 140.0
    ok = rows["flux"][:4]
    assert np.all(np.isfinite(ok)) and np.all(ok >= 0) and ok.max() > 0
    assert np.all(np.isnan(rows["flux"][4:]))
    # The denser disk hides the star at 88 degrees; the hotter star is brighter in the optical.
    k = int(np.argmin(abs(rows["lam"][0] - 0.55)))
    assert ok[2, 2, k] < 0.3 * ok[0, 2, k]
    assert ok[1, 0, k] > ok[0, 0, k]
    # The expanded model file is in each model's directory; the progress bar went to stderr.
    with open(os.path.join(reference["out"], "m00003", "model.toml")) as f:
        text = f.read()
    assert "rho0 = 1e-20" in text and "tstar = 6000.0" in text and "threads = 1" in text
    assert "6/6 done, 2 failed" in reference["stderr"] and "ETA" in reference["stderr"]
    assert not os.path.exists(os.path.join(reference["out"], study.SCRATCH))


def _start(argv, env, log):
    return subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                            start_new_session=True)


@needs_build
def test_dask_cluster_with_a_worker_killed_in_a_model(reference, tmp_path):
    """A scheduler and two workers in processes of their own (loopback only); the worker running a model
    is killed with SIGKILL: the model runs again on the other one, every model once, the table as the
    local cluster's."""
    grid = write_grid(str(tmp_path))
    out = str(tmp_path / "out")
    env = tool_env()
    sched_file = str(tmp_path / "scheduler.json")
    log = open(tmp_path / "cluster.log", "w")
    procs = [_start(["dask", "scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                     "--scheduler-file", sched_file], env, log)]
    try:
        t0 = time.monotonic()
        while not os.path.exists(sched_file) and time.monotonic() - t0 < 60:
            time.sleep(0.1)
        with open(sched_file) as f:
            address = json.load(f)["address"]
        assert address.startswith("tcp://127.0.0.1:")
        workers = [_start(["dask", "worker", address, "--nthreads", "1", "--no-nanny", "--host", "127.0.0.1",
                           "--no-dashboard"], env, log) for _ in range(2)]
        procs += workers
        from dask.distributed import Client
        with Client(address) as c:
            c.wait_for_workers(2, timeout=60)
        g = subprocess.Popen(grid_cmd(grid, out, "--scheduler", address), env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        pids = {w.pid for w in workers}
        killed = None
        t0 = time.monotonic()
        while killed is None and g.poll() is None and time.monotonic() - t0 < 120:
            for s in glob.glob(os.path.join(out, study.SCRATCH, "m*.*.*.*")):
                name, _, pid, _ = os.path.basename(s).split(".")
                if int(pid) in pids and os.path.exists(os.path.join(s, "kivor.inp")):
                    os.kill(int(pid), signal.SIGKILL)       # in the middle of the model: its inputs written
                    killed = (name, int(pid))
                    break
            time.sleep(0.01)
        stdout, stderr = g.communicate(timeout=300)
        assert killed is not None, "no worker was caught in a model"
        assert g.returncode == 1, stderr
        survivor = (pids - {killed[1]}).pop()
        rec = study.read_done(os.path.join(out, killed[0]))
        assert rec["pid"] == survivor                    # run again elsewhere
        for i in range(6):
            r = study.read_done(os.path.join(out, f"m{i:05d}"))
            assert r is not None and r["pid"] in pids
        assert_same_table(table_rows(out), reference["rows"])
    finally:
        for p in procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in procs:
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()
        log.close()


@needs_build
def test_restart_after_the_study_was_stopped(reference, tmp_path):
    grid = write_grid(str(tmp_path))
    out = str(tmp_path / "out")
    g = subprocess.Popen(grid_cmd(grid, out, "--workers", "2"), env=tool_env(), stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, start_new_session=True)
    t0 = time.monotonic()
    while g.poll() is None and time.monotonic() - t0 < 120:
        if len(glob.glob(os.path.join(out, "m*", study.DONE))) >= 2:
            os.killpg(g.pid, signal.SIGKILL)              # the whole study: client, cluster, programs
            break
        time.sleep(0.01)
    g.wait()
    assert g.returncode == -signal.SIGKILL, "the study ended before it could be stopped"
    time.sleep(0.5)                                       # a killed kivor's files settle
    done = {p: os.stat(p) for p in glob.glob(os.path.join(out, "m*", study.DONE))}
    assert 2 <= len(done) < 6
    assert not os.path.exists(os.path.join(out, study.TABLE))
    res = subprocess.run(grid_cmd(grid, out, "--workers", "2"), env=tool_env(), capture_output=True, text=True,
                         timeout=600)
    assert res.returncode == 1, res.stderr
    assert f"{len(done)} already done, {6 - len(done)} to run" in res.stdout
    for p, st in done.items():                            # not run again
        now = os.stat(p)
        assert (now.st_ino, now.st_mtime_ns) == (st.st_ino, st.st_mtime_ns)
    assert_same_table(table_rows(out), reference["rows"])
    # A record of another model file (its digest differs) does not count: that model is run again.
    p = os.path.join(out, "m00001", study.DONE)
    with open(p) as f:
        rec = json.load(f)
    rec["digest"] = "0" * 64
    with open(p, "w") as f:
        json.dump(rec, f)
    res = subprocess.run(grid_cmd(grid, out, "--workers", "2"), env=tool_env(), capture_output=True, text=True,
                         timeout=600)
    assert "5 already done, 1 to run" in res.stdout
    assert study.read_done(os.path.join(out, "m00001"))["digest"] != "0" * 64
    assert_same_table(table_rows(out), reference["rows"])


def write_obs(path, lam, flux, points, av, scale, noise, seed, unit=("mJy", 1e3), upper=()):
    rng = np.random.default_rng(seed)
    with open(path, "w") as f:
        f.write(f"# unit: {unit[0]}\n# band flux error upper\n")
        for p in points:
            v = fit._loglog(lam, flux, np.array([p]))[0] * 10 ** (-0.4 * av * fit.ccm89(p)[0]) * scale * unit[1]
            f.write(f"{p} {v * (1 + noise * rng.standard_normal()):.6g} {noise * v:.6g}\n")
        for p, v in upper:
            f.write(f"{p} {v * unit[1]:.6g} {0.3 * v * unit[1]:.6g} 1\n")


@needs_build
@pytest.mark.parametrize("model,incl", [(2, 1), (1, 2), (0, 0)])
def test_fit_recovers_the_model_and_inclination(reference, tmp_path, model, incl):
    """Observations made from one model at one inclination, reddened (A_V = 0.6), at 2.5 times the models'
    distance, with 5 % noise: the best fit is that model and inclination, A_V and the distance come back."""
    rows = reference["rows"]
    lam = rows["lam"][model]
    points = [0.36, 0.44, 0.55, 0.7, 0.9, 1.25, 1.65, 2.2, 3.6, 4.5, 8.0, 12.0, 24.0, 70.0, 160.0, 850.0]
    obs = str(tmp_path / "obs.txt")
    write_obs(obs, lam, rows["flux"][model][incl], points, 0.6, 1 / 2.5 ** 2, 0.05, seed=model)
    res = fit.fit(os.path.join(reference["out"], study.TABLE), obs, distance=(100.0, 1000.0), av=(0.0, 2.0, 21))
    c, i, j, k = fit.best(res, 1)[0]
    assert (i, j) == (model, incl)
    assert abs(res["av"][k] - 0.6) <= 0.1 + 1e-9
    assert abs(res["dist"][i, j, k] / 350.0 - 1) < 0.05
    assert c < 3 * len(points)
    m = fit.marginals(res)
    for name in rows["names"]:
        v, p = m[name]
        assert v[np.argmax(p)] == rows["params"][name][model]
    assert m["incl"][0][np.argmax(m["incl"][1])] == rows["incl"][incl]
    assert abs(sum(m["incl"][1]) - 1) < 1e-12


def _observed_image(plane, l0, m0, shrink, beam, pix, n, crpix):
    """A model plane [Jy/pixel] seen at d0/shrink through a Gaussian beam, by a direct sum of every model
    pixel's beam on the observed pixels [Jy/beam] (the fit convolves with FFTs and interpolates instead)."""
    f = 2 * np.sqrt(2 * np.log(2))
    bmaj, bmin, bpa = beam
    pa = np.radians(bpa)
    lo = -(np.arange(1, n + 1) - crpix[0]) * pix
    mo = (np.arange(1, n + 1) - crpix[1]) * pix
    lm, mm = np.meshgrid(l0 * shrink / fit_arcsec(), m0 * shrink / fit_arcsec())
    de = lo[None, :, None] - lm.ravel()[None, None, :]
    dn = mo[:, None, None] - mm.ravel()[None, None, :]
    along = de * np.sin(pa) + dn * np.cos(pa)
    across = de * np.cos(pa) - dn * np.sin(pa)
    k = np.exp(-0.5 * ((along / (bmaj / f)) ** 2 + (across / (bmin / f)) ** 2))
    return (k * plane.ravel()[None, None, :]).sum(-1)


def fit_arcsec():
    from kivortools.imaging import ARCSEC
    return ARCSEC


@needs_build
@pytest.mark.parametrize("model,incl", [(2, 1), (1, 0)])
def test_fit_recovers_the_model_with_an_image_and_visibilities(reference, tmp_path, model, incl):
    """The photometry of one model and inclination as before, and its 850 micron image through a beam and
    its visibilities at 40 baselines, all at 2.5 times the models' distance with noise: the best fit is
    that model and inclination, each data set's chi-square there is about what its noise gives, and the
    same model at another inclination is far worse in the image and the visibilities."""
    from kivortools import datasets
    rows = reference["rows"]
    name = rows["name"][model]
    p = datasets.ModelImages(reference["out"]).plane(name, rows["incl"][incl], 850.0)
    assert p is not None
    plane, l0, m0, pix0 = p
    shrink, scale = 1 / 2.5, 1 / 2.5 ** 2
    rng = np.random.default_rng(11 + model)
    beam, pix, n, crpix = (0.9, 0.6, 20.0), 0.2, 40, (20.5, 21.0)
    sky = scale * _observed_image(plane, l0, m0, shrink, beam, pix, n, crpix)
    rms = 0.03 * sky.max()
    _write_image(tmp_path / "image.fits", sky + rms * rng.standard_normal(sky.shape), pix, crpix, "Jy/beam",
                 850.0, BMAJ=beam[0] / 3600, BMIN=beam[1] / 3600, BPA=beam[2])
    # The visibilities at d = d0 / shrink: the model's own at the baselines shrunk (its image at d0).
    from kivortools.imaging import visibilities
    r, phi = 3e5 * np.sqrt(rng.uniform(0, 1, 40)), rng.uniform(0, 2 * np.pi, 40)
    u, v = r * np.cos(phi), r * np.sin(phi)
    vis = scale * visibilities(plane, l0, m0, u * shrink, v * shrink)
    err = 0.03 * scale * plane.sum()
    noisy = vis + err * (rng.standard_normal(40) + 1j * rng.standard_normal(40))
    np.savetxt(tmp_path / "uv.txt", np.column_stack([u, v, noisy.real, noisy.imag, np.full(40, err ** -2),
                                                     np.full(40, 850.0)]))
    obs = tmp_path / "obs.txt"
    write_obs(str(obs), rows["lam"][model], rows["flux"][model][incl], [0.55, 1.25, 2.2, 8.0, 24.0, 70.0, 850.0],
              0.6, scale, 0.05, seed=model)
    with open(obs, "a") as f:
        f.write(f"image image.fits rms={rms!r}\nvisibilities uv.txt\n")
    res = fit.fit(os.path.join(reference["out"], study.TABLE), str(obs), distance=(100.0, 1000.0),
                  av=(0.0, 2.0, 21))
    assert res["missing"] == {"image.fits": 0, "uv.txt": 0}
    c, i, j, k = fit.best(res, 1)[0]
    assert (i, j) == (model, incl)
    img, uv = res["sets"]
    parts = res["parts"]
    assert parts["image.fits"][i, j, k] < 2 * img.npoints * img.weight + 10
    assert parts["uv.txt"][i, j, k] < 2 * 80 + 10
    other = 2 if incl == 0 else 0                    # the inclination farthest from the true one
    kk = int(np.argmin(res["chi2"][i, other]))
    assert parts["image.fits"][i, other, kk] > parts["image.fits"][i, j, k] + 50
    assert parts["uv.txt"][i, other, kk] > parts["uv.txt"][i, j, k] + 50
    assert abs(res["dist"][i, j, k] / 350.0 - 1) < 0.05


@needs_build
def test_fit_command_writes_its_table_and_figures(reference, tmp_path):
    rows = reference["rows"]
    obs = str(tmp_path / "obs.txt")
    # Jy this time, and an upper limit the true model keeps below (so it costs nothing)
    f3 = fit._loglog(rows["lam"][3], rows["flux"][3][1], np.array([1300.0]))[0]
    write_obs(obs, rows["lam"][3], rows["flux"][3][1], [0.55, 2.2, 24.0, 100.0], 0.0, 1.0, 0.02, seed=3,
              unit=("Jy", 1.0), upper=[(1300.0, 2 * f3)])
    res = subprocess.run([sys.executable, os.path.join(TOOLS, "kivor-tools"), "fit", obs,
                          os.path.join(reference["out"], study.TABLE), "--out", str(tmp_path / "fit")],
                         env=tool_env(), capture_output=True, text=True, timeout=120)
    assert res.returncode == 0, res.stderr
    first = res.stdout.splitlines()[1]
    assert "m00003" in first and "incl = 75" in first and "distance = 140 pc" in first
    for name in ("fit_chi2.txt", "fit_sed.png", "fit_marginals.png"):
        assert os.path.getsize(tmp_path / "fit" / name) > 0
    lines = [ln.split() for ln in open(tmp_path / "fit" / "fit_chi2.txt") if not ln.startswith("#")]
    assert len(lines) == 4 * 3                           # the failed models are not fitted
    bad = subprocess.run([sys.executable, os.path.join(TOOLS, "kivor-tools"), "fit", obs, "nothere.fits"],
                         env=tool_env(), capture_output=True, text=True)
    assert bad.returncode == 2 and "kivor-tools: error: nothere.fits: no such file" in bad.stderr
    # Visibilities as a further data set: their chi-square is a column of its own; at a wavelength of
    # which no model has an image, the fit says what the grid must ask for.
    for lam, status in ((850.0, 0), (1300.0, 2)):
        (tmp_path / "uv.txt").write_text("".join(f"{u} 0 0.01 0 1e4 {lam}\n" for u in (0, 1e4, 1e5)))
        with open(obs) as f, open(tmp_path / "obs_uv.txt", "w") as g:
            g.write(f.read() + "visibilities uv.txt\n")
        res = subprocess.run([sys.executable, os.path.join(TOOLS, "kivor-tools"), "fit", str(tmp_path / "obs_uv.txt"),
                              os.path.join(reference["out"], study.TABLE), "--out", str(tmp_path / "fit"),
                              "--no-plots"], env=tool_env(), capture_output=True, text=True, timeout=120)
        assert res.returncode == status, res.stderr
        if status == 0:
            assert "data set uv.txt: visibilities, 3 points, weight 1; 0 (model, inclination) without" in res.stdout
            text = open(tmp_path / "fit" / "fit_chi2.txt").read()
            assert "incl chi2 A_V distance[pc] chi2(SED) chi2(uv.txt)\n" in text
            for row in (ln.split() for ln in text.splitlines() if not ln.startswith("#")):
                assert float(row[4]) == pytest.approx(float(row[7]) + float(row[8]), rel=1e-5)
    assert "no model has the images that the data sets need (the grid's image_lambda" in res.stderr
    assert "1300 micron" in res.stderr


def test_ccm89_law():
    """Values of the law: A_V at V (x = 1.82, where a = 1 and b = 0), A_B/A_V = 1 + 1/R_V near B, the
    2175 A bump above its neighbours, the infrared power law, and the pieces meeting at their borders."""
    assert fit.ccm89(1 / 1.82)[0] == pytest.approx(1.0, abs=1e-12)
    assert fit.ccm89(0.44)[0] == pytest.approx(1 + 1 / 3.1, rel=0.01)
    bump, side = fit.ccm89(0.2175)[0], fit.ccm89([0.16, 0.30])
    assert bump > side[1] and bump > 2.5
    assert fit.ccm89(2.2)[0] == pytest.approx((0.574 - 0.527 / 3.1) * 2.2 ** -1.61, rel=1e-12)
    for x in (1.1, 3.3, 8.0):
        lo, hi = fit.ccm89([1 / (x - 1e-9), 1 / (x + 1e-9)])
        assert hi == pytest.approx(lo, rel=0.03)


def test_band_fluxes_filters_units_and_upper_limits(tmp_path):
    lam = np.geomspace(0.1, 1000, 50)
    flux = 2.0 * lam ** 1.5                              # a power law in F_nu
    curve = tmp_path / "box.dat"
    np.savetxt(curve, np.column_stack([np.geomspace(1.0, 2.0, 400), np.ones(400)]))
    obs = tmp_path / "obs.txt"
    obs.write_text("# unit: erg/s/cm2/Hz\n1.5 1e-23 1e-24\nbox.dat 2e-23 2e-24\n10 5e-23 1e-24 1\n")
    bands, f, e, up = fit.read_observations(str(obs))
    np.testing.assert_allclose(f, [1.0, 2.0, 5.0])
    assert list(up) == [False, False, True] and bands[1].curve is not None
    m = fit.band_fluxes(bands, lam, flux, [0.0, 1.0])
    assert m[0, 0] == pytest.approx(2.0 * 1.5 ** 1.5, rel=1e-12)
    # The band average of lam^1.5 over a flat filter in dlam/lam: (2^1.5 - 1)/1.5/ln 2, times 2.
    assert m[0, 1] == pytest.approx(2.0 * (2 ** 1.5 - 1) / 1.5 / np.log(2), rel=1e-4)
    assert m[1, 0] == pytest.approx(m[0, 0] * 10 ** (-0.4 * fit.ccm89(1.5)[0]), rel=1e-12)
    # The scale is the detections' least squares; an upper limit counts only where it is exceeded.
    obs_f, err = np.array([2.0, 4.0, 10.0]), np.array([1.0, 1.0, 1.0])
    c, s = fit.chi2_scaled(np.array([1.0, 2.0, 3.0]), obs_f, err, np.array([False, False, True]), 0.0, 10.0)
    assert s == pytest.approx(2.0) and c == pytest.approx(0.0)
    c, s = fit.chi2_scaled(np.array([1.0, 2.0, 6.0]), obs_f, err, np.array([False, False, True]), 0.0, 10.0)
    assert c == pytest.approx(4.0)
    c, s = fit.chi2_scaled(np.array([1.0, 2.0, 3.0]), obs_f, err, np.array([False, False, True]), 0.0, 1.0)
    assert s == 1.0 and c == pytest.approx(1.0 + 4.0)
    for text, what in [("# unit: furlong\n1 1 1\n", "unknown unit"), ("1 1 0\n", "error must be positive"),
                       ("V 1 1\n", "neither a wavelength"), ("1 x 1\n", "must be numbers")]:
        obs.write_text(text)
        with pytest.raises(ModelError, match=what):
            fit.read_observations(str(obs))


def test_filter_files_wavelength_units_and_counting(tmp_path):
    """One box filter from 1 to 2 micron written four ways: in micron or angstrom, as a photon-counting curve
    or as an energy-counting response.  The photon box averages F_nu = 2 lam^1.5 in dlam/lam; the energy
    response R = 1 counts as the photon curve 1/lam: (int 2 lam^-0.5 dlam) / (int lam^-2 dlam) = 8 (sqrt 2 - 1)."""
    from kivortools import filters
    lam = np.geomspace(0.1, 1000, 80)
    flux = 2.0 * lam ** 1.5
    w = np.linspace(1.0, 2.0, 2001)
    cases = [("", 1.0, 2.0 * (2 ** 1.5 - 1) / 1.5 / np.log(2)),
             ("# wavelength: angstrom\n", 1e4, 2.0 * (2 ** 1.5 - 1) / 1.5 / np.log(2)),
             ("# counting: energy\n", 1.0, 8.0 * (np.sqrt(2) - 1)),
             ("# Wavelength: nm\n# counting: Energy\n", 1e3, 8.0 * (np.sqrt(2) - 1))]
    for k, (head, scale, expected) in enumerate(cases):
        path = tmp_path / f"box{k}.dat"
        path.write_text(head + "".join(f"{x * scale:.10g} 1.0  # a point\n" for x in w))
        band = fit.Band("box", curve=filters.read_filter(str(path)))
        np.testing.assert_allclose(band.curve[0][[0, -1]], [1.0, 2.0], rtol=1e-12)
        assert fit.band_fluxes([band], lam, flux, [0.0])[0, 0] == pytest.approx(expected, rel=1e-5), head
    for text, what in [("# wavelength: parsec\n1 1\n2 1\n", "wavelength unit"),
                       ("# counting: bolometric\n1 1\n2 1\n", "photon or energy"),
                       ("2 1\n1 1\n", "increasing"), ("1 1\n2 nan\n", "finite"), ("1 0\n2 0\n", "> 0"),
                       ("1 1\n", "two points"), ("1 one\n2 1\n", "not a wavelength")]:
        (tmp_path / "bad.dat").write_text(text)
        with pytest.raises(ModelError, match=what):
            filters.read_filter(str(tmp_path / "bad.dat"))


def test_shipped_filters_from_debian_packages(tmp_path, monkeypatch):
    """Each shipped curve reads from its package, in micron, about its system's published pivot wavelength;
    an observations table names them in any case; a missing package says which to install."""
    from kivortools import filters
    pivots = {"U": 0.36, "B": 0.44, "V": 0.55, "R": 0.65, "I": 0.80, "J": 1.23, "H": 1.64, "K": 2.20}
    for band, pivot in pivots.items():
        deb, pkg = filters.SHIPPED[f"Bessell_{band}"][:2]
        if importlib.util.find_spec(pkg) is None:
            continue
        w, t, source = filters.shipped(f"bessell_{band.lower()}")
        assert np.sqrt(np.trapz(t * w, w) / np.trapz(t / w, w)) == pytest.approx(pivot, rel=0.02), band
        assert "Bessell" in source
    if importlib.util.find_spec("sncosmo") is not None:
        obs = tmp_path / "obs.txt"
        obs.write_text("BESSELL_V 1.0 0.1\n")
        bands = fit.read_observations(str(obs))[0]
        assert bands[0].centre == pytest.approx(0.55, rel=0.02)
    monkeypatch.setattr(filters.importlib.util, "find_spec", lambda name: None)
    with pytest.raises(ModelError, match="apt-get install python3-sncosmo"):
        filters.shipped("Bessell_V")
    with pytest.raises(ModelError, match="no shipped filter 'Bessell_Z'"):
        filters.shipped("Bessell_Z")


def test_model_queue_hands_out_the_longest_first():
    """A grid of 4 densities x 5 heights whose time grows with the density (and not the height), and one
    model of ten times the packages: that one goes first; the next ones cover every density and height;
    once they have taught the queue, the rest come densest first, so the study ends on the lightest."""
    base = '[grid.radius]\nnr = 40\n[grid.theta]\nn = 20\n[params]\nnphot = {}\n'
    items, true_time = [], {}
    for i, (rho, z) in enumerate((r, z) for r in range(4) for z in range(5)):
        name = f"m{i:05d}"
        nphot = 500000 if i == 7 else 50000
        items.append((name, base.format(nphot), {"rho": float(rho), "z": float(z)}))
        true_time[name] = (nphot / 50000) * 2.0 ** rho * (1.0 + 0.01 * z)
    q = study.ModelQueue(items)
    assert study.estimated_cost(items[7][1]) == 10 * study.estimated_cost(items[0][1]) == 10 * 50000 * 60
    first = [q.pop() for _ in range(8)]
    assert first[0][0] == "m00007"
    assert {p["rho"] for _, _, p, _ in first} == {0.0, 1.0, 2.0, 3.0}
    assert {p["z"] for _, _, p, _ in first} == {0.0, 1.0, 2.0, 3.0, 4.0}
    for name, _, params, cost in first:
        q.learn(name, params, true_time[name], cost)
    rest = [q.pop()[0] for _ in range(len(q))]
    times = [true_time[n] for n in rest]
    assert times == sorted(times, reverse=True)
    assert sorted(rest + [f[0] for f in first]) == [f"m{i:05d}" for i in range(20)]


def test_grid_expansion(tmp_path):
    grid = write_grid(str(tmp_path), GRID.replace("values = [1e-21, 1e-20, -1.0]", "log = [1e-22, 1e-20, 3]"))
    g = study.load_grid(grid)
    models = study.expand(g)
    assert [n for n, _, _ in models] == [f"m{i:05d}" for i in range(6)]
    np.testing.assert_allclose([p["rho0"] for _, p, _ in models], [1e-22, 1e-22, 1e-21, 1e-21, 1e-20, 1e-20])
    assert [p["star.tstar"] for _, p, _ in models] == [4000.0, 6000.0] * 3
    import tomllib
    m = tomllib.loads(models[5][2])
    assert m["star"]["tstar"] == 6000.0 and m["component"][0]["rho0"] == pytest.approx(1e-20)
    assert m["observe"] == [{"incl": [30.0, 75.0, 88.0], "distance": 140.0, "threads": 1, "max_rays": 20000},
                            {"image": True, "incl": [30.0, 75.0, 88.0], "distance": 140.0, "lambda": [850.0],
                             "threads": 1, "npix": 48}]
    assert m["dust"]["silicate"]["table"] == "data:dust_a0.12um_Csca_Cext.dat"
    assert study.expand(g) == models                     # deterministic
    g["observe"].update(image_lambda=[1.6, 850.0], image_npix=32)
    m = tomllib.loads(study.expand(g)[0][2])
    assert m["observe"][1] == {"image": True, "incl": [30.0, 75.0, 88.0], "distance": 140.0,
                               "lambda": [1.6, 850.0], "threads": 1, "npix": 32}
    for axis, what in [('key = "star.nothere.x"\nvalues = [1]', "no star.nothere"),
                       ('key = "component.2.rho0"\nvalues = [1]', "no table number"),
                       ('key = "star.tstar"\nlinear = [1, 2]', "count"),
                       ('key = "star.tstar"\nlog = [0, 2, 3]', "positive ends")]:
        grid = write_grid(str(tmp_path), 'model = "disk.toml"\n[observe]\nincl = [30.0]\n[[axis]]\n' + axis + "\n")
        with pytest.raises(ModelError, match=what):
            study.load_grid(grid)


def _gaussian_sky(l_as, m_as, flux, sigma, east, north, beam=None):
    """A Gaussian source of total flux [Jy], width sigma [arcsec], centred east and north of the star
    [arcsec], at the sky offsets (l to the east, m to the north, arcsec): in Jy/arcsec^2, or with a beam
    (bmaj, bmin [arcsec FWHM], bpa [deg]) the analytic convolution in Jy/beam (covariances added)."""
    cov = np.eye(2) * sigma ** 2
    area = 1.0
    if beam is not None:
        bmaj, bmin, bpa = beam
        f = 2 * np.sqrt(2 * np.log(2))
        a = np.array([np.sin(np.radians(bpa)), np.cos(np.radians(bpa))])      # (east, north) of the major axis
        b = np.array([a[1], -a[0]])
        cov = cov + (bmaj / f) ** 2 * np.outer(a, a) + (bmin / f) ** 2 * np.outer(b, b)
        area = 2 * np.pi * (bmaj / f) * (bmin / f)
    inv = np.linalg.inv(cov)
    de, dn = l_as - east, m_as - north
    q = inv[0, 0] * de ** 2 + 2 * inv[0, 1] * de * dn + inv[1, 1] * dn ** 2
    return flux * area * np.exp(-0.5 * q) / (2 * np.pi * np.sqrt(np.linalg.det(cov)))


def _write_image(path, data, pix, crpix, unit, lam, **cards):
    from kivortools.fitsimage import write_fits_image
    write_fits_image(str(path), data, dict(BUNIT=unit, CDELT1=-pix / 3600.0, CDELT2=pix / 3600.0,
                                           CRPIX1=crpix[0], CRPIX2=crpix[1], LAMBDA1=lam, **cards))


def test_images_and_visibilities_of_a_model_seen_farther_away(tmp_path):
    """A model image of a Gaussian source (off the star to the east and north) at the models' distance d0,
    observed at 2.5 d0: the beam-convolved model on the observed pixels (another pixel size and reference
    pixel) matches the analytic convolution, and its visibilities the analytic transform; the fit's
    chi-square of either is about its number of points at the true distance and far above it at another."""
    from kivortools import datasets
    from kivortools.imaging import ARCSEC
    pix0, n0, flux, sigma, east, north = 0.1, 96, 2.0, 0.4, 0.8, -0.5
    x0 = (np.arange(1, n0 + 1) - 48.5) * pix0                        # offsets to the west [arcsec]
    l0, m0 = np.meshgrid(-x0, (np.arange(1, n0 + 1) - 48.5) * pix0)
    model = _gaussian_sky(l0, m0, flux, sigma, east, north) * pix0 ** 2          # Jy/pixel
    os.makedirs(tmp_path / "m00000")
    _write_image(tmp_path / "m00000" / "image_i30.fits", model, pix0, (48.5, 48.5), "Jy/pixel", 850.0)
    planes = datasets.ModelImages(str(tmp_path))
    p = planes.plane("m00000", 30.0, 850.0)
    assert planes.plane("m00000", 30.0, 1300.0) is None and planes.plane("m00000", 60.0, 850.0) is None
    shrink, beam, pix, n = 0.4, (0.5, 0.3, 30.0), 0.06, 60
    crpix = (27.0, 33.5)
    lo = -(np.arange(1, n + 1) - crpix[0]) * pix
    mo = (np.arange(1, n + 1) - crpix[1]) * pix
    sky = _gaussian_sky(lo[None, :], mo[:, None], flux * shrink ** 2, sigma * shrink, east * shrink,
                        north * shrink, beam)
    rms = 1e-3 * sky.max()
    rng = np.random.default_rng(5)
    # in mJy/beam, the rms too
    _write_image(tmp_path / "obs.fits", 1e3 * (sky + rms * rng.standard_normal(sky.shape)), pix, crpix,
                 "mJy/beam", 850.0, BMAJ=beam[0] / 3600, BMIN=beam[1] / 3600, BPA=beam[2])
    u = np.array([0.0, 5e4, -1e5, 2e5, 3e4, 0.0])
    v = np.array([0.0, 1e5, 5e4, -1e5, 2.5e5, -2e5])
    vis = flux * shrink ** 2 * np.exp(-2 * np.pi ** 2 * (sigma * shrink * ARCSEC) ** 2 * (u ** 2 + v ** 2)
                                      - 2j * np.pi * (u * east + v * north) * shrink * ARCSEC)
    err = 1e-3 * flux * shrink ** 2
    noisy = vis + err * (rng.standard_normal(u.size) + 1j * rng.standard_normal(u.size))
    np.savetxt(tmp_path / "uv.txt", np.column_stack([u, v, noisy.real, noisy.imag, np.full(u.size, err ** -2),
                                                     np.full(u.size, 850.0)]))
    (tmp_path / "obs.txt").write_text("image obs.fits rms=%r\nvisibilities uv.txt  # 6 points\n" % (1e3 * rms))
    sets = fit.read_all(str(tmp_path / "obs.txt"))[4]
    img, uv = sets
    assert img.lam == 850.0 and img.beam == pytest.approx(beam) and img.npoints == n * n
    assert img.weight == pytest.approx(pix ** 2 / (np.pi * 0.5 * 0.3 / (4 * np.log(2))))
    onsky = datasets.model_on_image(p, shrink, img) * shrink ** 2
    assert np.max(np.abs(onsky - sky)) < 0.01 * sky.max()
    np.testing.assert_allclose(datasets.model_visibilities(p, shrink, u, v) * shrink ** 2, vis, atol=2e-4 * flux)
    for ds, points in ((img, n * n * img.weight), (uv, 2 * u.size)):
        at = datasets.chi2(ds, {850.0: p}, shrink, lambda lam: shrink ** 2)
        off = datasets.chi2(ds, {850.0: p}, 0.9 * shrink, lambda lam: (0.9 * shrink) ** 2)
        assert at < 2 * points + 10 and off > 30 * points, ds.kind
    assert img.coarse == 0
    for text, what in [("image obs.fits\n", "either rms=R or error="), ("image obs.fits rms=0\n", "positive"),
                       ("image obs.fits rms=1 beam=2\n", "the options are"),
                       ("image m00000/image_i30.fits rms=1\n", "Jy/pixel; an observed image is in Jy/beam"),
                       ("visibilities uv5.txt\n", "5 columns; the table holds u v Re Im weight wavelength"),
                       ("visibilities nothere.txt\n", "no such file")]:
        (tmp_path / "uv5.txt").write_text("0 0 1 0 1\n")
        (tmp_path / "bad.txt").write_text(text)
        with pytest.raises(ModelError, match=what):
            fit.read_all(str(tmp_path / "bad.txt"))
    # A study's table of two models, of which only the first has the image: a fit to the visibilities
    # alone (no photometry) at a fixed distance leaves the second out, and wants the distance fixed.
    grid = {"observe": {"incl": [30.0]}, "axes": [("x", "x", [1.0, 2.0])]}
    lam = [1.0, 100.0, 1000.0]
    ordered = [(f"m0000{i}", {"x": float(i + 1)}, {"status": "ok", "lam": lam, "flux": [[1.0, 1.0, 1.0]],
                                                   "distance": 140.0}) for i in range(2)]
    os.makedirs(tmp_path / "m00001")
    study.write_table(str(tmp_path / study.TABLE), grid, ordered)
    (tmp_path / "obs_uv.txt").write_text("visibilities uv.txt\n")
    res = fit.fit(str(tmp_path / study.TABLE), str(tmp_path / "obs_uv.txt"), distance=140.0 / shrink)
    assert res["missing"] == {"uv.txt": 1} and res["ndata"] == 0
    assert fit.best(res, 5) == [(pytest.approx(res["parts"]["uv.txt"][0, 0, 0]), 0, 0, 0)]
    assert res["parts"]["uv.txt"][0, 0, 0] < 2 * 2 * u.size + 10
    assert os.path.getsize(fit.plot_seds(res, str(tmp_path / "sed.png"))) > 0
    with pytest.raises(ModelError, match="without photometric detections the distance is not fitted"):
        fit.fit(str(tmp_path / study.TABLE), str(tmp_path / "obs_uv.txt"), distance=(100.0, 500.0))


def test_the_scattered_light_options_reach_the_seds_and_the_images():
    obs = {"incl": [30, 60], "distance": 140.0, "image_lambda": [1.6], "scattered": "kivor", "scattered_tol": 1e-4}
    sed, img = study.observe_tables(obs, {})
    for t in (sed, img):
        assert t["scattered"] == "kivor" and t["scattered_tol"] == 1e-4 and t["threads"] == 1
    assert img["image"] is True and img["lambda"] == [1.6]
    (only,) = study.observe_tables({"incl": [30]}, {"observe": {"distance": 100.0}})
    assert "scattered" not in only and only["distance"] == 100.0
