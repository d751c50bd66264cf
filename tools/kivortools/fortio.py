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
import os
import re
import stat

import numpy as np

from . import ModelError

# The solver's separators: blank, tab, comma, CR, FF, VT (ASCII only; a Latin-1 NBSP is
# part of a token, as it is for the solver).
_SPLIT = re.compile(r"[ \t,\r\f\v]+")
_BLANK = " \t,\r\f\v"
_NO_LETTER_EXP = re.compile(r"^([+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+))([+-][0-9]{3,})$")
_INT = re.compile(r"^[+-]?[0-9]+$")
_FLOAT = re.compile(r"^[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eEdD][+-]?[0-9]+)?$")
_NONFINITE = re.compile(r"^[+-]?(?:nan|inf|infinity)$", re.IGNORECASE)


def parse_double(token):
    """Convert one free-format token to float, as the solver does: decimal forms with an
    e/E/d/D exponent, the Fortran E form without exponent letter, and nan/inf (which the
    solver reads too; checks that need finite values test for them).  Raises ValueError."""
    m = _NO_LETTER_EXP.match(token)
    if m:
        return float(m.group(1) + "e" + m.group(2))
    if _FLOAT.match(token) or _NONFINITE.match(token):
        return float(token.replace("d", "e").replace("D", "e"))
    raise ValueError(f"not a number: {token!r}")


def split_tokens(line):
    """The tokens of one line, split at the solver's separators."""
    return [t for t in _SPLIT.split(line) if t]


def parse_int(token):
    """Convert one free-format integer token (digits with an optional sign, 32 bits)."""
    if not _INT.match(token):
        raise ValueError(f"not an integer: {token!r}")
    v = int(token)
    if not -2**31 <= v < 2**31:
        raise ValueError(f"integer out of the 32-bit range: {token!r}")
    return v


# No model or result file comes near this size (the largest, scatsource.dat of a model at
# ten times the default capacities, is a few hundred MB); anything larger is not a model file.
MAX_FILE_BYTES = 1 << 30


def read_text(path):
    """The text of a model or result file, read as the solver reads it: byte for byte.

    Bytes outside ASCII are kept (decoded as Latin-1), so a comment in any encoding after
    the values does no harm, while a value that is not a number is reported as such.  A
    file that is not a regular file (a directory, a FIFO, a device such as /dev/urandom),
    is larger than MAX_FILE_BYTES or holds NUL bytes (a binary file) is refused with a
    ModelError instead of being read.
    """
    path = str(path)
    try:
        st = os.stat(path)
    except FileNotFoundError:
        raise ModelError(f"{path}: no such file") from None
    except OSError as e:
        raise ModelError(f"{path}: {e.strerror}") from None
    if stat.S_ISDIR(st.st_mode):
        raise ModelError(f"{path}: is a directory, not a file")
    if not stat.S_ISREG(st.st_mode):
        raise ModelError(f"{path}: not a regular file (a device, FIFO or socket)")
    if st.st_size > MAX_FILE_BYTES:
        raise ModelError(f"{path}: {st.st_size} bytes, larger than any model or result file "
                         f"(at most {MAX_FILE_BYTES} bytes)")
    try:
        with open(path, "rb") as f:
            data = f.read(MAX_FILE_BYTES + 1)
    except OSError as e:
        raise ModelError(f"{path}: {e.strerror}") from None
    nul = data.find(b"\0")
    if nul >= 0:
        raise ModelError(f"{path}: not a text file (binary data: a NUL byte at byte {nul})")
    return data.decode("latin-1")


class RecordReader:
    """Read the records of one text file the way the solver does."""

    def __init__(self, path):
        self.path = str(path)
        self.lines = read_text(self.path).split("\n")
        self.pos = 0

    def at_end(self):
        """True when only blank lines remain."""
        return all(not line.strip(_BLANK) for line in self.lines[self.pos:])

    def _fail(self, what):
        raise ModelError(f"{self.path}: {what} (line {max(self.pos, 1)})")

    def _tokens(self, n):
        items = []
        while len(items) < n:
            if self.pos >= len(self.lines):
                self._fail("file ends early")
            line = self.lines[self.pos]
            self.pos += 1
            toks = [t for t in _SPLIT.split(line) if t]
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
        start, self.pos = self.pos, pos
        try:
            if "_" in "".join(toks):       # numpy would read 1_000; the solver does not
                raise ValueError
            return np.array(toks, dtype=float)
        except ValueError:
            out = np.empty(count)
            for i, t in enumerate(toks):
                try:
                    out[i] = parse_double(t)
                except ValueError:
                    self.pos = _line_of_token(self.lines, start, i) + 1
                    self._fail(f"expected a number, found {t[:40]!r}")
            return out

    def text(self):
        """Read one record as text (a separator line); blank lines are skipped."""
        while self.pos < len(self.lines):
            line = self.lines[self.pos]
            self.pos += 1
            if line.strip(_BLANK):
                return line
        self._fail("file ends early")

    def column(self, count, nvalues=1):
        """Read `count` records of `nvalues` doubles each; returns an array (count, nvalues).

        The common case of one value per line is handled in bulk.  A count below 0, or above
        the number of lines left (every record starts on a line of its own), is refused before
        anything is allocated.
        """
        if count < 0:
            self._fail(f"a count of {count} values")
        if count > len(self.lines) - self.pos:
            self._fail(f"file ends early: {count} values announced, {len(self.lines) - self.pos} "
                       "lines left")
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
        s = lines[pos].lstrip(_BLANK)
        pos += 1
        if s:
            toks.append(_SPLIT.split(s, 1)[0])
    return toks, pos


def _line_of_token(lines, pos, k):
    """Index of the line that holds the first token of the k-th non-blank line from pos."""
    while True:
        if lines[pos].strip(_BLANK):
            if k == 0:
                return pos
            k -= 1
        pos += 1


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
