"""Plots of model results (matplotlib).

Every plot function draws into the axes given as ax= (or into a new figure), writes a PNG
when out= names one, and returns the figure, so that more can be drawn on it (photometry on
an SED, a second model on a temperature cut).  Lengths are in AU, temperatures in K,
wavelengths in micron.

Maps of a per-cell quantity show by default log r against z/r = cos(theta): every cell of
the spherical grid is a rectangle there, the inner disk is as visible as the outer one and
the disk's surface is a line.  The radial range is that of the dust, the vertical range
that of a disk's upper layers (z/r up to where the density falls below 1e-4 of its value
at the midplane), or the whole sphere for matter that is not flattened.  view="rz" shows
the (R, z) plane in AU instead.  Log axes and log colour bars label every decade and carry
minor ticks, labelled too where the range spans few decades.
"""

import math

import matplotlib.pyplot as plt
import numpy as np
from matplotlib.colors import BoundaryNorm, ListedColormap, LogNorm
from matplotlib.ticker import FuncFormatter, LogLocator, NullFormatter

from . import ModelError
from .constants import AU
from .results import DEFAULT_INCLINATIONS, SED, Spectrum

# A palette that stays distinct for colour-blind readers (Okabe & Ito 2008).
CURVE_COLOURS = ("#0072B2", "#D55E00", "#009E73", "#CC79A7", "#E69F00", "#56B4E9", "#000000")

VIEWS = ("zr", "rz")

# Density maps: cells at or below this density hold no dust (the solver takes 0 as 1e-90); they
# are drawn in this colour and named in a legend.
DENSITY_FLOOR = 1e-80
FLOOR_COLOUR = "#c8c8c8"
FLOOR_LABEL = "no dust (density floor)"


# --------------------------------------------------------------------------- axes helpers
def _number(v):
    """A tick label: plain for 1e-3 .. 1e5, else a power of ten (with its mantissa)."""
    if v <= 0:
        return ""
    if 1e-3 <= v < 1e5:
        return f"{v:g}"
    e = int(math.floor(math.log10(v) + 1e-9))
    m = v / 10.0**e
    return f"$10^{{{e}}}$" if abs(m - 1.0) < 1e-6 else f"${m:g}\\times10^{{{e}}}$"


def label_log_axis(axis, vmin=None, vmax=None):
    """Decades labelled on a log axis (a matplotlib Axis), minor ticks at 2..9; over less
    than three decades the minor ticks at 2 and 5 are labelled too (and 3 below two
    decades), over less than one every minor tick, so that values can be read off."""
    if vmin is None or vmax is None:
        vmin, vmax = sorted(axis.get_view_interval())
    span = math.log10(vmax / vmin) if vmin > 0 and vmax > vmin else 10.0
    axis.set_major_locator(LogLocator(base=10.0, numticks=40))
    axis.set_minor_locator(LogLocator(base=10.0, subs=np.arange(2, 10), numticks=40))
    labelled = (set(range(2, 10)) if span < 1.0 else {2, 3, 5} if span < 2.0 else
                {2, 5} if span < 3.0 else set())
    step = 1 if span <= 12 else 2      # a colour bar over very many decades: every other one

    def major(v, pos):
        e = round(math.log10(v)) if v > 0 else 0
        return _number(v) if e % step == 0 else ""

    def minor(v, pos):
        if v <= 0:
            return ""
        d = v / 10.0 ** math.floor(math.log10(v) + 1e-9)
        return _number(v) if round(d) in labelled and abs(d - round(d)) < 1e-6 else ""
    axis.set_major_formatter(FuncFormatter(major))
    axis.set_minor_formatter(FuncFormatter(minor) if labelled else NullFormatter())


def plot_gapped(ax, x, y, **kw):
    """A curve of positive values with a gap at every value that is not (an empty bin of the
    escaping packages, a zero flux): the line is broken there instead of dropping to the axis
    of a log plot, and a value standing alone between gaps is drawn as a dot of the curve's
    colour.  Returns the line."""
    x, y = np.asarray(x, dtype=float), np.asarray(y, dtype=float)
    good = np.isfinite(y) & (y > 0)
    shown = np.where(good, y, np.nan)
    line, = ax.plot(x, shown, **kw)
    before = np.concatenate([[False], good[:-1]])
    after = np.concatenate([good[1:], [False]])
    alone = good & ~before & ~after
    if np.any(alone):
        ax.plot(x[alone], y[alone], ls="none", marker="o", ms=2.5, color=line.get_color(),
                alpha=line.get_alpha())
    return line


