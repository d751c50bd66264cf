"""kivor-tools run: kivor (and kivor-observe where the model file asks for it) with a build whose
capacities fit the model.

The capacities a model needs are read from its input files (grid sizes, frequencies, dust species,
grain sizes, temperature ranges, ntemp of kivor.inp).  When the build the tools find (build.current())
holds them, it runs the model; otherwise a build with the larger capacities is made once in the user's
cache, $XDG_CACHE_HOME/kivor/builds/<key> (default ~/.cache/kivor/builds/<key>), the key naming the
capacities, and reused by every later run that fits it.  A lock on the entry (flock) keeps two runs from
building it twice: the second waits and then takes the finished build.
"""

import fcntl
import os
import subprocess
import sys

from . import ModelError
from . import build as kbuild

# Short names of the capacities in a cache key.
KEY_NAMES = {"FRSIZE_X": "x", "FRSIZE_Y": "y", "FRSIZE_FREQ": "f", "DUST_SPECIES_MAX": "s",
             "DUST_SIZE_MAX": "a", "DUST_TRANGE_MAX": "t", "DB_NTEMP_MAX": "n", "DIFF_NMAX": "d",
             "MPI": "mpi"}
DONE = "kivor-build-done"          # the stamp of a finished cache entry


def model_needs(directory):
    """The capacities the model in directory needs, as a dict (names of build.DEFAULTS, without
    DIFF_NMAX, which the Monte Carlo run decides, and MPI)."""
    from .density import read_dustdens
    from .grids import read_frequency, read_radius, read_theta
    from .opacity import read_dustopac_setup
    from .params import read_kivor_inp
    p = lambda name: os.path.join(directory, name)
    th, mirror = read_theta(p("theta.inp"))
    species = read_dustopac_setup(directory)
    rho = read_dustdens(p("dustdens.inp"))
    params = read_kivor_inp(p("kivor.inp")) if os.path.exists(p("kivor.inp")) else {}
    return {"FRSIZE_X": int(read_radius(p("radius.inp")).size),
            "FRSIZE_Y": int(2 * th.size if mirror else th.size),
            "FRSIZE_FREQ": int(read_frequency(p("frequency.inp")).size),
            "DUST_SPECIES_MAX": max(len(species), int(rho.shape[0])),
            "DUST_SIZE_MAX": max(sp.opacity.nsize for sp in species),
            "DUST_TRANGE_MAX": max(sp.opacity.nranges for sp in species),
            "DB_NTEMP_MAX": int(params.get("ntemp", kbuild.DEFAULTS["DB_NTEMP_MAX"]))}


def too_small(build, needs, mpi=False):
    """[(name, needed, held)] of the capacities of build that the model outgrows."""
    out = [(k, v, getattr(build, k)) for k, v in needs.items() if v > getattr(build, k)]
    if mpi and not build.MPI:
        out.append(("MPI", 1, 0))
    return out


def capacities_for(needs, mpi=False):
    """The capacities of a build that fits: the defaults, raised where the model needs more
    (FRSIZE_Y even)."""
    caps = dict(kbuild.DEFAULTS)
    for k, v in needs.items():
        caps[k] = max(caps[k], v)
    caps["FRSIZE_Y"] += caps["FRSIZE_Y"] % 2
    caps["MPI"] = 1 if mpi else 0
    return caps


def cache_dir(environ=None):
    environ = os.environ if environ is None else environ
    base = environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "kivor", "builds")


def cache_key(caps):
    return "-".join(f"{KEY_NAMES[k]}{caps[k]}" for k in kbuild.DEFAULTS)


def source_tree():
    """The source tree to build kivor from: $KIVOR_SOURCE, or the repository the tools run from."""
    given = os.environ.get("KIVOR_SOURCE")
    if given:
        root = given
    elif kbuild.SOURCE_TREE_BINARY:
        root = os.path.dirname(os.path.dirname(kbuild.SOURCE_TREE_BINARY))
    else:
        raise ModelError("no KIVOR source tree to build from: set KIVOR_SOURCE to the repository "
                         "(the directory of CMakeLists.txt)")
    if not os.path.isfile(os.path.join(root, "CMakeLists.txt")):
        raise ModelError(f"{root}: no CMakeLists.txt, so no KIVOR source tree to build kivor from")
    return os.path.abspath(root)


