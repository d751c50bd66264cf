"""kivor-tools info: a summary of the result files of a run directory."""

import numpy as np

from .common import add_command, existing_dir


def cmd_info(a):
    from .. import results
    res = results.load_results(existing_dir(a.dir))
    if not res:
        print(f"no result files in {a.dir}")
    for name, v in res.items():
        if isinstance(v, results.DustTemperature):
            t = v.t
            print(f"{name}: {t.shape[0]} species, {t.shape[1]} x {t.shape[2]} cells, "
                  f"T = {t.min():.4g} .. {t.max():.4g} K")
        elif isinstance(v, results.Spectrum):
            print(f"{name}: {v.nu.size} frequencies, {v.flux.shape[0]} inclination bins")
        elif isinstance(v, results.CellMap):
            print(f"{name}: {v.values.shape[0]} x {v.values.shape[1]} cells, "
                  f"total {int(v.values.sum())}, max {int(v.values.max())}")
        elif isinstance(v, results.CellSpectrum):
            print(f"{name}: {v.values.shape[0]} frequencies, "
                  f"{v.values.shape[1]} x {v.values.shape[2]} cells")
        elif isinstance(v, results.Density):
            print(f"{name}: {v.rho.shape[0]} species, {v.rho.shape[1]} x {v.rho.shape[2]} cells")
        else:
            print(f"{name}: {np.size(v)} walls")


def register(sub, parents):
    p = add_command(sub, parents, "info", cmd_info, "summarise the result files of a run directory")
    p.add_argument("dir", nargs="?", default=".")
