import numpy as np
import pytest

from kivortools import ModelError
from kivortools.fortio import RecordReader, fmt_double, fmt_fortran_e, parse_double


@pytest.mark.parametrize("token,value", [
    ("1.5d3", 1500.0), ("1.5D-3", 1.5e-3), ("2E+01", 20.0), ("0.1234567890123E+01", 1.234567890123),
    ("0.1000000000000-100", 1e-101), ("-0.25+105", -2.5e104), ("7", 7.0),
])
def test_parse_double_accepts_fortran_forms(token, value):
    assert parse_double(token) == pytest.approx(value, rel=1e-15)


def test_record_reader_follows_free_format_rules(tmp_path):
    p = tmp_path / "f.inp"
    # blank lines skipped, comments after values ignored, commas separate, a record may
    # continue on the next line, and the rest of the last line used is dropped.
    p.write_text("\n  3  2   ; header comment\n\n1.0d0, 2.0\n3.0 rest ignored\n4.0 5.0 6.0\n7.0\n  ----\n8\n")
    rd = RecordReader(p)
    assert rd.ints(2) == [3, 2]
    assert rd.doubles(3) == [1.0, 2.0, 3.0]
    assert rd.double() == 4.0
    assert rd.double() == 7.0
    assert rd.text().strip() == "----"
    assert rd.int() == 8
    with pytest.raises(ModelError, match="ends early"):
        rd.int()


def test_integer_record_rejects_a_decimal_point(tmp_path):
    p = tmp_path / "f.inp"
    p.write_text("3.0\n")
    with pytest.raises(ModelError, match="integer"):
        RecordReader(p).int()


@pytest.mark.parametrize("x,text", [
    (12.34567890123, "  0.1234567890123E+02"),
    (2e-97, "  0.2000000000000E-96"),
    (0.0, "  0.0000000000000E+00"),
    (-0.5, " -0.5000000000000E+00"),
    (1e-120, "  0.1000000000000-119"),
    (0.99999999999999, "  0.1000000000000E+01"),
])
def test_fortran_e_format(x, text):
    s = fmt_fortran_e(x)
    assert s == text and len(s) == 21
    assert parse_double(s.strip()) == pytest.approx(x, rel=1e-12, abs=0)


def test_fmt_double_round_trips_and_rejects_nonfinite():
    xs = np.random.default_rng(1).lognormal(0, 50, 200)
    assert all(float(fmt_double(x)) == x for x in xs)
    with pytest.raises(ModelError):
        fmt_double(float("nan"))
