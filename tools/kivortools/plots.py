"""PNG plots of model results (matplotlib, Agg backend).

Lengths are shown in AU, temperatures in K, wavelengths in micron, SEDs as
lambda F_lambda (= nu F_nu) in erg/s/cm^2 at a distance chosen by the user.
"""

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from matplotlib.colors import BoundaryNorm, ListedColormap, LogNorm  # noqa: E402

from . import ModelError  # noqa: E402
from .constants import AU  # noqa: E402


def _need_grid(grid):
    if grid is None:
        raise ModelError("this plot needs the model grid (radius.inp and theta.inp)")
    return grid


def _mirror_corners(grid):
    """Corners (R, z) of the upper half and of its mirror image, in AU."""
    R, z = grid.rz_corners()
    return R / AU, z / AU


def _map(ax, grid, values, rmax_au=None, zoverr=False, **kw):
    """Colour map of a per-cell array (nr, nth) over both hemispheres.

    Default: the (R, z) plane in AU.  zoverr: spherical radius r (log axis) against
    z/R = cot(theta), a rectangular view that shows the inner disk and its surface.
    """
    if zoverr:
        r = grid.ri / AU
        y = 1.0 / np.tan(np.clip(grid.thetai, 1e-3, None))   # cot theta, finite at the pole
        y[-1] = 0.0
        X, Y = np.meshgrid(r, y, indexing="ij")
        m = ax.pcolormesh(X, Y, values, shading="flat", **kw)
        ax.pcolormesh(X, -Y, values, shading="flat", **kw)
        ax.set_xscale("log")
        ax.set_xlabel("r [AU]")
        ax.set_ylabel("z / R")
        ax.set_ylim(-1.0, 1.0)
        if rmax_au:
            ax.set_xlim(right=rmax_au)
        return m
    R, z = _mirror_corners(grid)
    m = ax.pcolormesh(R, z, values, shading="flat", **kw)
    ax.pcolormesh(R, -z, values, shading="flat", **kw)
    ax.set_xlabel("R [AU]")
    ax.set_ylabel("z [AU]")
    rmax = rmax_au or R.max()
    ax.set_xlim(0.0, rmax)
    ax.set_ylim(-0.6 * rmax, 0.6 * rmax)
    return m


def _save(fig, out):
    fig.tight_layout()
    fig.savefig(out, dpi=110)
    plt.close(fig)
    return out


def plot_temperature_map(tdust, out, species=0, rmax_au=None, zoverr=False, logscale=True):
    """Dust temperature of one species in the (R, z) plane (both hemispheres)."""
    grid = _need_grid(tdust.grid)
    t = tdust.t[species]
    fig, ax = plt.subplots(figsize=(7, 4.5))
    pos = t[t > 0]
    norm = LogNorm(vmin=max(pos.min(), 1e-3), vmax=pos.max()) if logscale and pos.size else None
    m = _map(ax, grid, t, rmax_au, zoverr, norm=norm, cmap="inferno")
    fig.colorbar(m, ax=ax, label="T_dust [K]")
    ax.set_title(f"Dust temperature, species {species + 1}")
    return _save(fig, out)


def plot_midplane_temperature(tdust, out, species=None, reference=None):
    """Temperature of the theta row nearest the midplane against radius (log-log).

    reference: optional (r_au, T) pairs to overlay (e.g. a benchmark curve).
    """
    grid = _need_grid(tdust.grid)
    fig, ax = plt.subplots(figsize=(6.5, 4.5))
    specs = range(tdust.t.shape[0]) if species is None else [species]
    for s in specs:
        ax.plot(grid.r / AU, tdust.t[s, :, -1], label=f"species {s + 1}")
    if reference is not None:
        ax.plot(reference[0], reference[1], "k--", lw=1, label="reference")
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("r [AU]")
    ax.set_ylabel("T_dust [K]")
    off = np.degrees(0.5 * np.pi - grid.theta[-1])
    ax.set_title(f"Midplane temperature ({off:.3g} deg above the equator)")
    ax.legend()
    return _save(fig, out)


