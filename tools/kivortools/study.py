"""A study: a grid of models expanded from one model file and a set of axes, run on a Dask distributed
cluster, its results gathered into one FITS table.

The grid file (TOML):

    model = "disk.toml"                  # the base model file, relative to the grid file
    [observe]                            # the kivor-observe runs of every model (replace the base's)
    incl = [20.0, 60.0, 85.0]            # SED inclinations [deg]
    distance = 140.0                     # [pc] (default: the base model's, else 1)
    image_lambda = [1.6]                 # optional: images at these wavelengths [micron]
    image_npix = 64                      #   (and --size, --pa as image_size, image_pa)
    [[axis]]
    key = "component.1.rho0"             # a key of the model file: section.key, [[component]] by number
    log = [1e-22, 1e-20, 3]              # or linear = [a, b, n], or values = [...]
    name = "rho0"                        # the column's name (default the key)

expand(grid) gives the models in a fixed order (the last axis varying fastest), each named m00000,
m00001, ... with its model file's text.  run_model(...) runs one model in OUT/<name> (make, then the code
of `kivor-tools run`) and is what a Dask worker executes: each attempt works in a fresh scratch directory
OUT/.scratch/<name>.<host>.<pid>.<random> that is renamed into place when the model has finished, and the
done-record OUT/<name>/done.json (status, message, timings, the SEDs, the model file's SHA-256) is written
atomically last.  A model whose done-record matches its model file's digest is not run again.
"""

import contextlib
import hashlib
import itertools
import json
import math
import os
import shutil
import socket
import sys
import time
import uuid

import numpy as np

from . import ModelError

DONE = "done.json"
SCRATCH = ".scratch"
TABLE = "grid.fits"
GRID_KEYS = ("model", "observe", "axis")
OBSERVE_KEYS = ("incl", "distance", "image_lambda", "image_npix", "image_size", "image_pa", "tol", "max_rays",
                "scattered", "scattered_tol")


def _axis_values(ax, n):
    given = [k for k in ("values", "linear", "log") if k in ax]
    if len(given) != 1:
        raise ModelError(f"axis {n}: give exactly one of values = [...], linear = [a, b, n], log = [a, b, n]")
    kind = given[0]
    v = ax[kind]
    if not isinstance(v, list) or not v:
        raise ModelError(f"axis {n}: {kind} must be a non-empty list")
    if kind == "values":
        return list(v)
    if len(v) != 3 or not isinstance(v[2], int) or v[2] < 1:
        raise ModelError(f"axis {n}: {kind} = [first, last, count] with an integer count >= 1")
    a, b, m = float(v[0]), float(v[1]), v[2]
    if kind == "log":
        if a <= 0 or b <= 0:
            raise ModelError(f"axis {n}: a logarithmic range needs positive ends")
        return [float(x) for x in np.geomspace(a, b, m)] if m > 1 else [a]
    return [float(x) for x in np.linspace(a, b, m)] if m > 1 else [a]


def load_grid(path):
    """The grid file as a dict: base (model file path), base_model (dict), observe (dict), axes
    [(name, key, values)]."""
    from . import modelfile
    g = modelfile.read_toml(path)
    unknown = [k for k in g if k not in GRID_KEYS]
    if unknown:
        raise ModelError(f"{path}: unknown key {', '.join(unknown)} (a grid file holds {', '.join(GRID_KEYS)})")
    if "model" not in g:
        raise ModelError(f"{path}: no model = \"BASE.toml\"")
    base = os.path.join(os.path.dirname(os.path.abspath(path)), g["model"])
    base_model = modelfile.load(base)
    obs = dict(g.get("observe", {}))
    extra = [k for k in obs if k not in OBSERVE_KEYS]
    if extra:
        raise ModelError(f"{path}: [observe]: unknown key {', '.join(extra)} (allowed: {', '.join(OBSERVE_KEYS)})")
    if "incl" not in obs:
        raise ModelError(f"{path}: [observe]: no incl = [...] (the SED inclinations)")
    axes = []
    for n, ax in enumerate(g.get("axis", []), 1):
        if "key" not in ax:
            raise ModelError(f"axis {n}: no key")
        key = ax["key"]
        _set(json.loads(json.dumps(base_model)), key, 0.0)     # the key must reach into the model
        axes.append((ax.get("name", key), key, _axis_values(ax, n)))
    names = [a[0] for a in axes]
    if len(set(names)) != len(names):
        raise ModelError(f"{path}: two axes of one name")
    return {"path": os.path.abspath(path), "base": base, "base_model": base_model, "observe": obs, "axes": axes}