def _log_colorbar(fig, mappable, ax, label, vmin, vmax):
    cb = fig.colorbar(mappable, ax=ax, label=label)
    label_log_axis(cb.ax.yaxis, vmin, vmax)
    cb.ax.tick_params(which="minor", labelsize="small")
    return cb


def _axes(ax, figsize):
    if ax is not None:
        return ax.figure, ax, False
    fig, ax = plt.subplots(figsize=figsize)
    return fig, ax, True


def _finish(fig, out, own):
    """Write the PNG (if out is given) and return the figure; a figure made here is
    closed after writing, so that scripts drawing many plots do not pile them up."""
    if out is not None:
        if own:
            fig.tight_layout()
        fig.savefig(out, dpi=110, bbox_inches="tight")
        if own:
            plt.close(fig)
    return fig


def _need_grid(grid):
    if grid is None:
        raise ModelError("this plot needs the model grid (radius.inp and theta.inp)")
    return grid


def _check_view(view):
    if view not in VIEWS:
        raise ModelError(f"unknown view {view!r} (zr: log r against z/r; rz: R and z in AU)")


# ------------------------------------------------------------------------ map extents
def dust_extent(grid, rho):
    """(rmin, rmax) in cm of the columns that hold dust (density above 1e-15 of its peak),
    with a margin of 15 % in r, within the grid; the whole grid without a density."""
    lo, hi = grid.ri[0], grid.ri[-1]
    if rho is None:
        return lo, hi
    col = np.asarray(rho).max(axis=1)
    dusty = np.nonzero(col > 1e-15 * col.max())[0] if col.max() > 0 else []
    if len(dusty) == 0:
        return lo, hi
    return max(lo, grid.ri[dusty[0]] / 1.15), min(hi, grid.ri[dusty[-1] + 1] * 1.15)


def disk_height(grid, rho, rlim=None):
    """The z/r to which a map should reach: 1.2 times the largest z/r, over the columns of
    the radial range, where the density is still 1e-4 of the column's peak, rounded up to
    0.05 and at most 1 (the pole), so a thin disk fills the map and a sphere is shown whole."""
    if rho is None:
        return 1.0
    rho = np.asarray(rho)
    cols = np.arange(grid.nr)
    if rlim is not None:
        cols = cols[(grid.r >= rlim[0]) & (grid.r <= rlim[1])]
    top = 0.0
    for ir in cols:
        peak = rho[ir].max()
        if peak <= 1e-80:
            continue
        rows = np.nonzero(rho[ir] >= 1e-4 * peak)[0]
        top = max(top, math.cos(grid.thetai[rows[0]]))
    if top <= 0.0:
        return 1.0
    return min(1.0, math.ceil(1.2 * top / 0.05) * 0.05)


def _extent(grid, rho, rlim, zmax):
    """rlim in cm and the vertical extent (z/r)."""
    if rlim is None:
        rlim = dust_extent(grid, rho)
    else:
        lo, hi = rlim
        rlim = (grid.ri[0] if lo is None else lo, grid.ri[-1] if hi is None else hi)
    if zmax is None:
        zmax = disk_height(grid, rho, rlim)
    return rlim, zmax


# --------------------------------------------------------------------------- map drawing
def _map(ax, grid, values, view, rlim, zmax, **kw):
    """Colour map of a per-cell array (nr, nth) over both hemispheres."""
    if view == "zr":
        X, Y = np.meshgrid(grid.ri / AU, np.cos(grid.thetai), indexing="ij")
        m = ax.pcolormesh(X, Y, values, shading="flat", **kw)
        ax.pcolormesh(X, -Y, values, shading="flat", **kw)
        ax.set_xscale("log")
        ax.set_xlim(rlim[0] / AU, rlim[1] / AU)
        label_log_axis(ax.xaxis, rlim[0] / AU, rlim[1] / AU)
        ax.set_ylim(-zmax, zmax)
        ax.set_xlabel("r [AU]")
        ax.set_ylabel("z / r")
        return m
    R, z = grid.rz_corners()
    m = ax.pcolormesh(R / AU, z / AU, values, shading="flat", **kw)
    ax.pcolormesh(R / AU, -z / AU, values, shading="flat", **kw)
    rmax = rlim[1] / AU
    ax.set_xlim(0.0, rmax)
    ax.set_ylim(-zmax * rmax, zmax * rmax)
    ax.set_aspect("equal", adjustable="box")
    ax.set_xlabel("R [AU]")
    ax.set_ylabel("z [AU]")
    return m


