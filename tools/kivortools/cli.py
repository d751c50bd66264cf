"""The kivor-tools command line: `kivor-tools <command> ...` (installed), `tools/kivor-tools`
or `python3 -m kivortools` (source tree).

This module only parses and dispatches: each command lives in a module of
kivortools.commands, which adds its options to the parser (`register`) and holds the
function that runs it.  Every bad argument or file ends with one line
`kivor-tools: error: ...` on standard error and exit status 2; warnings are lines
`kivor-tools: warning: ...`.
"""

import os
import sys

from . import ModelError
from . import build as kbuild
from .commands import check, density, examples, grid, info, make, observed, opacity, params, plot, run
from .commands import beam, specindex, visibilities
from .commands import study
from .commands.common import PROG, Parser, options_of_every_command, warnings_as_lines
# The helpers of the scripts built on the tools (the examples' make_inputs.py), and the SEDs that
# `plot sed` draws, as callers have imported them from here.
from .commands.common import integer, run_script, script_parser  # noqa: F401
from .commands.plot import sed_curves  # noqa: F401

# The commands in the order of the help text.
COMMANDS = (grid, density, opacity, params, make, run, examples, info, check, plot, observed,
            beam, specindex, visibilities, study)

# Commands that only read a directory: it is not created for them.
READ_ONLY = ("info", "plot", "check", "observed", "run")


def build_parser():
    common = options_of_every_command()
    ap = Parser(prog=PROG, parents=[common],
                description="Set up KIVOR models, check them, and read and plot results.")
    sub = ap.add_subparsers(dest="command", required=True, metavar="COMMAND", parser_class=Parser)
    for module in COMMANDS:
        module.register(sub, [common])
    # `make` runs the other commands through this parser.
    ap.set_defaults(build_parser=build_parser)
    return ap


def main(argv=None):
    warnings_as_lines(PROG)
    try:
        return _main(argv)
    finally:
        kbuild.use_build(None)
        kbuild.override(None)


def _main(argv):
    try:
        args = build_parser().parse_args(argv)
    except ModelError as e:            # --kivor naming no executable, met by --version
        print(f"{PROG}: error: {e}", file=sys.stderr)
        return 2
    try:
        if getattr(args, "dir", None) and args.command not in READ_ONLY:
            os.makedirs(args.dir, exist_ok=True)
        status = args.func(args)
    except ModelError as e:
        print(f"{PROG}: error: {e}", file=sys.stderr)
        return 2
    except OSError as e:
        where = e.filename if e.filename else args.command
        print(f"{PROG}: error: {where}: {e.strerror or e}", file=sys.stderr)
        return 2
    except (ValueError, ArithmeticError, MemoryError) as e:
        print(f"{PROG}: error: {args.command}: {type(e).__name__}: {e}", file=sys.stderr)
        return 2
    return status or 0
