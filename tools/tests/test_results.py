import math

import numpy as np
import pytest

from kivortools import ModelError
from kivortools.constants import AU
from kivortools.fortio import write_lines
from kivortools.grids import Grid, log_radial_grid, theta_grid
from kivortools.results import (load_results, read_cell_spectrum, read_diffusion, read_dusttemp,
                                read_photstat, read_spectrum)

from conftest import cell_code


def test_dusttemp_reader_orders_cells_and_attaches_the_grid(solver_output, small_grid):
    solver_output.dusttemp(nspec=2)
    t = read_dusttemp(solver_output.path("dusttemp_final.dat"))
    g = small_grid
    assert t.temp.shape == (2, 1, g.nr, g.nth)
    assert t.t[1, 5, 3] == cell_code(5, 3, 1)
    assert np.allclose(t.grid.r, g.r) and np.allclose(t.grid.thetai, g.thetai)


def test_cell_spectrum_reader_transposes_to_ir_it(solver_output, small_grid):
    solver_output.cellfreq("scatsource.dat")
    s = read_cell_spectrum(solver_output.path("scatsource.dat"))
    assert s.values.shape == (small_grid.nu.size, small_grid.nr, small_grid.nth)
    assert s.values[6, 2, 4] == cell_code(2, 4, 6)


@pytest.mark.parametrize("name,reader", [("photstat.info", read_photstat),
                                         ("diffusion.info", read_diffusion)])
def test_cell_map_readers(solver_output, small_grid, name, reader):
    v = np.arange(small_grid.nr * small_grid.nth).reshape(small_grid.nr, small_grid.nth) % 3
    solver_output.cellmap(name, v)
    m = reader(solver_output.path(name))
    assert np.array_equal(m.values, v)


def test_spectrum_reader_with_fortran_e_values(solver_output, small_grid):
    g = small_grid
    flux = np.outer(np.arange(1, g.nth + 1), np.geomspace(1e-20, 1e-25, g.nu.size))
    flux[0, 0] = 1e-97      # written as 0.0 by the solver
    solver_output.spectrum(flux)
    text = open(solver_output.path("spectrum_all.dat")).read()
    assert "E-" in text
    s = read_spectrum(solver_output.path("spectrum_all.dat"))
    assert s.flux.shape == (g.nth, g.nu.size)
    assert s.flux[0, 0] == 0.0
    assert np.allclose(s.flux[1:], flux[1:], rtol=1e-12)
    assert np.allclose(s.nu, g.nu, rtol=1e-12)
    assert s.theta_hi[-1] == pytest.approx(90.0, abs=1e-6)
    # lambda F_lambda = nu F_nu, scaled with 1/d^2
    assert np.allclose(s.nu_fnu(10.0), s.nu * s.flux / 100.0)
    assert s.bin_of(0.0) == 0 and s.bin_of(90.0) == g.nth - 1
    assert s.bin_of(180.0 - 50.0) == s.bin_of(50.0)
    k = s.bin_of(50.0)
    assert s.theta_lo[k] <= 50.0 <= s.theta_hi[k]


def test_spectrum_reader_accepts_plain_floats(tmp_path):
    write_lines(tmp_path / "spectrum_all.dat",
                ["2 1", " ", "0.0 90.0", "1e14 2.5e-21", "2e14, 3.5D-21"])
    s = read_spectrum(tmp_path / "spectrum_all.dat")
    assert s.flux.tolist() == [[2.5e-21, 3.5e-21]] and s.nu.tolist() == [1e14, 2e14]


def test_grid_mismatch_is_reported(solver_output):
    solver_output.dusttemp()
    other = Grid(log_radial_grid(AU, 10 * AU, 4), theta_grid(5))
    with pytest.raises(ModelError, match="cells"):
        read_dusttemp(solver_output.path("dusttemp_final.dat"), grid=other)


def test_load_results_finds_every_file(solver_output, small_grid):
    g = small_grid
    solver_output.dusttemp()
    solver_output.dusttemp("dusttemp_mc.dat")
    solver_output.cellfreq("meanint_quantum.dat")
    solver_output.cellmap("photstat.info", np.ones((g.nr, g.nth)))
    write_lines(solver_output.path("radius_i.dat"), [str(g.nr + 1)] + [repr(x) for x in g.ri])
    full = np.concatenate((g.thetai, math.pi - g.thetai[-2::-1]))
    write_lines(solver_output.path("theta_i.dat"), [str(full.size)] + [repr(x) for x in full])
    res = load_results(solver_output.d)
    assert set(res) == {"dusttemp_final.dat", "dusttemp_mc.dat", "meanint_quantum.dat",
                        "photstat.info", "radius_i.dat", "theta_i.dat"}
    assert np.allclose(res["radius_i.dat"], g.ri)
    # the grid attached to results uses the solver's wall files when present
    assert res["dusttemp_final.dat"].grid.thetai[-1] == math.pi / 2