def cached_build(caps, jobs, say, observe=False):
    """The kivor binary of the cache entry for these capacities, built first where the entry has none
    (under a lock on the entry).  say(text) is told what happens."""
    entry = os.path.join(cache_dir(), cache_key(caps))
    os.makedirs(entry, exist_ok=True)
    binary = os.path.join(entry, "kivor")
    with open(os.path.join(entry, "lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            if not os.path.exists(os.path.join(entry, DONE)):
                src = source_tree()
                say(f"building kivor with the capacities {cache_key(caps)} from {src} into {entry} "
                    f"({jobs} jobs; once, later runs reuse it)")
                defs = [f"-D{k}={v}" for k, v in caps.items() if k != "MPI"]
                _build_step(["cmake", "-S", src, "-B", entry, "-DCMAKE_BUILD_TYPE=Release",
                             "-DKIVOR_BUILD_TESTS=OFF", "-DKIVOR_BUILD_BENCH=OFF",
                             f"-DKIVOR_MPI={'ON' if caps['MPI'] else 'OFF'}"] + defs, entry)
                _build_step(["cmake", "--build", entry, "-j", str(jobs), "--target", "kivor"], entry)
                with open(os.path.join(entry, DONE), "w") as f:
                    f.write(f"{src}\n")
            else:
                say(f"using the cached kivor build {entry}")
            if observe and not os.path.exists(os.path.join(entry, "kivor-observe")):
                # The ray tracer only where libcfitsio is installed: without it the target does not exist,
                # and kivor still runs (run_model then says that kivor-observe is missing).
                try:
                    _build_step(["cmake", "--build", entry, "-j", str(jobs), "--target", "kivor-observe"], entry)
                except ModelError as e:
                    say(f"kivor-observe could not be built in {entry} (is libcfitsio installed?): "
                        + str(e).splitlines()[-1])
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)
    return binary


def _build_step(argv, entry):
    res = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    if res.returncode != 0:
        tail = res.stdout.decode("utf-8", "replace").strip().splitlines()[-15:]
        raise ModelError(f"building kivor in {entry} failed ({' '.join(argv[:3])} ... exit status "
                         f"{res.returncode}):\n" + "\n".join(tail))


def cores():
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)


def choose_kivor(directory, np_=1, jobs=None, say=print, observe=False):
    """The kivor binary to run the model in directory: the build the tools find where it fits, else the
    cached build that fits (made first where needed).  Returns (path, Build or None)."""
    needs = model_needs(directory)
    mpi = np_ > 1
    try:
        present = kbuild.current()
    except ModelError:
        present = None
    if present is not None and present.path is not None:
        short = too_small(present, needs, mpi)
        if not short:
            say(f"using {present.describe()}: its capacities fit the model")
            return present.path, present
        say(f"{present.path} does not fit the model: "
            + ", ".join(f"{k} = {held} < {need}" if k != "MPI" else "not an MPI build"
                        for k, need, held in short))
    caps = capacities_for(needs, mpi)
    return cached_build(caps, jobs or min(4, cores()), say, observe), None


def run_model(directory, np_=1, jobs=None, observe_runs=(), say=print, threads=None):
    """kivor in directory (under mpirun -np N for N > 1), then kivor-observe once per argument list of
    observe_runs, with `threads` threads (default np_ where above 1, else kivor-observe's own default).
    Returns the exit status of the first program that fails, else 0."""
    threads = threads or (np_ if np_ > 1 else None)
    kivor, _ = choose_kivor(directory, np_, jobs, say, observe=bool(observe_runs))
    argv = (["mpirun", "-np", str(np_)] if np_ > 1 else []) + [kivor]
    say(f"running {' '.join(argv)} in {directory}")
    sys.stdout.flush()
    status = subprocess.run(argv, cwd=directory, stdin=subprocess.DEVNULL).returncode
    if status != 0:
        return status
    observe = os.path.join(os.path.dirname(kivor), "kivor-observe")
    for args in observe_runs:
        if not os.access(observe, os.X_OK):
            raise ModelError(f"the model file asks for kivor-observe, but {observe} does not exist (it is "
                             "built where libcfitsio is installed)")
        full = [observe] + list(args) + (["--threads", str(threads)] if threads and "--threads" not in args else [])
        say(f"running {' '.join(full)} in {directory}")
        sys.stdout.flush()
        status = subprocess.run(full, cwd=directory, stdin=subprocess.DEVNULL).returncode
        if status != 0:
            return status
    return 0