def _set(model, key, value):
    """Set the dotted key of the model dict: section.key, section.sub.key, component.N.key (N from 1)."""
    parts = key.split(".")
    node = model
    for i, p in enumerate(parts[:-1]):
        if isinstance(node, list):
            if not p.isdigit() or not 1 <= int(p) <= len(node):
                raise ModelError(f"axis key {key}: {p} is no table number of {'.'.join(parts[:i])} "
                                 f"(1..{len(node)})")
            node = node[int(p) - 1]
        elif isinstance(node, dict) and p in node:
            node = node[p]
        else:
            raise ModelError(f"axis key {key}: the base model has no {'.'.join(parts[:i + 1])}")
    if not isinstance(node, dict):
        raise ModelError(f"axis key {key}: {'.'.join(parts[:-1])} is no table")
    node[parts[-1]] = value


def _absolute_files(model, base_dir):
    """Names of files in the model made absolute, so that the expanded file works from any directory."""
    from .modelfile import FILE_KEYS
    fr = model.get("grid", {}).get("frequency", {})
    tables = [fr] + list(model.get("dust", {}).values())
    for t in tables:
        for k in FILE_KEYS:
            if k in t and isinstance(t[k], str) and not t[k].startswith("data:") and not os.path.isabs(t[k]):
                t[k] = os.path.normpath(os.path.join(base_dir, t[k]))


def observe_tables(obs, base_model):
    """The [[observe]] tables of every model: the SEDs, then the images where asked; serial (threads = 1),
    as each worker runs one model on one core."""
    dist = obs.get("distance")
    if dist is None:
        old = base_model.get("observe", [])
        old = [old] if isinstance(old, dict) else old
        dist = next((t["distance"] for t in old if "distance" in t), 1.0)
    sed = {"incl": [float(x) for x in obs["incl"]], "distance": float(dist), "threads": 1}
    for k in ("tol", "max_rays"):
        if k in obs:
            sed[k] = obs[k]
    # kivor-observe's scattered light (--scattered, --scattered-tol) for the SEDs and the images alike.
    scat = {k: obs[k] for k in ("scattered", "scattered_tol") if k in obs}
    sed.update(scat)
    out = [sed]
    if obs.get("image_lambda"):
        img = {"image": True, "incl": sed["incl"], "distance": sed["distance"],
               "lambda": [float(x) for x in obs["image_lambda"]], "threads": 1}
        img.update(scat)
        for k in ("npix", "size", "pa"):
            if "image_" + k in obs:
                img[k] = obs["image_" + k]
        out.append(img)
    return out


def expand(grid):
    """[(name, {axis name: value}, model file text)] of every model of the grid."""
    axes = grid["axes"]
    out = []
    combos = itertools.product(*[a[2] for a in axes]) if axes else [()]
    for i, combo in enumerate(combos):
        model = json.loads(json.dumps(grid["base_model"]))
        for (name, key, _), v in zip(axes, combo):
            _set(model, key, v)
        _absolute_files(model, os.path.dirname(grid["base"]))
        model["observe"] = observe_tables(grid["observe"], grid["base_model"])
        params = {a[0]: v for a, v in zip(axes, combo)}
        head = f"# model {i} of the grid {grid['path']}: " + ", ".join(f"{k} = {v!r}" for k, v in params.items())
        out.append((f"m{i:05d}", params, head + "\n" + to_toml(model)))
    return out


# ---- a TOML writer for the model files' subset (tables, arrays of tables, numbers, strings, lists) ----

