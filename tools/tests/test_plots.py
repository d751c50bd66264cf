import math
import os

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402

from kivortools import ModelError, plots  # noqa: E402
from kivortools.constants import AU, C_LIGHT  # noqa: E402
from kivortools.density import pascucci_disk, powerlaw_envelope  # noqa: E402
from kivortools.grids import Grid, log_radial_grid, theta_grid  # noqa: E402
from kivortools.results import (SED, CellMap, Density, DustTemperature, Spectrum,  # noqa: E402
                                read_diffusion, read_dusttemp, read_photstat, read_spectrum)


def _is_png(path):
    with open(path, "rb") as f:
        return f.read(8) == b"\x89PNG\r\n\x1a\n" and os.path.getsize(path) > 5000


@pytest.fixture
def disk():
    """A flared disk from 2 to 80 AU on a grid of 0.5..200 AU: temperatures falling with r,
    its density and a radial optical depth reaching 1 halfway out."""
    g = Grid(log_radial_grid(0.5 * AU, 200 * AU, 30), theta_grid(16, 2.0))
    rho = pascucci_disk(g, 1e-18, 2 * AU, 80 * AU, 50 * AU, 5 * AU)
    t = 300.0 * (g.r[:, None] / AU) ** -0.5 * np.ones(g.nth)
    tau = np.cumsum(rho, axis=0) / np.cumsum(rho, axis=0)[15, -1]
    return g, DustTemperature(t[None, None], g), rho, tau


def _maps(disk):
    g, t, rho, tau = disk
    visits = CellMap((np.arange(g.nr * g.nth).reshape(g.nr, g.nth) % 50).astype(int), g)
    diff = np.zeros((g.nr, g.nth), dtype=int)
    diff[8:12, -3:] = 2
    diff[7, -3:] = 1
    return {
        "temp-map": lambda ax, out: plots.plot_temperature_map(t, out, density=rho, tau=tau, ax=ax),
        "density": lambda ax, out: plots.plot_density_map(Density(rho[None], g), out, tau=tau, ax=ax),
        "photons": lambda ax, out: plots.plot_photon_counts(visits, out, density=rho, ax=ax),
        "diffusion": lambda ax, out: plots.plot_diffusion_map(CellMap(diff, g), out, ax=ax),
        "midplane": lambda ax, out: plots.plot_midplane_temperature(t, out, ax=ax),
        "vertical": lambda ax, out: plots.plot_vertical_temperature(t, out, [3, 30], ax=ax),
    }


@pytest.mark.parametrize("kind", ["temp-map", "density", "photons", "diffusion", "midplane",
                                  "vertical"])
def test_every_plot_draws_into_the_given_axes_and_returns_its_figure(disk, tmp_path, kind):
    fig, ax = plt.subplots()
    assert _maps(disk)[kind](ax, None) is fig
    assert ax.collections or ax.lines          # it drew into the axes it was given
    fig.savefig(tmp_path / "own.png")
    plt.close(fig)
    out = tmp_path / f"{kind}.png"
    made = _maps(disk)[kind](None, out)
    assert _is_png(out) and isinstance(made, matplotlib.figure.Figure)


def test_maps_show_log_r_against_z_over_r_over_the_dust(disk):
    g, t, rho, tau = disk
    fig = plots.plot_temperature_map(t, density=rho, tau=tau)
    ax = fig.axes[0]
    assert ax.get_xscale() == "log" and ax.get_ylabel() == "z / r"
    lo, hi = ax.get_xlim()
    # the dust lies at 2..80 AU in cylindrical radius: the map starts 15 % inside the
    # column of the inner edge and ends short of the grid's 200 AU
    first = np.nonzero(rho.max(axis=1) > 0)[0][0]
    assert lo == pytest.approx(g.ri[first] / AU / 1.15) and lo > 1.0
    assert 80.0 < hi < 200.0
    zmax = ax.get_ylim()[1]
    assert ax.get_ylim()[0] == -zmax and 0.1 < zmax < 1.0     # a disk: not up to the pole
    legend = [tx.get_text() for tx in ax.get_legend().get_texts()]
    assert any("tau" in x for x in legend)                  # the tau = 1 surface is drawn
    plt.close(fig)


