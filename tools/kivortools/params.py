"""The parameter file kivor.inp (keyword layout: one 'name = value' line per keyword)."""

import math
import os
import re

import numpy as np

from . import ModelError
from .build import resolve
from .fortio import RecordReader, fmt_double, parse_double, parse_int, read_text, write_lines

# The keywords of the solver: name -> (type, default)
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
    "imrw": (int, 0),
    "iscat": (int, 0),
    "idiffgeom": (int, 0),
    "taudiffbnd": (float, 0.0),
}

# Neighbouring temperatures of the emission tables' grid may differ by at most this factor: a coarser
# grid makes the temperatures wrong by several per cent (the solver refuses it).
MAX_TEMP_STEP = 1.2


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


def check_params(values, build=None):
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
    build = resolve(build)
    if p["ntemp"] > build.DB_NTEMP_MAX:
        raise ModelError("kivor.inp: ntemp = " + build.exceeded("DB_NTEMP_MAX", p["ntemp"],
                                                               "temperature points"))
    if not (0.0 < p["temp0"] < p["temp1"] and math.isfinite(p["temp1"])):
        raise ModelError("kivor.inp: need 0 < temp0 < temp1, both finite")
    nmin = math.ceil(math.log(p["temp1"] / p["temp0"]) / math.log(MAX_TEMP_STEP)) + 1
    if p["ntemp"] < max(2, nmin):
        raise ModelError(f"kivor.inp: ntemp = {p['ntemp']} is too small for temp0 = {p['temp0']:g} .. "
                         f"temp1 = {p['temp1']:g} K: neighbouring grid temperatures may differ by a "
                         f"factor of at most {MAX_TEMP_STEP} (ntemp >= {nmin})")
    if p["cntdump"] <= 0:
        raise ModelError("kivor.inp: cntdump must be positive")
    return p


def _format(v):
    return str(v) if isinstance(v, int) else fmt_double(v)


# A keyword line: indentation, name, "=" with its blanks, the value, the rest (a comment).
_KEYWORD_LINE = re.compile(r"^([ \t]*)([^ \t=]+)([ \t]*=[ \t]*)([^ \t;\r]+)(.*)$", re.S)


def edit_kivor_inp(path, values, all_keywords=False, build=None):
    """Set the given keywords in kivor.inp and keep everything else of it: the other lines,
    comments and their order stay as they are, a given keyword's line gets the new value in
    place (its comment kept) and a keyword not yet in the file is added at its end (with
    all_keywords, also every keyword still missing, at the value the solver takes now).  A
    file that does not exist is written as write_kivor_inp writes it.  The result is checked
    as a whole (every keyword, as the solver reads it) before it replaces the file.  A file in
    the older positional layout is rewritten in the keyword layout with every value it held.
    Returns "written", "edited" or "converted"."""
    values = dict(values or {})
    unknown = sorted(set(values) - set(KEYWORDS))
    if unknown:
        raise ModelError("kivor.inp: unknown keyword(s) " + ", ".join(unknown))
    values = {k: _value(k, v) for k, v in values.items()}
    if not os.path.exists(path):
        write_kivor_inp(path, values, all_keywords, build)
        return "written"
    lines = _lines(path)
    if _positional(lines):
        p = read_kivor_inp(path)
        p.update(values)
        check_params(p, build)
        _replace(path, [f"{k} = {_format(v)}" for k, v in p.items()])
        return "converted"
    present = set()
    out = []
    for line in lines:
        name, _ = _split_line(line.replace("\t", " "))
        m = _KEYWORD_LINE.match(line)
        if name in values and m and m.group(2) == name:
            line = m.group(1) + name + m.group(3) + _format(values[name]) + m.group(5)
        if name in KEYWORDS:
            present.add(name)
        out.append(line)
    out += [f"{k} = {_format(values[k])}" for k in values if k not in present]
    if all_keywords:
        out += [f"{k} = {_format(d)}" for k, (_, d) in KEYWORDS.items() if k not in present and k not in values]
    check_params(_read_keywords(path, out), build)
    _replace(path, out)
    return "edited"