def _toml_value(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        if math.isnan(v) or math.isinf(v):
            raise ModelError(f"{v} cannot stand in a model file")
        return repr(v)
    if isinstance(v, str):
        return json.dumps(v)
    if isinstance(v, list):
        return "[" + ", ".join(_toml_value(x) for x in v) + "]"
    raise ModelError(f"{v!r}: no TOML value")


def _is_table_list(v):
    return isinstance(v, list) and v and all(isinstance(x, dict) for x in v)


def _toml_table(d, prefix, lines, array=False):
    scalars = [(k, v) for k, v in d.items() if not isinstance(v, dict) and not _is_table_list(v)]
    subs = [(k, v) for k, v in d.items() if isinstance(v, dict) or _is_table_list(v)]
    if prefix and (scalars or array or not subs):
        lines.append(f"[[{prefix}]]" if array else f"[{prefix}]")
    for k, v in scalars:
        lines.append(f"{_key(k)} = {_toml_value(v)}")
    if scalars or array:
        lines.append("")
    for k, v in subs:
        name = f"{prefix}.{_key(k)}" if prefix else _key(k)
        if isinstance(v, dict):
            _toml_table(v, name, lines)
        else:
            for t in v:
                _toml_table(t, name, lines, array=True)


def _key(k):
    return k if k.replace("_", "").replace("-", "").isalnum() else json.dumps(k)


def to_toml(model):
    lines = []
    _toml_table(model, "", lines)
    return "\n".join(lines).rstrip("\n") + "\n"


# ---- one model, on a worker ----

def _digest(text):
    return hashlib.sha256(text.encode()).hexdigest()


def read_done(directory, digest=None):
    """The done-record of a model directory where it exists and (with digest) matches, else None."""
    p = os.path.join(directory, DONE)
    try:
        with open(p) as f:
            rec = json.load(f)
    except (OSError, ValueError):
        return None
    if digest is not None and rec.get("digest") != digest:
        return None
    return rec


def _write_atomic(path, text):
    tmp = f"{path}.tmp.{os.getpid()}.{uuid.uuid4().hex[:8]}"
    with open(tmp, "w") as f:
        f.write(text)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)


@contextlib.contextmanager
def _output_to(path):
    """Standard output and error of this process and its children into the file path."""
    sys.stdout.flush()
    sys.stderr.flush()
    saved = os.dup(1), os.dup(2)
    with open(path, "a") as log:
        os.dup2(log.fileno(), 1)
        os.dup2(log.fileno(), 2)
        try:
            with contextlib.redirect_stdout(log), contextlib.redirect_stderr(log):
                yield
        finally:
            sys.stdout.flush()
            sys.stderr.flush()
            os.dup2(saved[0], 1)
            os.dup2(saved[1], 2)
            os.close(saved[0])
            os.close(saved[1])


def _message(log):
    """The last lines of a model's log that say what went wrong."""
    try:
        with open(log, errors="replace") as f:
            lines = [ln.strip() for ln in f if ln.strip()]
    except OSError:
        return "no log"
    hits = [ln for ln in lines if "ERROR" in ln or "error:" in ln]
    return " | ".join(hits[-3:] if hits else lines[-3:])


def _command(build_parser, argv):
    """One kivor-tools command (make, run) in this process, as the command line runs it: a fault is the
    line "kivor-tools: error: ..." and status 2."""
    from . import build as kbuild
    from .commands.common import PROG, warnings_as_lines
    warnings_as_lines(PROG)
    try:
        args = build_parser().parse_args(argv)
        return args.func(args) or 0
    except (ModelError, OSError, ValueError, ArithmeticError) as e:
        print(f"{PROG}: error: {argv[0]}: {e}", file=sys.stderr)
        return 2
    except SystemExit as e:
        return e.code if isinstance(e.code, int) else 2
    finally:
        kbuild.use_build(None)
        kbuild.override(None)