def test_a_sphere_is_shown_to_the_pole():
    g = Grid(log_radial_grid(5 * AU, 1e4 * AU, 20), theta_grid(10, 1.0))
    rho = powerlaw_envelope(g, 1e-19, 5 * AU, 1.5, 5 * AU, 1e4 * AU)
    assert plots.disk_height(g, rho) == 1.0
    assert plots.dust_extent(g, rho) == (g.ri[0], g.ri[-1])


@pytest.mark.parametrize("vmin,vmax,labelled", [
    (17.0, 420.0, ["20", "30", "50", "100", "200", "300"]),            # 1.4 decades
    (0.6, 90.0, ["1", "2", "5", "10", "20", "50"]),                   # 2.2 decades
    (1e-3, 2e3, ["0.001", "0.01", "0.1", "1", "10", "100", "1000"]),  # decades only
    (1.1e-23, 1e-12, [f"$10^{{{e}}}$" for e in range(-22, -11)]),     # every decade
    (110.0, 900.0, ["200", "300", "400", "500", "600", "700", "800", "900"]),
])
def test_log_axes_label_every_decade_and_minor_ticks_over_short_ranges(vmin, vmax, labelled):
    fig, ax = plt.subplots()
    ax.set_yscale("log")
    ax.set_ylim(vmin, vmax)
    plots.label_log_axis(ax.yaxis, vmin, vmax)
    fig.canvas.draw()
    shown = [t.label1.get_text() for t in ax.yaxis.get_major_ticks() + ax.yaxis.get_minor_ticks()
             if vmin <= t.get_loc() <= vmax and t.label1.get_text()]
    assert sorted(shown, key=_tick_value) == labelled
    assert len(ax.yaxis.get_minorticklocs()) > len(labelled)         # minor ticks are there
    plt.close(fig)


def _tick_value(text):
    if text.startswith("$10^"):
        return 10.0 ** int(text[5:-2])
    return float(text)


def test_colour_bars_of_maps_are_labelled_at_decades(disk):
    g, t, rho, tau = disk
    fig = plots.plot_density_map(Density(rho[None], g))
    fig.canvas.draw()
    bar = fig.axes[1].yaxis
    shown = [tk.label1.get_text() for tk in bar.get_major_ticks() if tk.label1.get_text()]
    assert len(shown) >= 8          # the map spans 12 decades of density
    plt.close(fig)


def test_diffusion_map_zooms_to_the_listed_cells(disk):
    g = disk[0]
    diff = np.zeros((g.nr, g.nth), dtype=int)
    diff[8:12, -3:] = 2
    diff[7, -3:] = 1
    fig = plots.plot_diffusion_map(CellMap(diff, g))
    ax = fig.axes[0]
    assert ax.get_xlim() == pytest.approx((g.ri[7] / AU / 1.5, g.ri[12] / AU * 1.5))
    assert ax.get_ylim()[1] == pytest.approx(2 * math.cos(g.thetai[-4]))
    assert "12 diffusion and 3 boundary" in ax.get_title()
    plt.close(fig)
    fig = plots.plot_diffusion_map(CellMap(np.zeros_like(diff), g))
    assert "no cell" in fig.axes[0].get_title()
    plt.close(fig)


@pytest.fixture
def spectrum():
    """Twenty inclination bins of 4.5 deg; bin b has the flux (b + 1) 1e-20 at every frequency."""
    edges = np.linspace(0.0, 90.0, 21)
    nu = np.geomspace(3e15, 3e11, 30)
    flux = np.outer(np.arange(1, 21), np.ones(30)) * 1e-20
    return Spectrum(nu, flux, edges[:-1], edges[1:])


def test_sed_shows_five_inclinations_with_distinct_colours_and_the_star(spectrum):
    star = (spectrum.nu, np.full(30, 5e-20))
    fig = plots.plot_sed(spectrum, distance_pc=10.0, star=star)
    ax = fig.axes[0]
    curves = [ln for ln in ax.lines if ln.get_linestyle() == "-"]
    assert len(curves) == 5 and len({ln.get_color() for ln in curves}) == 5
    # the bins of 26, 46, 60, 73 and 84 deg (even in cos i)
    assert [ln.get_label().split("(bin ")[1][:-1] for ln in curves] == ["6", "11", "14", "17", "19"]
    [dashed] = [ln for ln in ax.lines if ln.get_linestyle() == "--"]
    assert dashed.get_label() == "stellar photosphere"
    assert np.allclose(dashed.get_ydata(), np.sort(spectrum.nu)[::-1][np.argsort(np.argsort(
        C_LIGHT / spectrum.nu))] * 5e-20 / 100.0)
    # y range set by the model curves: three times their peak (bin 19: 19e-20 at 3e15 Hz)
    assert ax.get_ylim()[1] == pytest.approx(3 * 19e-20 * 3e15 / 100.0)
    # the legend stands outside the axes
    assert ax.get_legend().get_bbox_to_anchor().x0 > ax.get_window_extent().x1
    plt.close(fig)