def _centres(grid, view):
    if view == "zr":
        X, Y = np.meshgrid(grid.r / AU, np.cos(grid.theta), indexing="ij")
    else:
        X, Y = (a / AU for a in grid.rz_centres())
    return X, Y


def _contour_both(ax, grid, view, values, levels, **kw):
    """Contours of a per-cell array in both hemispheres; returns the upper one's set."""
    X, Y = _centres(grid, view)
    cs = ax.contour(X, Y, values, levels=levels, **kw)
    ax.contour(X, -Y, values, levels=levels, **kw)
    return cs


ROUND_T = (5, 10, 20, 30, 50, 100, 200, 300, 500, 1000, 2000, 3000)
FINER_T = (15, 70, 150, 700, 1500)


def temperature_levels(tmin, tmax, most=6):
    """Up to `most` round temperatures strictly inside (tmin, tmax), spread over the range:
    1, 2, 3, 5 times a power of ten, and over a narrow range also 15, 70, 150 and the like."""
    inside = [t for t in ROUND_T if tmin < t < tmax]
    if len(inside) < 3:
        inside = sorted(inside + [t for t in FINER_T if tmin < t < tmax])
    # too many: drop the 3s first, then the 2s, then every other one of the rest
    for digit in ("3", "2"):
        while len(inside) > most and any(str(t)[0] == digit for t in inside):
            inside.remove(next(t for t in inside if str(t)[0] == digit))
    return inside if len(inside) <= most else inside[::2]


def _visible(grid, view, rlim, zmax):
    """Mask (nr, nth) of the cells whose centre lies in the shown range."""
    inr = (grid.r >= rlim[0]) & (grid.r <= rlim[1])
    if view == "zr":
        inz = np.cos(grid.theta) <= zmax
        return inr[:, None] & inz[None, :]
    R, z = grid.rz_centres()
    return (R <= rlim[1]) & (z <= zmax * rlim[1])


def _tau_contour(ax, grid, view, tau, label=True):
    if tau is None or not np.any(tau >= 1.0) or not np.any(tau < 1.0):
        return
    _contour_both(ax, grid, view, tau, [1.0], colors="#56B4E9", linestyles="--", linewidths=1.5)
    if label:
        ax.plot([], [], color="#56B4E9", ls="--", lw=1.5,
                label="radial $\\tau_V$ = 1 (seen from the star)")
        ax.legend(loc="lower right", fontsize="small", framealpha=0.8)


def _floor_legend(ax, shown_empty):
    """The legend entry of the cells without dust, where the map shows any (shown_empty: mask)."""
    if not np.any(shown_empty):
        return
    from matplotlib.patches import Patch
    ax.add_artist(ax.legend(handles=[Patch(facecolor=FLOOR_COLOUR, edgecolor="0.4", lw=0.5,
                                           label=FLOOR_LABEL)],
                            loc="upper right", fontsize="small", framealpha=0.8))


# ----------------------------------------------------------------------------- the maps
def plot_temperature_map(tdust, out=None, species=0, view="zr", rlim=None, zmax=None,
                         density=None, tau=None, contours=True, ax=None):
    """Dust temperature of one species (its first grain size) over both hemispheres.

    density (nr, nth), optional: the dust density, which sets the shown range; tau (nr, nth),
    optional: the radial optical depth at 0.55 micron from the star to every cell centre,
    whose tau = 1 surface is drawn dashed.  contours: labelled isotherms at round
    temperatures.  rlim: (rmin, rmax) in cm; zmax: z/r (view zr) or z/R (view rz)."""
    grid = _need_grid(tdust.grid)
    _check_view(view)
    _species_index(species, tdust.t.shape[0])
    rlim, zmax = _extent(grid, density, rlim, zmax)
    fig, ax, own = _axes(ax, (7.5, 4.8))
    good = np.isfinite(tdust.t[species]) & (tdust.t[species] > 0)
    empty = ~good if density is None else ~good | (np.asarray(density) <= DENSITY_FLOOR)
    t = np.ma.masked_array(tdust.t[species], mask=empty)
    shown = tdust.t[species][_visible(grid, view, rlim, zmax) & good]
    pos = shown if shown.size else tdust.t[species][good]
    if pos.size == 0:
        raise ModelError("every temperature of this species is 0 K: nothing to plot")
    vmin, vmax = max(pos.min(), 1e-3), max(pos.max(), pos.min() * 1.01)
    cmap = plt.get_cmap("inferno").copy()
    cmap.set_bad(FLOOR_COLOUR)
    m = _map(ax, grid, t, view, rlim, zmax, norm=LogNorm(vmin=vmin, vmax=vmax), cmap=cmap)
    _log_colorbar(fig, m, ax, "T_dust [K]", vmin, vmax)
    _floor_legend(ax, empty & _visible(grid, view, rlim, zmax))
    if contours:
        levels = temperature_levels(vmin, vmax)
        if levels:
            cs = _contour_both(ax, grid, view, t, levels, colors="white", linewidths=0.7,
                               alpha=0.8)
            ax.clabel(cs, fmt=lambda v: f"{v:g} K", fontsize="x-small")
    _tau_contour(ax, grid, view, tau)
    ax.set_title(f"Dust temperature, species {species + 1}")
    return _finish(fig, out, own)


