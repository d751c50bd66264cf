import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))

from kivortools import build  # noqa: E402
from kivortools.constants import AU  # noqa: E402
from kivortools.fortio import fmt_double, fmt_fortran_e, write_lines  # noqa: E402
from kivortools.grids import Grid, log_radial_grid, theta_grid, write_radius, write_theta  # noqa: E402

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "data")


def fake_kivor(directory, name="kivor", capacities=None, text=None, version="9.9"):
    """An executable that answers --version as a kivor build with these capacities does
    (the defaults, updated by `capacities`), or prints `text` instead.  Returns its path."""
    caps = dict(build.DEFAULTS, **(capacities or {}))
    if text is None:
        text = f" kivor {version}\n" + "".join(f" {k}={v}\n" for k, v in caps.items())
    path = os.path.join(str(directory), name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\ncat <<'EOF'\n" + text + "EOF\n")
    os.chmod(path, 0o755)
    return path


@pytest.fixture(autouse=True)
def default_build(tmp_path_factory, monkeypatch):
    """Every test checks against a build of the default capacities (a fake kivor named by
    KIVOR), whatever kivor is built or installed on this machine."""
    d = tmp_path_factory.getbasetemp() / "default-kivor"
    d.mkdir(exist_ok=True)
    monkeypatch.setenv("KIVOR", fake_kivor(d))
    build.forget()
    yield
    build.forget()


@pytest.fixture
def small_grid():
    r = log_radial_grid(1.0 * AU, 100.0 * AU, 7)
    th = theta_grid(5, refine=2.0)
    return Grid(r, th, True, nu=np.geomspace(1e15, 1e12, 8))


def cell_code(ir, it, extra=0):
    """A value that tells which cell (and frequency/species) it was written for."""
    return 1000.0 * (ir + 1) + (it + 1) + 1e5 * extra


class SolverOutput:
    """Writes result files in the solver's record layouts, for reader tests."""

    def __init__(self, directory, grid):
        self.d = str(directory)
        self.g = grid
        write_radius(os.path.join(self.d, "radius.inp"), grid.r)
        write_theta(os.path.join(self.d, "theta.inp"), grid.theta)

    def path(self, name):
        return os.path.join(self.d, name)

    def dusttemp(self, name="dusttemp_final.dat", nspec=1):
        g = self.g
        lines = [f"{nspec} {g.nr} {g.nth} 1", ""]
        for s in range(nspec):
            lines.append("1")
            for ir in range(g.nr):
                for it in range(g.nth):
                    lines.append(fmt_double(cell_code(ir, it, s)))
        write_lines(self.path(name), lines)

    def spectrum(self, flux):
        g = self.g
        lines = [f"{g.nu.size} {g.nth}", " "]
        for i in range(g.nth):
            lines.append(f"{57.2957795 * g.thetai[i]!r} {57.2957795 * g.thetai[i + 1]!r}")
            for inu in range(g.nu.size):
                v = flux[i, inu]
                lines.append(fmt_fortran_e(g.nu[inu]) + " " + fmt_fortran_e(0.0 if v <= 1e-97 else v))
        write_lines(self.path("spectrum_all.dat"), lines)

    def cellfreq(self, name):
        g = self.g
        lines = [f"{g.nu.size} {g.nr} {g.nth} 1", ""]
        for inu in range(g.nu.size):
            for it in range(g.nth):
                for ir in range(g.nr):
                    lines.append(fmt_double(cell_code(ir, it, inu)))
        write_lines(self.path(name), lines)

    def cellmap(self, name, values):
        g = self.g
        if name == "photstat.info":
            lines = ["1", f"{g.nr} {g.nth}"]
        else:
            lines = ["1", f"{g.nr} {g.nth}", ""]
        for it in range(g.nth):
            for ir in range(g.nr):
                lines.append(str(int(values[ir, it])))
        write_lines(self.path(name), lines)


@pytest.fixture
def solver_output(tmp_path, small_grid):
    return SolverOutput(tmp_path, small_grid)