def run_model(out, name, text, build_parser, env=None, np_=1):
    """Run the model `name` of the study in OUT (its model file's text), unless its done-record matches;
    build_parser: the command line's parser (kivortools.cli.build_parser), whose make and run it runs;
    np_ > 1 runs kivor under mpirun with that many ranks (a large model on a worker of several cores).
    Returns the done-record (a dict).  Safe to run twice at once or again after a killed attempt: each
    attempt works in a scratch directory of its own and only a finished one is moved into place."""
    digest = _digest(text)
    final = os.path.join(out, name)
    rec = read_done(final, digest)
    if rec is not None:
        return rec
    for k, v in (env or {}).items():
        os.environ[k] = v
    host = socket.gethostname()
    scratch = os.path.join(out, SCRATCH, f"{name}.{host}.{os.getpid()}.{uuid.uuid4().hex[:8]}")
    os.makedirs(scratch)
    with open(os.path.join(scratch, "grid-model.toml"), "w") as f:
        f.write(text)
    log = os.path.join(scratch, "grid.log")
    rec = {"name": name, "digest": digest, "host": host, "pid": os.getpid(), "status": "ok", "message": "",
           "t_make": 0.0, "t_run": 0.0, "started": time.time()}
    t0 = time.monotonic()
    try:
        with _output_to(log):
            status = _command(build_parser, ["make", os.path.join(scratch, "grid-model.toml"), scratch])
            rec["t_make"] = time.monotonic() - t0
            if status == 0:
                t1 = time.monotonic()
                status = _command(build_parser, ["run", scratch] + (["--np", str(np_)] if np_ > 1 else []))
                rec["t_run"] = time.monotonic() - t1
        if status != 0:
            rec["status"], rec["message"] = "failed", f"exit status {status}: {_message(log)}"
        else:
            from .observed import read_sed
            sed = read_sed(os.path.join(scratch, "sed_observed.dat"), units=False)
            rec["lam"] = [float(x) for x in sed.lam]
            rec["incl"] = [float(x) for x in sed.incl]
            rec["distance"] = float(sed.distance)
            rec["flux"] = [[float(x) for x in row] for row in np.atleast_2d(sed.flux)]
    except Exception as e:      # noqa: BLE001 - a model's fault is its record, the study goes on
        rec["status"], rec["message"] = "failed", f"{type(e).__name__}: {e} | {_message(log)}"
    rec["t_total"] = time.monotonic() - t0
    rec["ended"] = time.time()
    rec["message"] = rec["message"].replace(scratch, final)[:500]     # the same message from any attempt
    # Into place: an older directory (a failed or stale attempt) is moved aside first.
    if os.path.exists(final):
        old = os.path.join(out, SCRATCH, f"old.{name}.{uuid.uuid4().hex[:8]}")
        os.replace(final, old)
        shutil.rmtree(old, ignore_errors=True)
    os.replace(scratch, final)
    _write_atomic(os.path.join(final, DONE), json.dumps(rec))
    return rec


# ---- the study ----

def cores():
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)


class Progress:
    """A one-line progress bar on stderr: models done, failed, the ETA."""

    def __init__(self, total, skipped, stream=None):
        self.total, self.done, self.failed = total, skipped, 0
        self.start, self.first = time.monotonic(), skipped
        self.stream = stream or sys.stderr
        self.tty = hasattr(self.stream, "isatty") and self.stream.isatty()

    def update(self, rec=None):
        if rec is not None:
            self.done += 1
            self.failed += rec.get("status") != "ok"
        ran = self.done - self.first
        el = time.monotonic() - self.start
        eta = "?" if ran == 0 else _hms(el / ran * (self.total - self.done))
        width = 30
        fill = int(width * self.done / max(1, self.total))
        line = (f"[{'#' * fill}{'.' * (width - fill)}] {self.done}/{self.total} done, {self.failed} failed, "
                f"elapsed {_hms(el)}, ETA {eta}")
        if self.tty:
            self.stream.write("\r" + line + ("\n" if self.done == self.total else ""))
        else:
            self.stream.write(line + "\n")
        self.stream.flush()


def _hms(s):
    s = int(round(s))
    return f"{s // 3600}:{s % 3600 // 60:02d}:{s % 60:02d}"