def plot_density_map(dens, out=None, species=0, view="zr", rlim=None, zmax=None, tau=None,
                     ax=None):
    """Dust density (g/cm^3) of one species over both hemispheres, with the radial
    tau = 1 surface when tau (nr, nth) is given."""
    grid = _need_grid(dens.grid)
    _check_view(view)
    _species_index(species, dens.rho.shape[0])
    rho = np.where(np.isfinite(dens.rho[species]), dens.rho[species], 0.0)
    rlim, zmax = _extent(grid, rho, rlim, zmax)
    v = np.ma.masked_less_equal(rho, DENSITY_FLOOR)
    if v.count() == 0:
        raise ModelError(f"species {species + 1} has no dust in the grid: nothing to plot")
    fig, ax, own = _axes(ax, (7.5, 4.8))
    vmax = float(v.max())
    vmin = max(float(v.min()), vmax * 1e-12)
    # The cells without dust (at the solver's floor) get a colour of their own, named in the legend,
    # instead of the figure's white; those below the colour bar's range its lowest colour.
    cmap = plt.get_cmap("magma").copy()
    cmap.set_bad(FLOOR_COLOUR)
    m = _map(ax, grid, v, view, rlim, zmax, norm=LogNorm(vmin=vmin, vmax=vmax), cmap=cmap)
    _log_colorbar(fig, m, ax, "rho_dust [g/cm^3]", vmin, vmax)
    _floor_legend(ax, np.ma.getmaskarray(v) & _visible(grid, view, rlim, zmax))
    _tau_contour(ax, grid, view, tau)
    ax.set_title(f"Dust density, species {species + 1}")
    return _finish(fig, out, own)


def plot_photon_counts(photstat, out=None, view="zr", rlim=None, zmax=None, density=None,
                       ax=None):
    """Photon packages per cell (log colour scale; unvisited cells blank)."""
    grid = _need_grid(photstat.grid)
    _check_view(view)
    rlim, zmax = _extent(grid, density, rlim, zmax)
    v = np.ma.masked_less_equal(photstat.values.astype(float), 0.0)
    fig, ax, own = _axes(ax, (7.5, 4.8))
    vmax = max(2.0, float(v.max())) if v.count() else 2.0
    m = _map(ax, grid, v, view, rlim, zmax, norm=LogNorm(vmin=1, vmax=vmax), cmap="viridis")
    _log_colorbar(fig, m, ax, "photon packages per cell", 1.0, vmax)
    ax.set_title(f"Photon statistics ({int(photstat.values.sum())} visits, "
                 f"{int(np.sum(photstat.values == 0))} cells unvisited)")
    return _finish(fig, out, own)


def diffusion_extent(grid, values):
    """(rlim in cm, z/r) around the cells of the diffusion fix-up (map values 1 and 2),
    with margins; None when no cell is listed."""
    listed = np.argwhere(values > 0)
    if listed.size == 0:
        return None
    ir, it = listed[:, 0], listed[:, 1]
    rlim = (max(grid.ri[0], grid.ri[ir.min()] / 1.5), min(grid.ri[-1], grid.ri[ir.max() + 1] * 1.5))
    top = float(np.cos(grid.thetai[it.min()]))
    return rlim, min(1.0, max(2.0 * top, 0.02))


