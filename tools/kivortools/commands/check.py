"""kivor-tools check: a model directory read as the solver will read it, before a run."""

from .common import add_command, existing_dir


def cmd_check(a):
    from ..check import check_model
    rep = check_model(existing_dir(a.dir))
    for line in rep.lines:
        print(line)
    return 1 if rep.errors or rep.warnings else 0


def register(sub, parents):
    p = add_command(sub, parents, "check", cmd_check,
                    "check a model directory before a run (exit status 1 on findings)")
    p.add_argument("dir", nargs="?", default=".")
