"""Every shell command of README.md, tools/README.md and the examples' READMEs runs as written,
from the top of a fresh copy of the repository.

Each README's command blocks (indented by four blanks, or fenced as sh/bash) run in order in a
copy of the tracked files, one bash process per block with `set -euo pipefail`.  The build is
stood in for by build/kivor, a wrapper around the kivor built in this tree that lowers nphot to
NPHOT (and nphotdiff in proportion) so that every run takes seconds, and build/kivor-observe, the
one built here with its SEDs limited to MAX_RAYS rays per inclination; examples/run-example finds
it as KIVOR and builds nothing.  pip installs into a scratch user base.  Commands that build,
run the whole test suite or the validation are not run (./run-tests runs those itself); their
blocks are still checked for shell syntax and for the scripts they name.  Afterwards the
examples' directories must be as committed: no command writes into them, and the commands that
regenerate their inputs give the same files.

Run by ./run-tests (cd tools && /usr/bin/python3 -m pytest -q doctests); it needs build/kivor.
"""
import glob
import os
import re
import shutil
import subprocess

import pytest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir))
KIVOR = os.path.join(ROOT, "build", "kivor")
KIVOR_OBSERVE = os.path.join(ROOT, "build", "kivor-observe")
# Enough packages that every cell of the READMEs' disks is reached: at 20,000 a cell at the outer edge of the
# disk-envelope models' midplane was missed by every package in a few per cent of seeds (stop 5828).
NPHOT = 100000
READMES = ["README.md", "tools/README.md"] + sorted(
    os.path.relpath(p, ROOT) for p in glob.glob(os.path.join(ROOT, "examples", "*", "README.md")))

# Commands that are not run here, with the reason.
NOT_RUN = [
    (re.compile(r"^(\./)?run-tests\b"), "the whole test suite"),
    (re.compile(r"^cmake\b"), "a build (build/kivor stands in for it)"),
    (re.compile(r"-m pytest\b"), "the tools' own tests, run by ./run-tests"),
    (re.compile(r"^validation/run-validation\b"), "the validation, run by ./run-tests"),
    (re.compile(r"^(mpirun|sbatch|apt-get|sudo)\b"), "needs MPI, a batch system or root"),
    (re.compile(r"^(\S+=\S+ )*dask\b|--scheduler\b"), "starts or uses the servers of a Dask cluster"),
]

WRAPPER = f'''#!/usr/bin/python3
"""kivor with at most {NPHOT} photon packages (nphotdiff scaled alike), for the command test."""
import os, re, sys
real = {KIVOR!r}
if len(sys.argv) == 1 and os.path.exists("kivor.inp"):
    text = open("kivor.inp").read()
    m = re.search(r"^\\s*nphot\\s*=\\s*(\\d+)", text, re.M)
    if m and int(m.group(1)) > {NPHOT}:
        f = {NPHOT} / int(m.group(1))
        text = re.sub(r"^(\\s*nphot\\s*=\\s*)\\d+", r"\\g<1>{NPHOT}", text, flags=re.M)
        text = re.sub(r"^(\\s*nphotdiff\\s*=\\s*)(\\d+)",
                      lambda d: d.group(1) + str(max(1, round(int(d.group(2)) * f))), text, flags=re.M)
        open("kivor.inp", "w").write(text)
os.execv(real, [real] + sys.argv[1:])
'''

MAX_RAYS = 10000
OBSERVE_WRAPPER = f'''#!/usr/bin/python3
"""kivor-observe with at most {MAX_RAYS} rays per SED inclination, for the command test."""
import os, sys
real = {KIVOR_OBSERVE!r}
args = sys.argv[1:]
if "--image" not in args and "--help" not in args and "--max-rays" not in args:
    args += ["--max-rays", "{MAX_RAYS}"]
os.execv(real, [real] + args)
'''


def command_blocks(text):
    """The command blocks of a markdown text: (line number, [command lines]), continuation
    lines (ending in a backslash) joined."""
    lines = text.split("\n")
    out, i = [], 0
    while i < len(lines):
        fence = re.match(r"^```(sh|bash|shell)\s*$", lines[i])
        if fence:
            j = i + 1
            while j < len(lines) and not lines[j].startswith("```"):
                j += 1
            body, start, i = lines[i + 1:j], i + 2, j + 1
        elif lines[i].startswith("    ") and lines[i].strip() and (i == 0 or not lines[i - 1].strip()):
            j = i
            while j < len(lines) and (lines[j].startswith("    ") or not lines[j].strip()):
                j += 1
            body, start, i = [x[4:] for x in lines[i:j]], i + 1, j
        else:
            i += 1
            continue
        cmds, cur = [], ""
        for x in body:
            if not x.strip():
                continue
            cur += x.rstrip()
            if cur.endswith("\\"):
                cur = cur[:-1] + " "
                continue
            cmds.append(cur)
            cur = ""
        out.append((start, cmds))
    return out


def _tracked_files():
    try:
        res = subprocess.run(["git", "ls-files", "--cached", "--others", "--exclude-standard", "-z"],
                             cwd=ROOT, capture_output=True, check=True)
        return [p for p in res.stdout.decode().split("\0") if p]
    except (OSError, subprocess.CalledProcessError):
        pytest.skip("not a git checkout: cannot tell the repository's files")