def plot_diffusion_map(diff, out=None, view="zr", rlim=None, zmax=None, ax=None):
    """Cells of the diffusion fix-up: 0 Monte Carlo, 1 boundary, 2 diffusion.  The map
    zooms to the listed cells unless rlim or zmax are given."""
    grid = _need_grid(diff.grid)
    _check_view(view)
    zoom = diffusion_extent(grid, diff.values)
    if zoom is not None:
        rlim = zoom[0] if rlim is None else rlim
        zmax = zoom[1] if zmax is None else zmax
    rlim, zmax = _extent(grid, None, rlim, zmax)
    cmap = ListedColormap(["#dddddd", "#E69F00", "#0072B2"])
    norm = BoundaryNorm([-0.5, 0.5, 1.5, 2.5], cmap.N)
    fig, ax, own = _axes(ax, (7.5, 4.8))
    cells = dict(edgecolors="white", linewidth=0.2) if zoom else {}     # zoomed: show the cells
    m = _map(ax, grid, diff.values, view, rlim, zmax, cmap=cmap, norm=norm, **cells)
    cb = fig.colorbar(m, ax=ax, ticks=[0, 1, 2])
    cb.ax.set_yticklabels(["Monte Carlo", "boundary", "diffusion"])
    n1, n2 = int(np.sum(diff.values == 1)), int(np.sum(diff.values == 2))
    ax.set_title(f"Diffusion fix-up: {n2} diffusion and {n1} boundary cells" if zoom else
                 "Diffusion fix-up: no cell needed it")
    return _finish(fig, out, own)


def _species_index(species, nspec):
    if not 0 <= species < nspec:
        raise ModelError(f"species {species + 1}: the file holds species 1..{nspec}")


# ------------------------------------------------------------------------- line plots
def plot_midplane_temperature(tdust, out=None, species=None, reference=None, rlim=None, ax=None):
    """Temperature of the theta row nearest the midplane against radius (log-log).

    reference: optional (r_au, T) pairs to overlay (e.g. a benchmark curve)."""
    grid = _need_grid(tdust.grid)
    fig, ax, own = _axes(ax, (6.5, 4.5))
    specs = range(tdust.t.shape[0]) if species is None else [species]
    for s in specs:
        _species_index(s, tdust.t.shape[0])
        ax.plot(grid.r / AU, tdust.t[s, :, -1], color=CURVE_COLOURS[s % 7], label=f"species {s + 1}")
    if reference is not None:
        ax.plot(reference[0], reference[1], "k--", lw=1, label="reference")
    ax.set_xscale("log")
    ax.set_yscale("log")
    lo, hi = (grid.ri[0], grid.ri[-1]) if rlim is None else rlim
    ax.set_xlim(lo / AU, hi / AU)
    t = tdust.t[list(specs), :, -1]
    t = t[t > 0]
    if t.size:
        ax.set_ylim(t.min() / 1.2, t.max() * 1.2)
        label_log_axis(ax.yaxis, t.min() / 1.2, t.max() * 1.2)
    label_log_axis(ax.xaxis, lo / AU, hi / AU)
    ax.grid(which="major", alpha=0.3)
    ax.set_xlabel("r [AU]")
    ax.set_ylabel("T_dust [K]")
    off = np.degrees(0.5 * np.pi - grid.theta[-1])
    ax.set_title(f"Midplane temperature ({off:.3g} deg above the equator)")
    ax.legend()
    return _finish(fig, out, own)


def plot_vertical_temperature(tdust, out=None, radii_au=(1.0, 10.0, 100.0), species=0, ax=None):
    """Temperature against angle above the midplane, pi/2 - theta (deg), at the radial
    columns nearest the given radii."""
    grid = _need_grid(tdust.grid)
    _species_index(species, tdust.t.shape[0])
    fig, ax, own = _axes(ax, (6.5, 4.5))
    angle = np.degrees(0.5 * np.pi - grid.theta)
    for k, rau in enumerate(radii_au):
        ir = int(np.argmin(np.abs(np.log(grid.r / (rau * AU)))))
        ax.plot(angle, tdust.t[species, ir], marker=".", color=CURVE_COLOURS[k % 7],
                label=f"r = {grid.r[ir] / AU:.3g} AU")
    ax.set_xscale("log")
    label_log_axis(ax.xaxis, angle.min(), angle.max())
    ax.grid(which="major", alpha=0.3)
    ax.set_xlabel("angle above the midplane, 90 deg - theta [deg]")
    ax.set_ylabel("T_dust [K]")
    ax.set_title(f"Vertical temperature cuts, species {species + 1}")
    ax.legend()
    return _finish(fig, out, own)


