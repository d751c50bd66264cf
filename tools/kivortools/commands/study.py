"""kivor-tools grid (a study: a grid of models run on a Dask cluster, gathered into one FITS table) and
kivor-tools fit (observed SEDs fitted by every model of such a table)."""

import os
import sys

from .common import PROG, add_command, integer


def cmd_grid(a):
    from .. import study
    try:
        recs = study.run_study(a.grid, a.out, a.build_parser, scheduler=a.scheduler, workers=a.workers,
                               retry_failed=a.retry_failed, np_=a.np,
                               say=lambda text: print(f"{PROG}: {text}", flush=True))
    except KeyboardInterrupt:
        print(f"\n{PROG}: interrupted: the finished models are kept; run the same command again to resume",
              file=sys.stderr)
        return 130
    return 1 if any(r["status"] != "ok" for _, _, r in recs) else 0


def cmd_fit(a):
    from .. import ModelError
    from .. import fit as kfit
    if a.distance and len(a.distance) not in (1, 2):
        raise ModelError("--distance D (fixed) or --distance DMIN,DMAX [pc]")
    dist = None if not a.distance else (a.distance[0] if len(a.distance) == 1 else tuple(a.distance))
    if len(a.av) != 3 or a.av[2] != int(a.av[2]) or a.av[2] < 1 or a.av[0] < 0 or a.av[1] < a.av[0]:
        raise ModelError("--av FIRST,LAST,COUNT (mag, 0 <= FIRST <= LAST, an integer count >= 1)")
    res = kfit.fit(a.table, a.obs, distance=dist, av=(a.av[0], a.av[1], int(a.av[2])))
    out = a.out or os.path.dirname(os.path.abspath(a.table))
    os.makedirs(out, exist_ok=True)
    t, names = res["table"], res["names"]
    print(f"{res['ndata']} observed points, {len(t)} models x {len(res['incl'])} inclinations x "
          f"{len(res['av'])} A_V; best fits:")
    for ds in res["sets"]:
        print(f"  data set {ds.label}: {ds.kind}, {ds.npoints} points, weight {ds.weight:.4g}; "
              f"{res['missing'][ds.label]} (model, inclination) without its image left out")
        if getattr(ds, "coarse", 0):
            print(f"  warning: {ds.label}: at {ds.coarse} grid points the model images' pixels are larger than "
                  "half the beam's minor axis there: ask the grid for finer images (image_npix, image_size)")
    for c, i, j, k in kfit.best(res, a.best):
        print(f"  chi2 = {c:10.4g}  {t['name'][i]}  " + "  ".join(f"{n} = {t[n][i]:.4g}" for n in names)
              + f"  incl = {res['incl'][j]:.4g}  A_V = {res['av'][k]:.3g}  distance = {res['dist'][i, j, k]:.4g} pc"
              + "".join(f"  chi2({p}) = {v[i, j, k]:.4g}" for p, v in res["parts"].items()))
    print("marginal distributions (exp(-chi2/2), flat prior over the grid's points):")
    for name, (v, p) in kfit.marginals(res).items():
        print(f"  {name}: " + "  ".join(f"{x:.4g}:{q:.3f}" for x, q in zip(v, p)))
    written = [kfit.write_chi2(os.path.join(out, "fit_chi2.txt"), res)]
    if not a.no_plots:
        written += [kfit.plot_seds(res, os.path.join(out, "fit_sed.png"), a.best),
                    kfit.plot_marginals(res, os.path.join(out, "fit_marginals.png"))]
    print("wrote " + ", ".join(written))


def _numbers(text):
    try:
        return [float(x) for x in text.split(",")]
    except ValueError:
        import argparse
        raise argparse.ArgumentTypeError(f"a comma-separated list of numbers, got {text}") from None


def register(sub, parents):
    p = add_command(sub, parents, "grid", cmd_grid,
                    "run a grid of models (a grid file of axes over a model file) on a Dask cluster and "
                    "gather their SEDs into OUT/grid.fits; a second call on OUT resumes it")
    p.add_argument("grid", help="the grid file (TOML)")
    p.add_argument("out", help="the study's directory")
    p.add_argument("--scheduler", default=None, help="tcp://HOST:PORT of a running Dask scheduler "
                   "(default: a local cluster of one worker per core)")
    p.add_argument("--workers", type=integer(1), default=None,
                   help="workers of the local cluster (default: the cores of this process)")
    p.add_argument("--np", type=integer(1), default=1,
                   help="MPI ranks of each model's kivor (an MPI build; give each worker as many cores)")
    p.add_argument("--retry-failed", action="store_true", help="run the models that failed before again")
    p = add_command(sub, parents, "fit", cmd_fit,
                    "fit observed fluxes by every model and inclination of a grid's table")
    p.add_argument("obs", help="the observations (band flux error [upper], '# unit: ...')")
    p.add_argument("table", help="the grid's table (OUT/grid.fits)")
    p.add_argument("--distance", type=_numbers, default=None,
                   help="D (fixed) or DMIN,DMAX [pc] (default: the models' distance)")
    p.add_argument("--av", type=_numbers, default=[0.0, 0.0, 1],
                   help="A_V grid FIRST,LAST,COUNT [mag] (default 0,0,1: no extinction)")
    p.add_argument("--best", type=integer(1), default=3, help="best fits to list and draw (default 3)")
    p.add_argument("--out", default=None, help="directory of the fit's files (default the table's)")
    p.add_argument("--no-plots", action="store_true", help="no figures")
