"""What a referee would flag in the plots: the image's arcsec axis under its colour bar, escape-binned
curves dropping to the axis at empty bins, cells without dust left white with no legend, an SED
labelled at 1 pc when it was traced at 140 pc."""

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402

from kivortools import cli, plots  # noqa: E402
from kivortools.constants import AU  # noqa: E402
from kivortools.density import pascucci_disk  # noqa: E402
from kivortools.grids import Grid, log_radial_grid, theta_grid  # noqa: E402
from kivortools.observed import plot_image, plot_sed, read_image, read_sed  # noqa: E402
from kivortools.results import SED, Density, DustTemperature, Spectrum  # noqa: E402

from test_observed import SED_TEXT, write, write_cube  # noqa: E402


@pytest.mark.parametrize("distance", [1e5, 140.0, 0.1])     # arcsec labels 1e-4 .. 1e2 wide
def test_the_arcsec_axis_and_its_label_stay_clear_of_the_colour_bar(tmp_path, distance):
    data = np.ones((1, 64, 64)) * 1e-3
    path = str(tmp_path / "cube.fits")
    write_cube(path, data, [850.0], pixau=7.0, distance=distance)
    fig = plot_image(read_image(path, units=False))
    fig.canvas.draw()
    r = fig.canvas.get_renderer()
    ax, cbar = fig.axes[0], fig.axes[-1]
    right = [a for a in ax.child_axes if a.yaxis.label.get_text()][0]
    assert right.yaxis.label.get_text() == "offset [arcsec]"
    bar = cbar.get_window_extent(r)
    for what, box in (("label", right.yaxis.label.get_window_extent(r)),
                      ("tick labels", right.get_tightbbox(r))):
        assert box.x1 < bar.x0, f"the arcsec {what} reach into the colour bar"
    plt.close(fig)


def test_empty_bins_are_gaps_not_drops_to_the_axis(tmp_path):
    nu = np.geomspace(3e15, 3e11, 12)
    flux = np.full(12, 1e-20)
    flux[[3, 4, 8, 10]] = 0.0          # bins no package reached; 9 and 11 stand alone
    spec = Spectrum(nu, flux[None], np.array([0.0]), np.array([90.0]))
    fig = plots.plot_sed(spec, inclinations=[45.0])
    ax = fig.axes[0]
    line = [ln for ln in ax.lines if ln.get_label().startswith("i =")][0]
    y = np.asarray(line.get_ydata(), dtype=float)
    lam = np.asarray(line.get_xdata())
    empty = np.isin(np.round(lam, 6), np.round(2.99792458e14 / nu[[3, 4, 8, 10]], 6))
    assert np.all(np.isnan(y[empty])) and np.all(y[~empty] > 0)
    # a value standing alone (between gaps, or after one at the end) is a dot of the curve's colour
    dots = [ln for ln in ax.lines if ln.get_linestyle() == "None" and ln.get_marker() == "o"]
    assert len(dots) == 1 and dots[0].get_color() == line.get_color()
    assert np.allclose(np.sort(dots[0].get_xdata()), np.sort(2.99792458e14 / nu[[9, 11]]))
    plt.close(fig)
    # The escaping packages beneath kivor-observe's SED: the same.
    sed = read_sed(write(tmp_path, "sed.dat", SED_TEXT), units=False)
    spec = Spectrum(nu=sed.nu.copy(), flux=np.array([[1e-20, 0.0, 1e-20]]), theta_lo=np.array([0.0]),
                    theta_hi=np.array([90.0]))
    fig = plot_sed(sed, escape=spec, incl=[12.5])
    dotted = [ln for ln in fig.axes[0].lines if ln.get_label().startswith("escaping")][0]
    assert np.isnan(np.asarray(dotted.get_ydata(), dtype=float)).sum() == 1
    plt.close(fig)


def test_cells_without_dust_have_a_colour_and_a_legend_entry():
    g = Grid(log_radial_grid(0.5 * AU, 200 * AU, 30), theta_grid(16, 2.0))
    rho = pascucci_disk(g, 1e-18, 2 * AU, 80 * AU, 50 * AU, 5 * AU)
    rho[:4] = 1e-90                    # inside the inner rim: the solver's floor
    t = 300.0 * (g.r[:, None] / AU) ** -0.5 * np.ones(g.nth)
    t[:4] = 0.0
    for fig in (plots.plot_density_map(Density(rho[None], g)),
                plots.plot_temperature_map(DustTemperature(t[None, None], g), density=rho)):
        ax = fig.axes[0]
        mesh = ax.collections[0]
        bad = mesh.cmap.get_bad()
        assert bad[3] == 1.0 and tuple(bad[:3]) != (1.0, 1.0, 1.0), "the empty cells are not white"
        assert np.ma.getmaskarray(mesh.get_array()).any()
        texts = [t.get_text() for leg in ax.findobj(matplotlib.legend.Legend) for t in leg.get_texts()]
        assert plots.FLOOR_LABEL in texts
        plt.close(fig)
    # A map without such cells has no such entry.
    fig = plots.plot_density_map(Density(np.full((1, g.nr, g.nth), 1e-20), g))
    texts = [t.get_text() for leg in fig.axes[0].findobj(matplotlib.legend.Legend) for t in leg.get_texts()]
    assert plots.FLOOR_LABEL not in texts
    plt.close(fig)


def test_plot_sed_gives_the_traced_seds_at_their_own_distance(tmp_path, capsys, monkeypatch):
    d = tmp_path / "run"
    d.mkdir()
    (d / "sed_observed.dat").write_text(SED_TEXT)         # traced at 140 pc
    labels = []
    draw = plots.plot_sed

    def recording(*args, **kw):
        fig = draw(*args, **kw)
        labels.append(fig.axes[0].get_ylabel())
        return fig
    monkeypatch.setattr(plots, "plot_sed", recording)
    for extra, pc in (([], "140"), (["--distance", "10"], "10")):
        assert cli.main(["plot", "sed", "--dir", str(d), "--no-star", "--out", str(d / "a.png")] + extra) == 0
        assert labels[-1].endswith(f"at {pc} pc")
    monkeypatch.undo()
    traced = read_sed(str(d / "sed_observed.dat"), units=False)
    seds = [SED(traced.nu, traced.flux[k] * 1e-23, f"i = {i:g}", i, float(traced.distance))
            for k, i in enumerate(traced.incl)]
    fig = plots.plot_sed(seds)
    ax = fig.axes[0]
    assert ax.get_ylabel().endswith("at 140 pc")
    # the values are the file's own: F_nu [Jy] times nu, not moved to 1 pc
    line = ax.lines[0]
    assert np.allclose(np.sort(line.get_ydata()), np.sort(traced.nu * traced.flux[0] * 1e-23))
    plt.close(fig)
    # a distance given is kept, and SEDs at different distances are drawn at 1 pc
    assert plots.plot_sed(seds, distance_pc=10.0).axes[0].get_ylabel().endswith("at 10 pc")
    mixed = seds + [SED(traced.nu, traced.flux[0] * 1e-23, "other", 0.0, 1.0)]
    assert plots.plot_sed(mixed).axes[0].get_ylabel().endswith("at 1 pc")
    plt.close("all")