def run_study(grid_path, out, build_parser, scheduler=None, workers=None, say=print, retry_failed=False,
              np_=1):
    """Expand the grid into OUT, run the models not yet done on the cluster (a LocalCluster of `workers`
    processes, default the cores of this process, or the scheduler at `scheduler`), write the table.
    build_parser: the command line's parser (kivortools.cli.build_parser).  Returns the records in the grid's order."""
    try:
        import dask.distributed  # noqa: F401
    except ImportError:
        raise ModelError("kivor-tools grid needs Dask distributed (Debian: python3-distributed)") from None
    have_table()
    grid = load_grid(grid_path)
    models = expand(grid)
    out = os.path.abspath(out)
    os.makedirs(os.path.join(out, SCRATCH), exist_ok=True)
    shutil.copyfile(grid["path"], os.path.join(out, "grid.toml"))
    recs = {}
    todo = []
    for name, params, text in models:
        rec = read_done(os.path.join(out, name), _digest(text))
        if rec is not None and (rec["status"] == "ok" or not retry_failed):
            recs[name] = rec
        else:
            todo.append((name, text))
    say(f"{len(models)} models in {out}: {len(recs)} already done, {len(todo)} to run")
    # The kivor build and its cache as this process sees them (the workers import kivortools themselves:
    # a local cluster's from this process's path, a remote one's from its PYTHONPATH or installation).
    env = {k: os.environ[k] for k in ("KIVOR", "KIVOR_SOURCE", "XDG_CACHE_HOME") if k in os.environ}
    closing = None
    if todo:
        params_of = {name: params for name, params, _ in models}
        queue = ModelQueue([(name, text, params_of[name]) for name, text in todo])
        with _main_not_reimported():
            closing = _run_todo(out, queue, env, build_parser, scheduler, workers, recs, len(models), say, np_)
    try:
        shutil.rmtree(os.path.join(out, SCRATCH), ignore_errors=True)
        ordered = [(name, params, recs[name]) for name, params, _ in models]
        path = write_table(os.path.join(out, TABLE), grid, ordered)
    finally:
        if closing is not None:        # the cluster shuts down while the table is written
            closing.join()
    nfail = sum(r["status"] != "ok" for _, _, r in ordered)
    say(f"{path}: {len(ordered)} models, {len(ordered) - nfail} ok, {nfail} failed")
    return ordered


def estimated_cost(text):
    """The work of a model as its file tells before it is made: its photon packages times the cells that
    each package crosses (radial plus theta points) [arbitrary units]."""
    import tomllib
    try:
        m = tomllib.loads(text)
    except ValueError:
        return 1.0
    grid = m.get("grid", {})
    nphot = m.get("params", {}).get("nphot", 1)
    cells = grid.get("radius", {}).get("nr", 1) + grid.get("theta", {}).get("n", 1)
    try:
        return max(1.0, float(nphot) * float(cells))
    except (TypeError, ValueError):
        return 1.0


def _keys(params):
    return [(axis, repr(value)) for axis, value in params.items()]


class ModelQueue:
    """The models not yet handed to the cluster, the longest first, so that the last models to finish
    are short ones and no worker idles long at the study's end.

    A model's time is predicted as its estimated cost (estimated_cost) times a factor for each of its
    axis values, learnt from the models finished so far: log(time / estimated cost) fitted as a sum of a
    term per axis value (1 for a value not yet seen).  Of models of equal prediction (at the start: all of one estimate) the one with the most axis
    values not yet handed out goes first, then the golden-ratio sequence over their place in the grid:
    the first ones cover the values of every axis, and the factors are learnt early."""

    def __init__(self, items):
        """items: [(name, text, {axis name: value})] in the grid's order."""
        golden = (math.sqrt(5.0) - 1.0) / 2.0
        self.items = [{"name": n, "text": t, "params": p, "cost": estimated_cost(t),
                       "spread": (i * golden) % 1.0} for i, (n, t, p) in enumerate(items)]
        self.logs = []          # [(params, log(time / cost))] of the finished models
        self.handed = set()     # the (axis, value) of the models handed out
        self._terms = None      # the fitted terms, until the next model is learnt

    def __len__(self):
        return len(self.items)

    def learn(self, name, params, seconds, cost):
        if seconds > 0 and cost > 0:
            self.logs.append((params, math.log(seconds / cost)))
            self._terms = None

    def _factors(self):
        """{(axis, value): its term in log(time / cost)}: an additive model over the axes fitted to the
        finished models by backfitting (each axis's terms the mean residual of its values, in turn)."""
        if self._terms is not None:
            return self._terms
        if not self.logs:
            return {}
        mean = sum(v for _, v in self.logs) / len(self.logs)
        rows = [(_keys(params), v - mean) for params, v in self.logs]
        axes = sorted({key[0] for keys, _ in rows for key in keys})
        terms = {}
        for _ in range(10):
            for axis in axes:
                sums = {}
                for keys, y in rows:
                    own = [k for k in keys if k[0] == axis]
                    if own:
                        r = y - sum(terms.get(k, 0.0) for k in keys if k[0] != axis)
                        s, n = sums.get(own[0], (0.0, 0))
                        sums[own[0]] = (s + r, n + 1)
                for key, (s, n) in sums.items():
                    terms[key] = s / n
        self._terms = terms
        return terms

    def predicted(self, item, factors=None):
        """The predicted log time of a model, up to a constant: log(cost) plus the learnt axis terms."""
        factors = self._factors() if factors is None else factors
        return math.log(item["cost"]) + sum(factors.get(key, 0.0) for key in _keys(item["params"]))

    def pop(self):
        """The model to run next: (name, text, params, estimated cost)."""
        factors = self._factors()

        def rank(i):
            it = self.items[i]
            unseen = sum(key not in self.handed for key in _keys(it["params"]))
            return round(self.predicted(it, factors), 9), unseen, -it["spread"]
        it = self.items.pop(max(range(len(self.items)), key=rank))
        self.handed.update(_keys(it["params"]))
        return it["name"], it["text"], it["params"], it["cost"]