def plot_vertical_temperature(tdust, out, radii_au, species=0):
    """Temperature against angle above the midplane, pi/2 - theta (deg), at the radial
    columns nearest the given radii."""
    grid = _need_grid(tdust.grid)
    fig, ax = plt.subplots(figsize=(6.5, 4.5))
    for rau in radii_au:
        ir = int(np.argmin(np.abs(np.log(grid.r / (rau * AU)))))
        ax.plot(np.degrees(0.5 * np.pi - grid.theta), tdust.t[species, ir],
                marker=".", label=f"r = {grid.r[ir] / AU:.3g} AU")
    ax.set_xscale("log")
    ax.set_xlabel("angle above the midplane, 90 deg - theta [deg]")
    ax.set_ylabel("T_dust [K]")
    ax.set_title(f"Vertical temperature cuts, species {species + 1}")
    ax.legend()
    return _save(fig, out)


def plot_sed(spectrum, out, distance_pc=1.0, inclinations=None, lam_range=None):
    """SEDs lambda F_lambda (erg/s/cm^2 at distance_pc) against wavelength (micron), one
    curve per inclination bin (default: every bin)."""
    fig, ax = plt.subplots(figsize=(6.5, 4.5))
    bins = range(spectrum.flux.shape[0]) if inclinations is None else \
        sorted({spectrum.bin_of(i) for i in inclinations})
    lam = spectrum.lam
    order = np.argsort(lam)
    nufnu = spectrum.nu_fnu(distance_pc)
    for b in bins:
        y = nufnu[b, order]
        y = np.where(y > 0, y, np.nan)
        ax.plot(lam[order], y, label=f"i = {spectrum.theta_lo[b]:.1f}-{spectrum.theta_hi[b]:.1f} deg")
    ax.set_xscale("log")
    ax.set_yscale("log")
    if lam_range:
        ax.set_xlim(*lam_range)
    finite = nufnu[list(bins)]
    finite = finite[finite > 0]
    if finite.size:
        ax.set_ylim(finite.max() * 1e-8, finite.max() * 3)
    ax.set_xlabel("wavelength [micron]")
    ax.set_ylabel(f"lambda F_lambda [erg/s/cm^2] at {distance_pc:g} pc")
    ax.set_title("Spectral energy distribution")
    ax.legend(fontsize="small")
    return _save(fig, out)


def plot_photon_counts(photstat, out, rmax_au=None, zoverr=False):
    """Photon packages per cell (log colour scale; unvisited cells blank)."""
    grid = _need_grid(photstat.grid)
    v = np.ma.masked_less_equal(photstat.values.astype(float), 0.0)
    fig, ax = plt.subplots(figsize=(7, 4.5))
    norm = LogNorm(vmin=1, vmax=max(2, v.max())) if v.count() else None
    m = _map(ax, grid, v, rmax_au, zoverr, norm=norm, cmap="viridis")
    fig.colorbar(m, ax=ax, label="photon packages per cell")
    ax.set_title("Photon statistics")
    return _save(fig, out)


def plot_diffusion_map(diff, out, rmax_au=None, zoverr=False):
    """Cells of the diffusion fix-up: 0 Monte Carlo, 1 boundary, 2 interior."""
    grid = _need_grid(diff.grid)
    cmap = ListedColormap(["#dddddd", "#e69f00", "#0072b2"])
    norm = BoundaryNorm([-0.5, 0.5, 1.5, 2.5], cmap.N)
    fig, ax = plt.subplots(figsize=(7, 4.5))
    m = _map(ax, grid, diff.values, rmax_au, zoverr, cmap=cmap, norm=norm)
    cb = fig.colorbar(m, ax=ax, ticks=[0, 1, 2])
    cb.ax.set_yticklabels(["Monte Carlo", "boundary", "diffusion"])
    ax.set_title("Diffusion fix-up region")
    return _save(fig, out)


def plot_density_map(dens, out, species=0, rmax_au=None, zoverr=False):
    """Dust density (g/cm^3) in the (R, z) plane."""
    grid = _need_grid(dens.grid)
    v = np.ma.masked_less_equal(dens.rho[species], 1e-80)
    fig, ax = plt.subplots(figsize=(7, 4.5))
    norm = LogNorm(vmin=max(v.min(), v.max() * 1e-12), vmax=v.max()) if v.count() else None
    m = _map(ax, grid, v, rmax_au, zoverr, norm=norm, cmap="magma")
    fig.colorbar(m, ax=ax, label="rho_dust [g/cm^3]")
    ax.set_title(f"Dust density, species {species + 1}")
    return _save(fig, out)
