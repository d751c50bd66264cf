"""The kivor build that will run the model, and its capacities.

The capacities of the solver (grid sizes, species, grain sizes, temperature points,
diffusion cells) are fixed when kivor is compiled (`cmake -DFRSIZE_X=200 ...`).  The
tools take them from the build itself: `kivor --version` prints

    kivor <version>
    FRSIZE_X=<n>
    ...
    MPI=<0|1>

(each line may begin with a blank, as every line kivor prints does).  The binary is
looked for in this order:

1. the path given explicitly (the command line's `--kivor PATH`, or `use_build(PATH)`),
2. the environment variable KIVOR,
3. build/kivor of the source tree these tools belong to (when they run from it),
4. `kivor` on PATH.

The first one found is asked; when none is found, or the one found does not answer with
its capacities (a build older than `--version`), the default capacities are used and a
warning says so.  An explicit path or a KIVOR that names no executable is an error.

The binary is asked in an empty temporary directory: a kivor that does not know
`--version` ignores its arguments and tries to run a model in its working directory, and
there it finds none and stops at once, without touching any file of the user.
"""

import dataclasses
import os
import re
import shutil
import subprocess
import tempfile
import warnings

from . import ModelError

# The capacity names in the order kivor --version prints them, with the defaults of the
# reference build (CMakeLists.txt).
DEFAULTS = {
    "FRSIZE_X": 130,          # radial grid points
    "FRSIZE_Y": 100,          # theta grid points over 0..pi, after mirror doubling
    "FRSIZE_FREQ": 130,       # frequencies
    "DUST_SPECIES_MAX": 2,    # dust species
    "DUST_SIZE_MAX": 1,       # grain sizes per species
    "DUST_TRANGE_MAX": 1,     # opacity temperature ranges per species
    "DB_NTEMP_MAX": 3000,     # temperature points of the emission tables (keyword ntemp)
    "DIFF_NMAX": 20000,       # cells of the diffusion system
    "MPI": 0,                 # 1 for a parallel (MPI) build
}

def _source_tree_binary():
    """build/kivor of the repository these tools run from, or None for an installed copy."""
    tools = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    root = os.path.dirname(tools)
    if os.path.isfile(os.path.join(tools, "setup.py")) and \
            os.path.isfile(os.path.join(root, "CMakeLists.txt")):
        return os.path.join(root, "build", "kivor")
    return None


SOURCE_TREE_BINARY = _source_tree_binary()

QUERY_TIMEOUT = 30.0


@dataclasses.dataclass(frozen=True)
class Build:
    """The capacities of one kivor build.  path is the binary that reported them (None for
    the defaults), version its version text, found_by how the binary was found."""
    FRSIZE_X: int = DEFAULTS["FRSIZE_X"]
    FRSIZE_Y: int = DEFAULTS["FRSIZE_Y"]
    FRSIZE_FREQ: int = DEFAULTS["FRSIZE_FREQ"]
    DUST_SPECIES_MAX: int = DEFAULTS["DUST_SPECIES_MAX"]
    DUST_SIZE_MAX: int = DEFAULTS["DUST_SIZE_MAX"]
    DUST_TRANGE_MAX: int = DEFAULTS["DUST_TRANGE_MAX"]
    DB_NTEMP_MAX: int = DEFAULTS["DB_NTEMP_MAX"]
    DIFF_NMAX: int = DEFAULTS["DIFF_NMAX"]
    MPI: int = DEFAULTS["MPI"]
    path: str = None
    version: str = None
    found_by: str = None

    def describe(self):
        """Which build the capacities come from, for messages."""
        if self.found_by == "unbounded":
            return "no build (capacities not checked: kivor-tools run builds a kivor that fits the model)"
        if self.path is None:
            return "the default build (no kivor build reported its capacities)"
        return f"the kivor build {self.path} ({self.version}, found by {self.found_by})"

    def capacities(self):
        """The capacities as a dict name -> value, in the order kivor prints them."""
        return {k: getattr(self, k) for k in DEFAULTS}

    def exceeded(self, name, count, what):
        """Message for a model that needs `count` (`what`) of capacity `name`."""
        return (f"{count} {what} exceed the capacity {name} = {getattr(self, name)} of "
                f"{self.describe()}; rebuild kivor with cmake -D{name}={count} (README, "
                f"Capacities) and point the tools to it (--kivor PATH or KIVOR)")


def resolve(build):
    """build, or the current one when it is None."""
    return current() if build is None else build