def _run_todo(out, queue, env, build_parser, scheduler, workers, recs, total, say, np_):
    """Run the queue's models on the cluster, handing out a new one as each finishes (so that the next
    is chosen with what the finished ones taught), as many in flight as the cluster has worker threads
    (looked at again every two seconds, for workers that join later; while a local cluster's workers
    start, every 50 ms).  Returns the thread that closes the client and the cluster (the caller joins
    it), or closes them before an exception goes on."""
    import threading
    from dask.distributed import Client, LocalCluster, as_completed
    cluster = None
    if scheduler:
        client = Client(scheduler)
        target = None
    else:
        # The workers are started in the background, and each takes its first model as soon as it is up
        # (the processes come up over a second or two: waiting for the last would idle the first).
        target = min(workers or max(1, cores() // np_), len(queue))
        cluster = LocalCluster(n_workers=0, threads_per_worker=1, processes=True, dashboard_address=None,
                               host="127.0.0.1")
        client = Client(cluster)
        cluster.scale(target)

    def close():
        client.close()
        if cluster is not None:
            cluster.close()

    lock = threading.Lock()
    finished = threading.Event()
    try:
        say(f"running on {client.scheduler.address} with "
            f"{target if target is not None else len(client.scheduler_info()['workers'])} workers")
        bar = Progress(total, len(recs))
        futures = {}
        state = {"threads": 0}
        running = as_completed()

        def hand_out():
            # One model per worker thread: a second one queued on a busy worker could wait there behind a
            # long model while another worker idles.
            slots = max(1, sum(client.nthreads().values()))
            with lock:
                state["threads"] = slots
                while queue and len(futures) < slots:
                    name, text, params, cost = queue.pop()
                    f = client.submit(run_model, out, name, text, build_parser, env, np_, pure=False,
                                      key=f"kivor-model-{name}-{_digest(text)[:16]}")
                    futures[f] = (name, params, cost)
                    running.add(f)

        def top_up():
            # Often while the local cluster's workers come up, then every two seconds.
            def pause():
                return 0.05 if target is not None and state["threads"] < target else 2.0
            while not finished.wait(pause()) and queue:
                try:
                    hand_out()
                except Exception:       # noqa: BLE001 - the client is closing; the main loop goes on
                    return

        hand_out()
        threading.Thread(target=top_up, name="kivor-grid-top-up", daemon=True).start()
        for f in running:
            with lock:
                name, params, cost = futures.pop(f)
            try:
                rec = f.result()
            except Exception as e:       # noqa: BLE001 - e.g. KilledWorker: the model killed workers
                rec = {"name": name, "status": "failed", "message": f"{type(e).__name__}: {e}"[:500],
                       "t_make": 0.0, "t_run": 0.0, "t_total": 0.0}
            if rec["status"] == "ok":
                with lock:
                    queue.learn(name, params, float(rec.get("t_total", 0.0)), cost)
            recs[name] = rec
            bar.update(rec)
            hand_out()
    except BaseException:
        finished.set()
        close()
        raise
    finished.set()
    closing = threading.Thread(target=close, name="kivor-grid-close")
    closing.start()
    return closing


@contextlib.contextmanager
def _main_not_reimported():
    """The worker processes of a local cluster are started by multiprocessing's spawn, which imports the
    parent's main script again in each: a script that runs the command line at import (tools/kivor-tools,
    python3 -m kivortools) would start a study in every worker.  Its __file__ and __spec__ are hidden meanwhile."""
    main = sys.modules.get("__main__")
    saved = {k: getattr(main, k) for k in ("__file__", "__spec__") if main is not None and hasattr(main, k)}
    if main is not None and "__file__" in saved:
        delattr(main, "__file__")
    if main is not None:
        main.__spec__ = None
    try:
        yield
    finally:
        for k, v in saved.items():
            setattr(main, k, v)
        if main is not None and "__spec__" not in saved:
            del main.__spec__


def have_table():
    try:
        from astropy.table import Table  # noqa: F401
    except ImportError:
        raise ModelError("the grid's table is a FITS table written with astropy (Debian: python3-astropy), "
                         "which is not installed") from None


def write_table(path, grid, ordered):
    """The FITS binary table of the study: one row per model (name, the parameters, status, message,
    timings [s], the wavelengths [micron] and F_nu [Jy] at every inclination, NaN where the model failed).
    The header holds the inclinations (INCL1...), the distance and the axes' keys."""
    from astropy.table import Table
    lams = [len(r.get("lam", [])) for _, _, r in ordered]
    nf = max(lams) if lams else 0
    incl = [float(x) for x in grid["observe"]["incl"]]
    ni = len(incl)
    t = Table()
    t["name"] = [n for n, _, _ in ordered]
    for name, key, values in grid["axes"]:
        col = [p[name] for _, p, _ in ordered]
        t[name] = np.array(col)
    t["status"] = [r["status"] for _, _, r in ordered]
    t["message"] = [r.get("message", "") or "-" for _, _, r in ordered]
    for k in ("t_make", "t_run", "t_total"):
        t[k] = np.array([float(r.get(k, 0.0)) for _, _, r in ordered])
    lam = np.full((len(ordered), nf), np.nan)
    flux = np.full((len(ordered), ni, nf), np.nan)
    for i, (_, _, r) in enumerate(ordered):
        if r["status"] == "ok":
            n = len(r["lam"])
            lam[i, :n] = r["lam"]
            flux[i, :, :n] = r["flux"]
    t["lam"] = lam
    t["flux"] = flux
    t.meta["NINCL"] = ni
    for j, x in enumerate(incl, 1):
        t.meta[f"INCL{j}"] = x
    dist = next((r["distance"] for _, _, r in ordered if r["status"] == "ok"), float("nan"))
    t.meta["DISTANCE"] = dist
    t.meta["NAXES"] = len(grid["axes"])
    for j, (name, key, _) in enumerate(grid["axes"], 1):
        t.meta[f"AXNAME{j}"] = name
        t.meta[f"AXKEY{j}"] = key
    tmp = path + ".tmp.fits"
    t.write(tmp, format="fits", overwrite=True)
    os.replace(tmp, path)
    return path


def read_table(path):
    """The study's table: (astropy Table, parameter names, inclinations, distance [pc])."""
    have_table()
    from astropy.table import Table
    if not os.path.exists(path):
        raise ModelError(f"{path}: no such file")
    t = Table.read(path, format="fits")
    names = [t.meta[f"AXNAME{j}"] for j in range(1, int(t.meta.get("NAXES", 0)) + 1)]
    incl = np.array([t.meta[f"INCL{j}"] for j in range(1, int(t.meta["NINCL"]) + 1)], dtype=float)
    for c in ("status", "message", "name"):
        t[c] = [s.strip() for s in t[c]]
    return t, names, incl, float(t.meta["DISTANCE"])