def _replace(path, lines):
    """The file's new lines, in Latin-1 as it was read (a comment in any encoding survives),
    written beside it and renamed over it, so that a failure leaves the old file.  A kivor.inp
    that is a link is written through the link (the link stays)."""
    path = os.path.realpath(path)
    tmp = f"{path}.tmp{os.getpid()}"
    try:
        with open(tmp, "w", encoding="latin-1", newline="") as f:
            f.write("".join(line + "\n" for line in lines))
        os.replace(tmp, path)
    finally:
        if os.path.exists(tmp):
            os.remove(tmp)


def write_kivor_inp(path, values=None, all_keywords=False, build=None):
    """Write kivor.inp with the given keyword values (others stay at the solver's
    defaults; with all_keywords every keyword is written)."""
    values = dict(values or {})
    p = check_params(values, build)
    names = [k for k in KEYWORDS if all_keywords or k in values]
    lines = []
    for k in names:
        v = p[k]
        lines.append(f"{k} = {v if isinstance(v, int) else fmt_double(v)}")
    write_lines(path, lines)


# The order of the values of the older positional layout; (v, name): read only from layout
# version v on.
_POSITIONAL = ((1, "nphot"), (1, None), (1, "iseed"), (1, "imethod"), (2, "ifast"), (2, "enthres"),
               (1, "cntdump"), (1, "irestart"), (1, "itempdecoup"), (1, "iquantum"),
               (1, "istarsurf"), (1, "nphotdiff"), (1, "errtol"), (3, "nvstr"), (3, "vserrtol"),
               (3, "ivstrt"), (1, "ntemp"), (1, "temp0"), (1, "temp1"))


def _parse_value(path, name, text):
    try:
        return parse_int(text) if KEYWORDS[name][0] is int else parse_double(text)
    except ValueError:
        kind = "an integer" if KEYWORDS[name][0] is int else "a number"
        raise ModelError(f"{path}: {name} = {text!r} is not {kind}") from None


def _split_line(line):
    """(name, value) of one keyword line as the solver splits it; (None, None) for a line it
    skips (blank, comment); (name or '', None) for a line it would report as unknown."""
    if line.endswith("\r"):          # a CRLF line end, which the solver drops
        line = line[:-1]
    s = line[:158].rstrip(" ")
    if len(s) <= 1:
        return None, None
    body = s.lstrip(" ")
    if not body or len(body) == 1:
        return None, None
    if body[0] == ";":
        return None, None
    m = re.match(r"([^ =]+)[ ]*=[ ]*([^ ;]+)", body)
    if not m:
        return body.split(" ")[0], None
    return m.group(1), m.group(2)


def _lines(path):
    lines = read_text(path).split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    if not lines:
        raise ModelError(f"{path}: empty file (the solver cannot read its first line)")
    return lines


def _positional(lines):
    first = lines[0][:80].lstrip(" \t")
    return first[:1] in "123456789" and bool(first[:1])


def read_kivor_inp(path):
    """Read kivor.inp as the solver does (keyword layout, or the older positional one);
    returns the full parameter set with defaults.  Raises ModelError for what the solver
    refuses: an unknown or doubled keyword, a value that is not a number of the keyword's
    type, more than 99 lines."""
    lines = _lines(path)
    if _positional(lines):
        return _read_positional(path, {k: d for k, (_, d) in KEYWORDS.items()})
    return _read_keywords(path, lines)


def _read_keywords(path, lines):
    p = {k: d for k, (_, d) in KEYWORDS.items()}
    if len(lines) > 99:
        raise ModelError(f"{path}: {len(lines)} lines; the solver reads at most 99")
    seen = set()
    for line in lines:
        name, val = _split_line(line.replace("\t", " "))
        if name is None:
            continue
        if name not in KEYWORDS or val is None:
            raise ModelError(f"{path}: the solver stops on the line {line.strip()!r} "
                             f"(unknown keyword or no value)")
        if name in seen:
            raise ModelError(f"{path}: keyword {name} given twice")
        seen.add(name)
        p[name] = _parse_value(path, name, val)
    return p


def _read_positional(path, p):
    p["cntdump"] = 10000
    p["istarsurf"] = 0
    rd = RecordReader(path)
    version = rd.int()
    for i, (since, name) in enumerate(_POSITIONAL):
        if version < since:
            continue
        if rd.at_end():
            if i < 3:
                raise ModelError(f"{path}: the positional layout ends before iseed")
            break
        tok = rd._tokens(1)[0]
        if name is not None:
            p[name] = _parse_value(path, name, tok)
    return p