DEFAULT_BUILD = Build()

_LINE = re.compile(r"^([A-Z_]+)=(-?[0-9]+)$")


def parse_version_output(text):
    """The capacities in the output of `kivor --version` as a dict, with 'version'; None
    when the text is not that output (every capacity must be there, positive, MPI 0 or 1)."""
    lines = [line.strip() for line in text.splitlines() if line.strip()]
    if not lines:
        return None
    head = re.match(r"^kivor\s+(\S.*)$", lines[0])
    if not head:
        return None
    values = {}
    for line in lines[1:]:
        m = _LINE.match(line)
        if m and m.group(1) in DEFAULTS:
            values[m.group(1)] = int(m.group(2))
    if set(values) != set(DEFAULTS):
        return None
    if values["MPI"] not in (0, 1) or any(v < 1 for k, v in values.items() if k != "MPI"):
        return None
    values["version"] = "kivor " + head.group(1).strip()
    return values


def find_kivor(explicit=None, environ=None):
    """(path, how it was found) of the kivor binary to ask, or (None, None).

    Raises ModelError when the explicit path or KIVOR names no executable file."""
    environ = os.environ if environ is None else environ
    for given, how in ((explicit, "--kivor"), (environ.get("KIVOR") or None, "KIVOR")):
        if given is None:
            continue
        path = given if os.sep in given else (shutil.which(given) or given)
        if not (os.path.isfile(path) and os.access(path, os.X_OK)):
            raise ModelError(f"{how} {given}: no executable kivor there")
        return os.path.abspath(path), how
    if SOURCE_TREE_BINARY and os.path.isfile(SOURCE_TREE_BINARY) and \
            os.access(SOURCE_TREE_BINARY, os.X_OK):
        return SOURCE_TREE_BINARY, "the source tree's build/kivor"
    on_path = shutil.which("kivor", path=environ.get("PATH"))
    if on_path:
        return os.path.abspath(on_path), "PATH"
    return None, None


def query(path, timeout=QUERY_TIMEOUT):
    """Ask the binary for its capacities: a dict as parse_version_output gives, or None
    when it does not answer with them."""
    with tempfile.TemporaryDirectory(prefix="kivor-version-") as scratch:
        try:
            res = subprocess.run([path, "--version"], cwd=scratch, stdin=subprocess.DEVNULL,
                                 capture_output=True, timeout=timeout)
        except (OSError, subprocess.SubprocessError):
            return None
    return parse_version_output(res.stdout.decode("latin-1"))


_cache = {}
_selected = None
_override = None

# Capacities without bounds: a model written for `kivor-tools run`, which builds a kivor that fits it.
UNBOUNDED = Build(**{k: (0 if k == "MPI" else 10**9) for k in DEFAULTS}, found_by="unbounded")


def override(build):
    """Check against this Build (None: as found again) whatever binary is selected or found."""
    global _override
    _override = build


def use_build(path):
    """Take the capacities from this kivor binary from now on (the --kivor option)."""
    global _selected
    _selected = path


def current(explicit=None):
    """The Build whose capacities the tools check against (see the module text).

    The answer is cached per binary and KIVOR setting; when no binary answers, a warning
    is issued once and the defaults are returned."""
    if _override is not None and explicit is None:
        return _override
    explicit = explicit if explicit is not None else _selected
    key = (explicit, os.environ.get("KIVOR"), os.environ.get("PATH"))
    if key in _cache:
        return _cache[key]
    path, how = find_kivor(explicit)
    build = None
    if path is not None:
        values = query(path)
        if values is not None:
            build = Build(path=path, found_by=how, **values)
        else:
            warnings.warn(f"{path} (found by {how}) did not report its capacities "
                          "(kivor --version); using the default capacities "
                          + _defaults_text(), BuildWarning, stacklevel=2)
    else:
        warnings.warn("no kivor build found (--kivor PATH, KIVOR, build/kivor of the source "
                      "tree, PATH); using the default capacities " + _defaults_text(),
                      BuildWarning, stacklevel=2)
    build = build or DEFAULT_BUILD
    _cache[key] = build
    return build


def forget():
    """Forget the cached answers and the selected binary (tests; after a rebuild)."""
    global _selected, _override
    _cache.clear()
    _selected = None
    _override = None


def _defaults_text():
    return ", ".join(f"{k}={v}" for k, v in DEFAULTS.items() if k != "MPI")


class BuildWarning(UserWarning):
    """The capacities could not be taken from a kivor build."""
