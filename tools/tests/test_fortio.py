import os

import numpy as np
import pytest

from kivortools import ModelError, fortio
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


def test_values_followed_by_a_comment_in_any_encoding_are_read(tmp_path):
    p = tmp_path / "f.inp"
    p.write_bytes(b"2   \xe9chantillon (Latin-1)\n1.5 \xc2\xb5m\n2.5\xa0\n")
    rd = RecordReader(p)
    assert rd.int() == 2
    assert rd.double() == 1.5
    # a Latin-1 NBSP is no separator for the solver: "2.5\xa0" is not a number
    with pytest.raises(ModelError, match="expected 1 number"):
        rd.double()


@pytest.mark.parametrize("make,match", [
    (lambda p: p.write_bytes(b"3\n\x00\x01\x02\xff"), "not a text file"),
    (lambda p: p.mkdir(), "is a directory"),
    (lambda p: os.mkfifo(p), "not a regular file"),
    (lambda p: None, "no such file"),
    (lambda p: p.write_text("1\n" * 40), "larger than any model"),
])
def test_files_that_are_no_model_files_are_refused(tmp_path, monkeypatch, make, match):
    monkeypatch.setattr(fortio, "MAX_FILE_BYTES", 64)
    p = tmp_path / "x.inp"
    make(p)
    with pytest.raises(ModelError, match=match):
        RecordReader(p)


@pytest.mark.parametrize("token", ["1_000", "0x10", "1.5f", "--3", "", "١٢"])
def test_tokens_the_solver_does_not_read_as_numbers(token):
    with pytest.raises(ValueError):
        parse_double(token)


def test_column_names_the_line_of_a_bad_value(tmp_path):
    p = tmp_path / "f.inp"
    p.write_text("3\n1.0\n\n2.0 ok\nabc\n")
    rd = RecordReader(p)
    rd.int()
    with pytest.raises(ModelError, match=r"found 'abc' \(line 5\)"):
        rd.column(3)
