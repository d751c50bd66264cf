import math
import warnings

import numpy as np
import pytest

from kivortools import ModelError
from kivortools.constants import AU, C_LIGHT
from kivortools import cli
from kivortools.grids import (Grid, MIDPLANE_ROW_MIN_DEG, frequencies_from_wavelengths, log_radial_grid,
                              midplane_row_thickness, read_frequency,
                              read_radius, read_theta, refined_radial_grid, radial_walls,
                              theta_grid, theta_walls, write_frequency, write_radius,
                              write_theta)


def test_log_grid_walls_span_the_requested_range():
    r = log_radial_grid(1.0 * AU, 1000.0 * AU, 50)
    ri = radial_walls(r)
    assert ri[0] == pytest.approx(AU, rel=1e-12)
    assert ri[-1] == pytest.approx(1000.0 * AU, rel=1e-12)
    assert np.allclose(ri[1:] / ri[:-1], 1000.0 ** (1 / 50), rtol=1e-12)


def test_refined_grid_resolves_the_inner_rim():
    base, nlev = 40, 5
    r = refined_radial_grid(1.0 * AU, 100.0 * AU, base, nlev)
    assert r.size == base + nlev
    ri = radial_walls(r)
    width = np.diff(ri)
    first_base = AU * (100.0 ** (1 / base) - 1)
    assert width[0] == pytest.approx(first_base / 2**nlev, rel=0.01)
    # widths grow outward and never by more than a factor of about 2
    assert np.all(np.diff(width) >= -1e-6 * width[1:])
    assert np.all(width[1:] / width[:-1] < 2.1)
    assert ri[0] == pytest.approx(AU, rel=1e-4)


def test_theta_grid_walls_as_the_solver_derives_them():
    for refine in (1.0, 2.0, 3.0):
        th = theta_grid(20, refine)
        w = theta_walls(th)
        assert w[0] == 0.0
        # equatorial wall from the mirror with pi = 3.14159265359
        assert abs(w[20] / (math.pi / 2) - 1) < 1e-12
        assert w[-1] == pytest.approx(3.1415925025939941, abs=0)
        assert np.all(np.diff(w) > 0)
    w = theta_walls(theta_grid(10, 1.0))[:11]
    assert np.allclose(w, np.arange(11) * math.pi / 20, atol=1e-12)
    d = np.diff(theta_walls(theta_grid(20, 2.0))[:21])
    assert d[-1] < d[0] / 10   # refined towards the midplane


def test_grid_files_round_trip_exactly(tmp_path):
    r = refined_radial_grid(0.1 * AU, 400 * AU, 60, 7)
    th = theta_grid(33, 2.5)
    nu = frequencies_from_wavelengths(np.geomspace(0.1, 3000, 77))
    write_radius(tmp_path / "radius.inp", r)
    write_theta(tmp_path / "theta.inp", th)
    write_frequency(tmp_path / "frequency.inp", nu)
    assert np.array_equal(read_radius(tmp_path / "radius.inp"), r)
    t2, mirror = read_theta(tmp_path / "theta.inp")
    assert mirror and np.array_equal(t2, th)
    assert np.array_equal(read_frequency(tmp_path / "frequency.inp"), nu)
    assert (tmp_path / "theta.inp").read_text().splitlines()[0] == "33 1"


def test_frequencies_from_wavelengths():
    assert frequencies_from_wavelengths([1.0])[0] == C_LIGHT / 1e-4


def test_capacities_at_the_limit_are_accepted(tmp_path):
    write_radius(tmp_path / "r", log_radial_grid(1, 10, 130))
    write_theta(tmp_path / "t", theta_grid(50))
    write_frequency(tmp_path / "f", np.geomspace(1e15, 1e11, 130))


@pytest.mark.parametrize("writer,args,match", [
    (write_radius, (np.geomspace(1, 10, 131),), "FRSIZE_X"),
    (write_radius, (np.array([1.0, 3.0, 2.0]),), "increase"),
    (write_radius, (np.array([-1.0, 3.0]),), "positive"),
    (write_theta, (theta_grid(51),), "FRSIZE_Y"),
    (write_theta, (np.array([-0.1, 0.5, 1.0]),), "negative"),
    (write_theta, (np.array([0.5, 1.0, math.pi / 2]),), "above the equator"),
    (write_theta, (np.array([0.5, 0.4, 1.0]),), "increase"),
    (write_frequency, (np.geomspace(1e15, 1e11, 131),), "FRSIZE_FREQ"),
    (write_frequency, (np.array([1e15, 1e14, 2e14, 1e13, 1e12, 1e11]),), "monotonic"),
    (write_frequency, (np.array([1e15, 0.0, -1.0]),), "positive"),
])
def test_grid_writers_reject_what_the_solver_rejects(tmp_path, writer, args, match):
    with pytest.raises(ModelError, match=match):
        writer(tmp_path / "x.inp", *args)
    assert not (tmp_path / "x.inp").exists()


def test_unmirrored_grid_must_put_a_wall_on_the_equator(tmp_path):
    full = (np.arange(40) + 0.5) * math.pi / 40
    write_theta(tmp_path / "ok", full, mirror=False)
    with pytest.raises(ModelError, match="equatorial"):
        write_theta(tmp_path / "bad", full[:30] * 0.9, mirror=False)


def test_few_frequencies_warn():
    with pytest.warns(UserWarning, match="fewer than 6"):
        from kivortools.grids import check_frequencies
        check_frequencies(np.array([1e15, 1e14, 1e13]))


def test_cell_volumes_fill_the_hemisphere():
    r = log_radial_grid(1.0, 10.0, 12)
    g = Grid(r, theta_grid(9, 2.0))
    ri = radial_walls(r)
    assert g.cell_volumes().sum() == pytest.approx(2 * math.pi / 3 * (ri[-1]**3 - ri[0]**3), rel=1e-12)


def test_midplane_row_thickness_and_the_warning_of_the_theta_command(tmp_path, capsys):
    # A uniform grid of 40 listed points: rows of 90/40 = 2.25 degrees.
    assert midplane_row_thickness(theta_grid(40, 1.0)) == pytest.approx(2.25, rel=1e-9)
    # The row next to the equator of the refined grid, from the walls the solver derives.
    th = theta_grid(40, 3.0)
    w = theta_walls(th)
    assert midplane_row_thickness(th) == pytest.approx(math.degrees(w[40] - w[39]), rel=1e-12)
    for refine, warned in ((1.0, False), (2.0, False), (2.5, True), (3.0, True)):
        assert cli.main(["theta", "--dir", str(tmp_path), "--n", "40", "--refine", str(refine)]) == 0
        err = capsys.readouterr().err
        assert ("warning: the theta row next to the midplane is only" in err) == warned, (refine, err)
        assert (midplane_row_thickness(theta_grid(40, refine)) < MIDPLANE_ROW_MIN_DEG) == warned
    assert (tmp_path / "theta.inp").exists()
