"""What every kivor-tools command shares: argument types, the parser class whose errors are
one line, the options --version and --kivor, the capacities' build, and the helpers of the
scripts built on the tools.

Lengths on the command line are in AU, stellar radius and mass in solar units,
wavelengths and grain radii in micron, densities in g/cm^3; the files are in cgs.  Every
bad argument or file ends with one line `kivor-tools: error: ...` on standard error and
exit status 2; warnings are lines `kivor-tools: warning: ...`.
"""

import argparse
import math
import os
import sys
import warnings

from .. import ModelError, __version__
from .. import build as kbuild

PROG = "kivor-tools"


# ------------------------------------------------------------------- argument types
def number(text):
    try:
        v = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    if not math.isfinite(v):
        raise argparse.ArgumentTypeError(f"{text!r} is not a finite number")
    return v


def positive(text):
    v = number(text)
    if v <= 0.0:
        raise argparse.ArgumentTypeError(f"must be positive, got {text}")
    return v


def not_negative(text):
    v = number(text)
    if v < 0.0:
        raise argparse.ArgumentTypeError(f"must not be negative, got {text}")
    return v


def at_least_one(text):
    v = number(text)
    if v < 1.0:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {text}")
    return v


def integer(lo=None, hi=None):
    def parse(text):
        try:
            v = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not an integer") from None
        if (lo is not None and v < lo) or (hi is not None and v > hi):
            rng = f"{lo}..{hi}" if hi is not None else f"at least {lo}"
            raise argparse.ArgumentTypeError(f"must be {rng}, got {text}")
        return v
    return parse


def number_list(item, what):
    """A comma-separated list, each item parsed by `item`."""
    def parse(text):
        parts = [p.strip() for p in text.split(",")]
        if not text.strip() or any(not p for p in parts):
            raise argparse.ArgumentTypeError(f"expected {what} separated by commas, got {text!r}")
        out = []
        for p in parts:
            try:
                out.append(item(p))
            except argparse.ArgumentTypeError as e:
                raise argparse.ArgumentTypeError(f"{p!r} in {text!r}: {e}") from None
        return out
    return parse


def inclination(text):
    v = number(text)
    if not 0.0 <= v <= 180.0:
        raise argparse.ArgumentTypeError(f"an inclination lies between 0 and 180 deg, got {text}")
    return v


def inclinations(text):
    if text.strip() == "all":
        return "all"
    return number_list(inclination, "inclinations [deg]")(text)


def key_values(text, what):
    """'a=1,b=2' -> {'a': 1.0, 'b': 2.0}: every value a finite number, every key once."""
    out = {}
    for item in text.split(","):
        item = item.strip()
        if not item:
            continue
        k, eq, v = item.partition("=")
        k = k.strip()
        if not eq or not k:
            raise ModelError(f"{what}: expected key=value, got {item!r}")
        if k in out:
            raise ModelError(f"{what}: {k} given twice")
        try:
            out[k] = number(v.strip())
        except argparse.ArgumentTypeError as e:
            raise ModelError(f"{what}: {k}: {e}") from None
    return out


# --------------------------------------------------------------------------- the parser
class Parser(argparse.ArgumentParser):
    """An argument parser whose errors are one line `kivor-tools: error: ...` (after the
    usage) and exit status 2."""

    def error(self, message):
        self.print_usage(sys.stderr)
        prog, _, where = self.prog.partition(" ")
        self.exit(2, f"{prog}: error: {where + ': ' if where else ''}{message}\n")


class KivorAction(argparse.Action):
    """--kivor PATH: the binary to take the capacities from, from this option on."""

    def __call__(self, parser, namespace, values, option_string=None):
        setattr(namespace, self.dest, values)
        kbuild.use_build(values)


class VersionAction(argparse.Action):
    """--version: the tools' version and the kivor build whose capacities they use."""

    def __init__(self, option_strings, dest=argparse.SUPPRESS, default=argparse.SUPPRESS,
                 help="print the version of the tools and of the kivor build they use"):
        super().__init__(option_strings, dest, default=default, nargs=0, help=help)

    def __call__(self, parser, namespace, values, option_string=None):
        print(version_text())
        parser.exit(0)


def version_text():
    lines = [f"{PROG} {__version__}"]
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", kbuild.BuildWarning)
            b = kbuild.current()
    except ModelError as e:
        lines.append(f"kivor build: {e}")
        return "\n".join(lines)
    lines.append(f"capacities of {b.describe()}:")
    lines.append("  " + " ".join(f"{k}={v}" for k, v in b.capacities().items()))
    return "\n".join(lines)


def options_of_every_command():
    """The parent parser of the top level and of every subcommand: --version and --kivor."""
    common = Parser(add_help=False)
    common.add_argument("--version", action=VersionAction)
    common.add_argument("--kivor", metavar="PATH", action=KivorAction,
                        help="the kivor binary whose capacities to check against (default: $KIVOR, "
                             "the source tree's build/kivor, kivor on PATH)")
    return common


def add_command(sub, parents, name, fn, help_):
    """The subparser of command `name`, run by fn(args)."""
    p = sub.add_parser(name, help=help_, description=help_, parents=list(parents))
    p.set_defaults(func=fn)
    return p


def model_dir(p):
    p.add_argument("--dir", default=".", help="model directory (default .)")


# ----------------------------------------------------------------------------- helpers
def path_in(args, name):
    """The file `name` of the command's model directory."""
    return os.path.join(args.dir, name)


def announce_build():
    """The build whose capacities this command checks against; says which on stderr."""
    b = kbuild.current()
    print(f"{PROG}: capacities of {b.describe()}", file=sys.stderr)
    return b


def existing_dir(d):
    if not os.path.isdir(d):
        raise ModelError(f"{d}: no such directory")
    return d


def warn(text):
    """A warning line `kivor-tools: warning: ...` on standard error."""
    print(f"{PROG}: warning: {text}", file=sys.stderr)


# ------------------------------------------------------------------ scripts on the tools
def warnings_as_lines(prog):
    def show(message, category, filename, lineno, file=None, line=None):
        print(f"{prog}: warning: {message}", file=sys.stderr)
    warnings.showwarning = show


def script_parser(prog, description):
    """The argument parser of a script built on the tools (the examples' make_inputs.py):
    errors as for kivor-tools, and --version."""
    ap = Parser(prog=prog, description=description)
    ap.add_argument("--version", action="version", version=f"{prog} (kivor-tools {__version__})")
    return ap


def run_script(prog, fn, *args):
    """fn(*args) as the work of a script: a bad model ends in `prog: error: ...` and status
    2, warnings are lines `prog: warning: ...`.  Returns the exit status."""
    warnings_as_lines(prog)
    try:
        fn(*args)
    except ModelError as e:
        print(f"{prog}: error: {e}", file=sys.stderr)
        return 2
    except OSError as e:
        print(f"{prog}: error: {e.filename or prog}: {e.strerror or e}", file=sys.stderr)
        return 2
    return 0
