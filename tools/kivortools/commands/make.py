"""kivor-tools make: every input file of a model from its model file (TOML)."""

import os
import sys

from .common import PROG, add_command


def cmd_make(a):
    from .. import build as kbuild
    from .. import modelfile
    parser = a.build_parser()
    if a.kivor is None and not os.environ.get("KIVOR"):
        # No build named: the model is written as it is, and `run` builds a kivor that fits it.
        kbuild.override(kbuild.UNBOUNDED)

    def run(argv):
        print(f"{PROG} {' '.join(argv)}", file=sys.stderr)
        args = parser.parse_args(argv)
        status = args.func(args)
        if status:
            raise SystemExit(status)
    try:
        modelfile.make(a.model, a.dir, run)
    except SystemExit as e:         # a step's bad argument: its parser has said which, in one line
        return e.code if isinstance(e.code, int) else 2
    print(f"{a.dir}: the input files of {a.model}, which is kept as {modelfile.RECORD} with its SHA-256 "
          f"digest in {modelfile.DIGEST}")


def register(sub, parents):
    p = add_command(sub, parents, "make", cmd_make,
                    "write every input file of a model from its model file (TOML)")
    p.add_argument("model", help="the model file (TOML)")
    p.add_argument("dir", help="the model directory to write")
