"""Free-format record reading and full-precision number writing.

The solver reads its input files record by record: each record starts on a new line,
blank lines are skipped, the items are separated by blanks or commas and may continue
onto following lines, and whatever remains of the last line used is ignored (so a value
may carry a comment after it).  Doubles may use e or d as the exponent letter.  The
reader below follows those rules, so that it reads any file the solver reads or writes;
it also accepts the Fortran E-format form without exponent letter for three-digit
exponents ("0.1234567890123-100").
"""

import math
import re

import numpy as np

from . import ModelError

_SPLIT = re.compile(r"[\s,]+")
_NO_LETTER_EXP = re.compile(r"^([+-]?(?:\d+\.?\d*|\.\d+))([+-]\d{3,})$")


def parse_double(token):
    """Convert one free-format token to float (e/E/d/D exponents, Fortran E forms)."""
    t = token.replace("d", "e").replace("D", "e")
    try:
        return float(t)
    except ValueError:
        m = _NO_LETTER_EXP.match(t)
        if m:
            return float(m.group(1) + "e" + m.group(2))
        raise


def parse_int(token):
    """Convert one free-format integer token (no decimal point allowed)."""
    return int(token)


class RecordReader:
    """Read the records of one text file the way the solver does."""

    def __init__(self, path):
        self.path = str(path)
        with open(self.path) as f:
            self.lines = f.read().splitlines()
        self.pos = 0

    def _fail(self, what):
        raise ModelError(f"{self.path}: {what} (line {self.pos + 1})")

    def _tokens(self, n):
        items = []
        while len(items) < n:
            if self.pos >= len(self.lines):
                self._fail("file ends early")
            line = self.lines[self.pos]
            self.pos += 1
            toks = [t for t in _SPLIT.split(line.strip()) if t]
            items.extend(toks)
        return items[:n]

    def ints(self, n=1):
        """Read one record of n integers."""
        toks = self._tokens(n)
        try:
            return [parse_int(t) for t in toks]
        except ValueError:
            self._fail(f"expected {n} integer(s), found {' '.join(toks)!r}")

    def int(self):
        return self.ints(1)[0]

    def doubles(self, n=1):
        """Read one record of n doubles."""
        toks = self._tokens(n)
        try:
            return [parse_double(t) for t in toks]
        except ValueError:
            self._fail(f"expected {n} number(s), found {' '.join(toks)!r}")

    def double(self):
        return self.doubles(1)[0]

    def _column1(self, count):
        toks, pos = _first_tokens(self.lines, self.pos, count)
        if len(toks) < count:
            self.pos = pos
            self._fail(f"file ends early: {len(toks)} of {count} values")
        self.pos = pos
        try:
            return np.array(toks, dtype=float)
        except ValueError:
            try:
                return np.array([parse_double(t) for t in toks])
            except ValueError:
                self._fail("a value is not a number")

    def text(self):
        """Read one record as text (a separator line); blank lines are skipped."""
        while self.pos < len(self.lines):
            line = self.lines[self.pos]
            self.pos += 1
            if line.strip():
                return line
        self._fail("file ends early")

    def column(self, count, nvalues=1):
        """Read `count` records of `nvalues` doubles each; returns an array (count, nvalues).

        The common case of one value per line is handled in bulk.
        """
        if nvalues == 1:
            return self._column1(count)
        out = np.empty((count, nvalues))
        for i in range(count):
            out[i] = self.doubles(nvalues)
        return out if nvalues > 1 else out[:, 0]


def _first_tokens(lines, pos, count):
    """First token of each of the next `count` non-blank lines; returns (tokens, pos)."""
    toks = []
    n = len(lines)
    while len(toks) < count:
        if pos >= n:
            return toks, pos
        s = lines[pos].strip()
        pos += 1
        if s:
            toks.append(_SPLIT.split(s, 1)[0])
    return toks, pos


def fmt_double(x):
    """Shortest text that reads back to exactly the same double."""
    x = float(x)
    if not math.isfinite(x):
        raise ModelError(f"cannot write the non-finite value {x!r}")
    return repr(x)


def fmt_fortran_e(x, width=21, digits=13):
    """Fortran E format, e.g. E21.13: '  0.1234567890123E+01' (mantissa in [0.1, 1)).

    Exponents beyond two digits are written without the letter, as Fortran does
    ('0.1000000000000-119').
    """
    x = float(x)
    if not math.isfinite(x):
        raise ModelError(f"cannot write the non-finite value {x!r}")
    if x == 0.0:
        mant, exp = "0" * digits, 0
    else:
        d, e = f"{abs(x):.{digits - 1}e}".split("e")
        mant, exp = d.replace(".", ""), int(e) + 1
    sign = "-" if x < 0 else ""
    e = f"E{exp:+03d}" if abs(exp) <= 99 else f"{exp:+04d}"
    return f"{sign}0.{mant}{e}".rjust(width)


def write_lines(path, lines):
    """Write text lines (each ends with a newline)."""
    with open(path, "w") as f:
        for line in lines:
            f.write(line)
            f.write("\n")