@pytest.mark.parametrize("units,factor", [("erg", 1.0), ("W/m2", 1e-3), ("Jy", None)])
def test_sed_units(spectrum, units, factor):
    fig = plots.plot_sed(spectrum, distance_pc=2.0, inclinations=[1.0], units=units)
    [line] = fig.axes[0].lines
    nu = spectrum.nu[np.argsort(C_LIGHT / spectrum.nu)]
    expect = 1e-20 / 4.0 * (1e23 if factor is None else factor * nu)
    assert np.allclose(line.get_ydata(), expect, rtol=1e-12)
    assert ("F_\\nu" if units == "Jy" else "F_\\lambda") in fig.axes[0].get_ylabel()
    plt.close(fig)


def test_sed_takes_seds_of_any_source_at_their_own_distance(spectrum):
    """A ray-traced SED given at 10 pc is drawn with the Monte Carlo bins at 1 pc, each
    scaled to the distance of the plot."""
    traced = SED(spectrum.nu, np.full(30, 4e-22), "ray-traced, i = 60 deg", 60.0, distance_pc=10.0)
    seds = spectrum.seds([60.0]) + [traced]
    fig = plots.plot_sed(seds, distance_pc=5.0)
    mc, rt = fig.axes[0].lines
    assert rt.get_label() == "ray-traced, i = 60 deg"
    # 60 deg lies in bin 14 (58.5-63 deg): 14e-20 at 1 pc; the traced SED 4e-22 at 10 pc
    assert np.allclose(rt.get_ydata() / mc.get_ydata(), (4e-22 * (10 / 5) ** 2) / (14e-20 / 5**2))
    plt.close(fig)


@pytest.mark.parametrize("call,match", [
    (lambda s: plots.plot_sed(s, distance_pc=0.0), "distance"),
    (lambda s: plots.plot_sed(s, units="mJy"), "unit"),
    (lambda s: plots.plot_sed([]), "no SED"),
])
def test_sed_refuses_meaningless_arguments(spectrum, call, match):
    with pytest.raises(ModelError, match=match):
        call(spectrum)


def test_plots_of_result_files(solver_output, small_grid, tmp_path):
    """The readers' objects go straight into the plots."""
    g = small_grid
    so = solver_output
    so.dusttemp()
    so.spectrum(np.outer(np.ones(g.nth), np.geomspace(1e-20, 1e-24, g.nu.size)))
    so.cellmap("photstat.info", np.arange(g.nr * g.nth).reshape(g.nr, g.nth))
    so.cellmap("diffusion.info", np.arange(g.nr * g.nth).reshape(g.nr, g.nth) % 3)
    t = read_dusttemp(so.path("dusttemp_final.dat"))
    for fig in (plots.plot_temperature_map(t, tmp_path / "a.png", view="rz"),
                plots.plot_sed(read_spectrum(so.path("spectrum_all.dat")), tmp_path / "b.png"),
                plots.plot_photon_counts(read_photstat(so.path("photstat.info")), tmp_path / "c.png"),
                plots.plot_diffusion_map(read_diffusion(so.path("diffusion.info")),
                                         tmp_path / "d.png")):
        assert isinstance(fig, matplotlib.figure.Figure)
    assert all(_is_png(tmp_path / f"{k}.png") for k in "abcd")


@pytest.mark.parametrize("tmin,tmax,levels", [
    (28.0, 330.0, [30, 50, 100, 200, 300]),
    (12.0, 628.0, [20, 50, 100, 200, 300, 500]),
    (100.0, 180.0, [150]),                   # a narrow range gets the finer values
    (3.0, 3000.0, [5, 10, 50, 100, 500, 1000]),
])
def test_isotherms_are_round_temperatures_inside_the_range(tmin, tmax, levels):
    assert plots.temperature_levels(tmin, tmax) == levels
