"""The parameter file kivor.inp (keyword layout: one 'name = value' line per keyword)."""

import numpy as np

from . import ModelError
from .constants import NTEMP_MAX
from .fortio import RecordReader, fmt_double, parse_double, write_lines

# The 18 keywords of the solver: name -> (type, default)
KEYWORDS = {
    "nphot": (int, 100000),
    "iseed": (int, -17933201),
    "imethod": (int, 2),
    "ifast": (int, 0),
    "enthres": (float, 0.01),
    "cntdump": (int, 10000000),
    "irestart": (int, 0),
    "itempdecoup": (int, 1),
    "iquantum": (int, 0),
    "istarsurf": (int, 1),
    "nphotdiff": (int, 0),
    "errtol": (float, 1e-10),
    "nvstr": (int, 0),
    "vserrtol": (float, 0.0),
    "ivstrt": (int, 1),
    "ntemp": (int, 3000),
    "temp0": (float, 0.009999999776482582),
    "temp1": (float, 100000.0),
}


def _value(name, v):
    typ = KEYWORDS[name][0]
    if typ is int:
        if isinstance(v, (bool, np.bool_)) or not float(v).is_integer():
            raise ModelError(f"kivor.inp: {name} must be an integer, got {v!r}")
        v = int(v)
        if not -2**31 <= v < 2**31:
            raise ModelError(f"kivor.inp: {name} = {v} does not fit a 32-bit integer")
        return v
    return float(v)


def check_params(values):
    """Validate keyword values; returns the full set (defaults filled in)."""
    unknown = sorted(set(values) - set(KEYWORDS))
    if unknown:
        raise ModelError("kivor.inp: unknown keyword(s) " + ", ".join(unknown) +
                         " (the solver stops on any unknown line)")
    p = {k: d for k, (_, d) in KEYWORDS.items()}
    for k, v in values.items():
        p[k] = _value(k, v)
    if p["nphot"] <= 0:
        raise ModelError("kivor.inp: nphot must be positive")
    if p["imethod"] in (0, 1):
        raise ModelError("kivor.inp: imethod = 0 and 1 are obsolete (use 2)")
    if p["irestart"] > 3:
        raise ModelError("kivor.inp: irestart must be 0 (fresh run) or 1, 2, 3")
    if p["iquantum"] > 0:
        raise ModelError("kivor.inp: iquantum > 0 is not supported by the solver")
    if p["nvstr"] > 0 and p["nphotdiff"] == 0:
        raise ModelError("kivor.inp: vertical-structure iteration (nvstr > 0) needs the "
                         "diffusion fix-up (nphotdiff > 0, e.g. 30)")
    if not 2 <= p["ntemp"] <= NTEMP_MAX:
        raise ModelError(f"kivor.inp: ntemp must be 2..{NTEMP_MAX}")
    if not 0.0 < p["temp0"] < p["temp1"]:
        raise ModelError("kivor.inp: need 0 < temp0 < temp1")
    if p["cntdump"] <= 0:
        raise ModelError("kivor.inp: cntdump must be positive")
    return p


def write_kivor_inp(path, values=None, all_keywords=False):
    """Write kivor.inp with the given keyword values (others stay at the solver's
    defaults; with all_keywords every keyword is written)."""
    values = dict(values or {})
    p = check_params(values)
    names = [k for k in KEYWORDS if all_keywords or k in values]
    lines = []
    for k in names:
        v = p[k]
        lines.append(f"{k} = {v if isinstance(v, int) else fmt_double(v)}")
    write_lines(path, lines)


def read_kivor_inp(path):
    """Read a keyword-layout kivor.inp; returns the full parameter set with defaults."""
    p = {k: d for k, (_, d) in KEYWORDS.items()}
    seen = set()
    with open(path) as f:
        for line in f:
            s = line.strip()
            if not s or s.startswith(";") or len(s) < 2:
                continue
            name, _, rest = s.partition("=")
            name = name.strip()
            val = rest.strip().split(";")[0].split()
            if name not in KEYWORDS or not val:
                raise ModelError(f"{path}: unknown line {s!r}")
            if name in seen:
                raise ModelError(f"{path}: keyword {name} given twice")
            seen.add(name)
            p[name] = int(val[0]) if KEYWORDS[name][0] is int else parse_double(val[0])
    return p