def fresh_copy(dest):
    """A copy of the repository's files (as in a fresh clone, with the working tree's changes)
    and build/kivor as the stand-in for the build."""
    for rel in _tracked_files():
        src = os.path.join(ROOT, rel)
        if not os.path.isfile(src):
            continue
        target = os.path.join(dest, rel)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(src, target)
    os.makedirs(os.path.join(dest, "build"), exist_ok=True)
    with open(os.path.join(dest, "build", "kivor"), "w") as f:
        f.write(WRAPPER)
    os.chmod(os.path.join(dest, "build", "kivor"), 0o755)
    # The ray tracer as built, its SEDs limited to MAX_RAYS rays per inclination: the temperatures of
    # NPHOT packages are noisy, and a near edge-on SED of a noisy disk takes its rays by the hundred
    # thousand to converge (a minute on two cores for the README's disk).
    if os.access(KIVOR_OBSERVE, os.X_OK):
        with open(os.path.join(dest, "build", "kivor-observe"), "w") as f:
            f.write(OBSERVE_WRAPPER)
        os.chmod(os.path.join(dest, "build", "kivor-observe"), 0o755)


def _not_run(cmd):
    for pattern, reason in NOT_RUN:
        if pattern.search(cmd):
            return reason
    return None


def _named_script(cmd):
    """The repository script a command starts with (e.g. examples/run-example), if any."""
    first = cmd.split()[0] if cmd.split() else ""
    return first if re.match(r"^\.?/?[\w.-]+(/[\w.-]+)+$", first) and not first.startswith("/") \
        else None


def test_every_readme_is_checked():
    assert {"README.md", "tools/README.md", "examples/disk_small/README.md"} <= set(READMES)
    for readme in READMES:
        with open(os.path.join(ROOT, readme)) as f:
            assert command_blocks(f.read()), f"{readme} has no command block"


def run_readme(readme, tmp):
    """Run the commands of one README in a fresh copy below tmp; returns what went wrong
    (an empty list when everything ran)."""
    repo = os.path.join(tmp, "repo")
    fresh_copy(repo)

    def example_files():
        return {p: open(p, "rb").read() for p in glob.glob(os.path.join(repo, "examples", "**", "*"),
                                                            recursive=True) if os.path.isfile(p)}
    before = example_files()
    user = os.path.join(tmp, "user")
    env = dict(os.environ, KIVOR=os.path.join(repo, "build", "kivor"), MPLBACKEND="Agg",
               PYTHONUSERBASE=user, PIP_CONFIG_FILE=os.devnull, PIP_NO_INDEX="1",
               PIP_DISABLE_PIP_VERSION_CHECK="1",
               PATH=os.path.join(user, "bin") + os.pathsep + os.environ.get("PATH", ""))
    with open(os.path.join(repo, readme)) as f:
        blocks = command_blocks(f.read())
    problems, ran = [], 0
    for line, cmds in blocks:
        where = f"{readme}:{line}"
        syntax = subprocess.run(["bash", "-n", "-c", "\n".join(cmds)], capture_output=True, text=True)
        if syntax.returncode != 0:
            problems.append(f"{where}: {syntax.stderr}")
        for cmd in cmds:
            script = _named_script(cmd)
            if script and not os.access(os.path.join(repo, script), os.X_OK):
                problems.append(f"{where}: {script} is no executable script")
        runnable = [c for c in cmds if not _not_run(c)]
        if not runnable:
            continue
        res = subprocess.run(["bash", "-c", "set -euo pipefail\n" + "\n".join(runnable)], cwd=repo,
                             env=env, capture_output=True, text=True, timeout=600)
        if res.returncode != 0:
            problems.append(f"{where}: exit status {res.returncode}\n{res.stdout[-3000:]}\n"
                            f"{res.stderr[-3000:]}")
        ran += len(runnable)
    if ran == 0 and readme != "README.md":
        problems.append(f"{readme}: no command of it ran")
    after = example_files()
    changed = sorted(os.path.relpath(p, repo) for p in set(after) | set(before)
                     if after.get(p) != before.get(p))
    if changed:
        problems.append(f"{readme}: its commands changed files of examples/: {changed}")
    return problems


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    """Every README run at once, a few at a time (the machine may be shared)."""
    from concurrent.futures import ThreadPoolExecutor
    base = tmp_path_factory.mktemp("readmes")
    workers = max(1, min(4, os.cpu_count() or 1))
    with ThreadPoolExecutor(workers) as pool:
        futures = {r: pool.submit(run_readme, r, str(base / r.replace("/", "_"))) for r in READMES}
        return {r: f.result() for r, f in futures.items()}


@pytest.mark.skipif(not os.access(KIVOR, os.X_OK), reason=f"{KIVOR} is not built (./run-tests builds it)")
@pytest.mark.parametrize("readme", READMES)
def test_readme_commands_run_as_written(readme, outcomes):
    assert not outcomes[readme], "\n".join(outcomes[readme])
