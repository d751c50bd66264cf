"""kivor-tools run: kivor, then kivor-observe where the model file asks for it, with a kivor build whose
capacities fit the model (built once into the user's cache where the present one does not)."""

import os

from .common import PROG, add_command, existing_dir, integer


def cmd_run(a):
    from .. import modelfile, runner
    existing_dir(a.dir)
    record = os.path.join(a.dir, modelfile.RECORD)
    runs = modelfile.observe_runs(modelfile.load(record)) if os.path.exists(record) else []
    if a.no_observe:
        runs = []
    return runner.run_model(a.dir, a.np, a.jobs, runs, say=lambda text: print(f"{PROG}: {text}", flush=True),
                            threads=a.threads)


def register(sub, parents):
    p = add_command(sub, parents, "run", cmd_run,
                    "run kivor (and kivor-observe as the model file asks) with a build that fits the model")
    p.add_argument("dir", help="the model directory")
    p.add_argument("--np", type=integer(1), default=1,
                   help="processes (mpirun -np N, with an MPI build) and kivor-observe's threads")
    p.add_argument("--threads", type=integer(1), default=None,
                   help="kivor-observe's threads (default: --np where above 1, else its own default)")
    p.add_argument("--jobs", type=integer(1), default=None,
                   help="parallel jobs of a build (default: the cores of this process, at most 4)")
    p.add_argument("--no-observe", action="store_true", help="kivor only, not the model file's kivor-observe runs")
