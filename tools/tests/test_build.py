import os
import warnings

import pytest

from kivortools import ModelError, build
from kivortools.grids import log_radial_grid, theta_grid, write_radius, write_theta

from conftest import fake_kivor

VERSION_TEXT = "".join(f"{k}={v}\n" for k, v in build.DEFAULTS.items())


@pytest.mark.parametrize("text,ok", [
    ("kivor 0.1\n" + VERSION_TEXT, True),
    (" kivor 0.2-dev\n" + "".join(" " + line + "\n" for line in VERSION_TEXT.splitlines()), True),
    ("kivor 0.1\n" + VERSION_TEXT.replace("DIFF_NMAX=20000\n", ""), False),     # one missing
    ("kivor 0.1\n" + VERSION_TEXT.replace("MPI=0", "MPI=2"), False),
    ("kivor 0.1\n" + VERSION_TEXT.replace("FRSIZE_X=130", "FRSIZE_X=0"), False),
    ("KIVOR 0.1\n" + VERSION_TEXT, False),
    # what a kivor that does not know --version prints in an empty directory
    ("\n ======\n          WELCOME TO KIVOR: A 2-D CONTINUUM RT SOLVER\n Could not find kivor.inp\n",
     False),
])
def test_version_output_is_recognised_only_when_complete(text, ok):
    v = build.parse_version_output(text)
    assert (v is not None) == ok
    if ok:
        assert v["FRSIZE_X"] == 130 and v["version"].startswith("kivor 0.")


def test_the_binary_is_found_in_the_documented_order(tmp_path, monkeypatch):
    a = fake_kivor(tmp_path, "a")
    b = fake_kivor(tmp_path, "b")
    (tmp_path / "bin").mkdir()
    on_path = fake_kivor(tmp_path / "bin", "kivor")
    tree = fake_kivor(tmp_path, "tree")
    env = {"KIVOR": b, "PATH": str(tmp_path / "bin")}
    monkeypatch.setattr(build, "SOURCE_TREE_BINARY", tree)
    assert build.find_kivor(a, env) == (a, "--kivor")
    assert build.find_kivor(None, env) == (b, "KIVOR")
    assert build.find_kivor(None, {"PATH": env["PATH"]})[0] == tree
    monkeypatch.setattr(build, "SOURCE_TREE_BINARY", str(tmp_path / "no-such-build"))
    assert build.find_kivor(None, {"PATH": env["PATH"]}) == (on_path, "PATH")
    assert build.find_kivor(None, {"PATH": str(tmp_path / "empty")}) == (None, None)
    for bad in ({"KIVOR": str(tmp_path / "missing")}, {"KIVOR": str(tmp_path)}):
        with pytest.raises(ModelError, match="no executable kivor"):
            build.find_kivor(None, bad)


def test_a_larger_build_admits_a_larger_model_and_is_named(tmp_path, monkeypatch):
    r = log_radial_grid(1.0, 100.0, 180)
    with pytest.raises(ModelError, match=r"180 radial points exceed the capacity FRSIZE_X = 130 "
                                         r"of the kivor build .*default-kivor.*-DFRSIZE_X=180"):
        write_radius(tmp_path / "radius.inp", r)
    big = fake_kivor(tmp_path, capacities={"FRSIZE_X": 200, "FRSIZE_Y": 160})
    monkeypatch.setenv("KIVOR", big)
    write_radius(tmp_path / "radius.inp", r)
    write_theta(tmp_path / "theta.inp", theta_grid(80))
    assert build.current().path == big and build.current().FRSIZE_Y == 160
    assert "kivor 9.9" in build.current().describe()


@pytest.mark.parametrize("script", [
    # a kivor without --version: ignores its arguments and runs the model in its directory
    "#!/bin/sh\necho ' WELCOME TO KIVOR'\necho x > dusttemp_final.dat\nexit 1\n",
    "#!/bin/sh\nexit 0\n",
])
def test_a_build_that_does_not_answer_gives_the_defaults_with_a_warning(tmp_path, monkeypatch,
                                                                        script):
    old = tmp_path / "kivor"
    old.write_text(script)
    old.chmod(0o755)
    monkeypatch.setenv("KIVOR", str(old))
    monkeypatch.chdir(tmp_path)
    with pytest.warns(build.BuildWarning, match="did not report its capacities"):
        b = build.current()
    assert b is build.DEFAULT_BUILD and b.capacities() == build.DEFAULTS
    # asked in a scratch directory: nothing was written where the tools run
    assert sorted(os.listdir(tmp_path)) == ["kivor"]
    with warnings.catch_warnings():
        warnings.simplefilter("error")      # the answer is cached: one warning only
        assert build.current() is b


def test_no_build_at_all_gives_the_defaults_with_a_warning(tmp_path, monkeypatch):
    monkeypatch.delenv("KIVOR")
    monkeypatch.setenv("PATH", str(tmp_path))
    monkeypatch.setattr(build, "SOURCE_TREE_BINARY", str(tmp_path / "none"))
    with pytest.warns(build.BuildWarning, match="no kivor build found"):
        assert build.current().FRSIZE_X == 130
    assert build.current().path is None