# ---------------------------------------------------------------------------------- SED
SED_UNITS = {
    # name: (label, factor applied to nu F_nu [erg/s/cm^2] or F_nu [erg/s/cm^2/Hz], flux kind)
    "erg": ("$\\lambda F_\\lambda$ [erg s$^{-1}$ cm$^{-2}$]", 1.0, "nufnu"),
    "W/m2": ("$\\lambda F_\\lambda$ [W m$^{-2}$]", 1.0e-3, "nufnu"),
    "Jy": ("$F_\\nu$ [Jy]", 1.0e23, "fnu"),
}


def _sed_values(sed, distance_pc, units):
    _, factor, kind = SED_UNITS[units]
    fnu = np.asarray(sed.fnu, dtype=float) * (sed.distance_pc / distance_pc) ** 2
    y = factor * (fnu * np.asarray(sed.nu) if kind == "nufnu" else fnu)
    return np.where(y > 0, y, np.nan)


def sed_distance(seds):
    """The distance [pc] the SEDs are given at when they share one, else 1 pc."""
    d = {float(s.distance_pc) for s in seds}
    return d.pop() if len(d) == 1 else 1.0


def plot_sed(seds, out=None, distance_pc=None, inclinations=None, star=None, units="erg",
             lam_range=None, ax=None):
    """SEDs against wavelength (micron) at the distance distance_pc (default: the distance
    the SEDs are given at, where they share one, such as kivor-observe's SEDs at 140 pc; else 1 pc).

    seds: a Spectrum (spectrum_all.dat: the bins holding `inclinations`, by default five
    lines of sight evenly spaced in cos i) or a list of SED objects (any source of SEDs:
    Monte Carlo bins, ray-traced SEDs, observations).  star: the stellar photosphere, an
    SED or (nu, F_nu at 1 pc), drawn dashed.  units: "erg" (lambda F_lambda in
    erg/s/cm^2), "W/m2" (lambda F_lambda in W/m^2) or "Jy" (F_nu).  The y range follows
    the model curves (from 1e-7 of their peak at most), the legend stands beside the axes.
    """
    if units not in SED_UNITS:
        raise ModelError(f"unknown SED unit {units!r} (erg, W/m2, Jy)")
    if isinstance(seds, Spectrum):
        seds = seds.seds(DEFAULT_INCLINATIONS if inclinations is None else inclinations)
    seds = list(seds)
    if not seds:
        raise ModelError("no SED to plot")
    if distance_pc is None:
        distance_pc = sed_distance(seds)
    if not (math.isfinite(distance_pc) and distance_pc > 0):
        raise ModelError(f"distance {distance_pc!r} pc: must be positive")
    if star is not None and not isinstance(star, SED):
        star = SED(np.asarray(star[0]), np.asarray(star[1]), "stellar photosphere")
    fig, ax, own = _axes(ax, (8.0, 4.8))
    colours = CURVE_COLOURS if len(seds) <= len(CURVE_COLOURS) else \
        [plt.cm.viridis(x) for x in np.linspace(0.0, 0.9, len(seds))]
    peak, low = 0.0, math.inf
    for k, sed in enumerate(seds):
        order = np.argsort(sed.lam)
        y = _sed_values(sed, distance_pc, units)[order]
        plot_gapped(ax, sed.lam[order], y, color=colours[k], lw=1.6, label=sed.label)
        if np.any(np.isfinite(y)):
            peak = max(peak, np.nanmax(y))
            low = min(low, np.nanmin(y))
    if star is not None:
        order = np.argsort(star.lam)
        ys = _sed_values(star, distance_pc, units)[order]
        ax.plot(star.lam[order], ys, color="0.3", ls="--", lw=1.2, label=star.label)
    ax.set_xscale("log")
    ax.set_yscale("log")
    lam_all = np.concatenate([s.lam for s in seds])
    lo, hi = lam_range if lam_range else (lam_all.min(), lam_all.max())
    ax.set_xlim(lo, hi)
    label_log_axis(ax.xaxis, lo, hi)
    if peak > 0:
        ylo, yhi = max(low, peak * 1e-7) / 2.0, peak * 3.0
        ax.set_ylim(ylo, yhi)
        label_log_axis(ax.yaxis, ylo, yhi)
    ax.grid(which="major", alpha=0.3)
    ax.set_xlabel("wavelength [micron]")
    ax.set_ylabel(SED_UNITS[units][0] + f" at {distance_pc:g} pc")
    ax.set_title("Spectral energy distribution")
    ax.legend(fontsize="small", loc="upper left", bbox_to_anchor=(1.02, 1.0), borderaxespad=0.0)
    return _finish(fig, out, own)
