"""Spatial and frequency grids: construction, the solver's derived walls, and the
files radius.inp, theta.inp and frequency.inp.

The solver reads cell centres.  It derives the radial walls as geometric means of
neighbouring centres (ghost points continue the grid with its end ratios) and the theta
walls as arithmetic means (ghost point -theta(1) at the pole; with mirror symmetry the
listed upper half is reflected with pi = 3.14159265359, so the equatorial wall is
1.570796326795, within 1e-13 of pi/2).
"""

import math
import os
import warnings

import numpy as np

from . import ModelError
from .build import resolve
from .constants import C_LIGHT, MICRON, PI_MIRROR, TWOPI_GHOST
from .fortio import RecordReader, fmt_double, write_lines

HALF_PI = 0.5 * math.pi


# ------------------------------------------------------------- counted columns of values
def check_points(values, filename, what, capacity_name, build, minimum, too_few):
    """values as a float array, checked as the solver checks a counted list of positive
    numbers: at least `minimum` of them (else ModelError(too_few)), no more than the
    capacity `capacity_name` of the build (None: the current build), finite and positive."""
    v = np.asarray(values, dtype=float)
    if v.ndim != 1 or v.size < minimum:
        raise ModelError(too_few)
    build = resolve(build)
    if v.size > getattr(build, capacity_name):
        raise ModelError(f"{filename}: " + build.exceeded(capacity_name, v.size, what))
    if not np.all(np.isfinite(v)) or np.any(v <= 0.0):
        raise ModelError(f"{filename}: {what} must be finite and positive")
    return v


def write_counted_column(path, values):
    """A file of the count on its first line, then one value per line."""
    write_lines(path, [str(values.size)] + [fmt_double(v) for v in values])


def read_counted_column(path):
    """The values of a file written as write_counted_column writes (radius.inp,
    frequency.inp, radius_i.dat, theta_i.dat)."""
    rd = RecordReader(path)
    n = rd.int()
    if n < 0:
        raise ModelError(f"{path}: a count of {n} values")
    return rd.column(n)


# ----------------------------------------------------------------------------- radial
def log_radial_grid(rin, rout, nr):
    """nr cell centres log-spaced so that the solver's walls run from rin to rout."""
    if not (0.0 < rin < rout):
        raise ModelError("radial grid needs 0 < rin < rout")
    if nr < 2:
        raise ModelError("radial grid needs at least 2 points")
    q = (rout / rin) ** (1.0 / nr)
    return rin * q ** (np.arange(nr) + 0.5)


def refined_radial_grid(rin, rout, nr_base, nlevels):
    """Log grid of nr_base cells with the innermost cell halved `nlevels` times.

    The cell walls are log-spaced from rin to rout; the first cell is split in two,
    then the new first cell again, and so on, so the cell widths at the inner rim grow
    by factors of 2 from (first base width) / 2^nlevels.  This resolves the optical
    depth of a sharp, dense inner rim.  Returns nr_base + nlevels cell centres
    (geometric means of the walls).
    """
    if nlevels < 0:
        raise ModelError("the number of refinement levels must be >= 0")
    q = (rout / rin) ** (1.0 / nr_base)
    walls = list(rin * q ** np.arange(nr_base + 1))
    for _ in range(nlevels):
        walls.insert(1, 0.5 * (walls[0] + walls[1]))
    walls = np.array(walls)
    return np.sqrt(walls[:-1] * walls[1:])


def radial_walls(r):
    """The radial walls ri(1..nr+1) that the solver derives from the centres r."""
    r = np.asarray(r, dtype=float)
    r0 = r[0] ** 2 / r[1]
    rn1 = r[-1] ** 2 / r[-2]
    ext = np.concatenate(([r0], r, [rn1]))
    return np.sqrt(ext[:-1] * ext[1:])


def check_radial_grid(r, build=None):
    r = check_points(r, "radius.inp", "radial points", "FRSIZE_X", build, 2,
                     "radius.inp needs at least 2 radial points")
    if np.any(np.diff(r) <= 0.0):
        raise ModelError("radius.inp: radii must increase outward")
    return r


def write_radius(path, r, build=None):
    """Write radius.inp: nr, then one radius (cm) per line."""
    write_counted_column(path, check_radial_grid(r, build))


read_radius = read_counted_column


# ------------------------------------------------------------------------------ theta
def theta_grid(nlisted, refine=2.0):
    """Upper-half theta centres (radians from the pole), refined towards the midplane.

    theta_k = pi/2 - (pi/2) (1 - u_k)^refine with u_k = (k - 1/2) / nlisted: refine = 1
    is a uniform grid whose walls fall at k pi / (2 nlisted); larger values put finer
    cells near the equator (the spacing there scales as (1 - u)^(refine - 1)).
    """
    if nlisted < 2:
        raise ModelError("theta grid needs at least 2 points")
    if refine < 1.0:
        raise ModelError("theta refinement exponent must be >= 1")
    u = (np.arange(nlisted) + 0.5) / nlisted
    return HALF_PI - HALF_PI * (1.0 - u) ** refine


# Theta rows next to the equator thinner than this are poorly sampled: the packages cross them at
# grazing angles with long, rare paths, and on very thick disks rows of about 0.02 degrees came out 2-3 %
# too cold in the outer disk; down to 0.07 degrees no effect was measurable (main README, "The theta grid
# at the midplane").
MIDPLANE_ROW_MIN_DEG = 0.05


def midplane_row_thickness(theta, mirror=True):
    """Angular thickness in degrees of the theta row next to the equator (from its wall to pi/2)."""
    theta = np.asarray(theta, dtype=float)
    walls = theta_walls(theta, mirror)
    n = theta.size if mirror else (theta.size + 1) // 2
    return math.degrees(walls[n] - walls[n - 1])


def theta_walls(theta, mirror=True):
    """Theta walls the solver derives: thetai(1..ntheta+1) over the full grid 0..pi."""
    theta = np.asarray(theta, dtype=float)
    if mirror:
        full = np.concatenate((theta, PI_MIRROR - theta[::-1]))
    else:
        full = theta
    ext = np.concatenate(([-full[0]], full, [TWOPI_GHOST - full[-1]]))
    return 0.5 * (ext[:-1] + ext[1:])


def check_theta_grid(theta, mirror=True, build=None):
    theta = np.asarray(theta, dtype=float)
    if theta.ndim != 1 or theta.size < 2:
        raise ModelError("theta.inp needs at least 2 theta points")
    ntheta = 2 * theta.size if mirror else theta.size
    build = resolve(build)
    if ntheta > build.FRSIZE_Y:
        what = (f"theta points (the {theta.size} listed ones mirrored; at most "
                f"{build.FRSIZE_Y // 2} can be listed)" if mirror else "theta points")
        raise ModelError("theta.inp: " + build.exceeded("FRSIZE_Y", ntheta, what))
    if not np.all(np.isfinite(theta)) or np.any(theta < 0.0):
        raise ModelError("theta.inp: theta values must be finite and not negative")
    if np.any(np.diff(theta) <= 0.0):
        raise ModelError("theta.inp: theta values must increase")
    if mirror and theta[-1] >= HALF_PI:
        raise ModelError("theta.inp: with mirror symmetry the listed points must lie "
                         "above the equator (theta < pi/2)")
    # The Monte Carlo transport requires the equatorial wall of the upper half to be
    # pi/2 within 1e-6 relative and the pole wall to be 0.
    walls = theta_walls(theta, mirror)
    nth2 = (ntheta + 1) // 2
    t = walls[nth2]
    if abs(t / HALF_PI - 1.0) > 1e-6:
        raise ModelError(f"theta.inp: the equatorial cell wall would be {t!r}, not pi/2 "
                         "within 1e-6 (the transport rejects this grid)")
    if abs(walls[0]) > 1e-6:
        raise ModelError("theta.inp: the pole wall would not be 0")
    return theta


def write_theta(path, theta, mirror=True, build=None):
    """Write theta.inp: 'n mirrorflag', then one angle (rad) per line."""
    theta = check_theta_grid(theta, mirror, build)
    write_lines(path, [f"{theta.size} {1 if mirror else 0}"] + [fmt_double(v) for v in theta])


def read_theta(path):
    """Returns (listed theta values, mirror flag as bool)."""
    rd = RecordReader(path)
    n, flag = rd.ints(2)
    if n < 0:
        raise ModelError(f"{path}: a count of {n} theta points")
    return rd.column(n), flag != 0


# -------------------------------------------------------------------------- frequency
def frequencies_from_wavelengths(lam_micron):
    """nu = c / lambda (Hz) for wavelengths in micron, in the order given."""
    lam = np.asarray(lam_micron, dtype=float)
    if np.any(lam <= 0.0) or not np.all(np.isfinite(lam)):
        raise ModelError("wavelengths must be finite and positive")
    return C_LIGHT / (lam * MICRON)


def wavelengths_from_frequencies(nu):
    return C_LIGHT / np.asarray(nu, dtype=float) / MICRON


def log_wavelength_grid(lmin_micron, lmax_micron, n):
    """n wavelengths (micron) log-spaced from lmin to lmax inclusive."""
    if not (0.0 < lmin_micron < lmax_micron) or n < 2:
        raise ModelError("wavelength grid needs 0 < lmin < lmax and n >= 2")
    return np.geomspace(lmin_micron, lmax_micron, n)


def check_frequencies(nu, build=None):
    nu = check_points(nu, "frequency.inp", "frequencies", "FRSIZE_FREQ", build, 1,
                      "frequency.inp needs at least one frequency")
    d = np.diff(nu)
    if nu.size > 1 and not (np.all(d > 0) or np.all(d < 0)):
        raise ModelError("frequency.inp: frequencies must be strictly monotonic")
    if 2 <= nu.size <= 5:
        warnings.warn("fewer than 6 frequencies: the solver computes no frequency "
                      "weights and cannot solve dust temperatures consistently")
    return nu


def write_frequency(path, nu, build=None):
    """Write frequency.inp: freq_nr, then one frequency (Hz) per line."""
    write_counted_column(path, check_frequencies(nu, build))


read_frequency = read_counted_column


# ------------------------------------------------------------------------- grid bundle
class Grid:
    """Cell centres and solver-derived walls of a model.

    r (nr), theta (nth: upper-half rows), ri (nr+1), thetai (nth+1, upper half, the
    last wall set to pi/2 as the transport does), nu (nfreq or None).
    """

    def __init__(self, r, theta, mirror=True, nu=None, ri=None, thetai=None):
        self.r = np.asarray(r, dtype=float)
        theta = np.asarray(theta, dtype=float)
        if self.r.ndim != 1 or self.r.size < 2 or theta.ndim != 1 or theta.size < 2:
            raise ModelError(f"a grid needs at least 2 radial and 2 theta points, not "
                             f"{self.r.size} and {theta.size} (the solver's walls need two)")
        self.mirror = bool(mirror)
        self.theta_listed = theta          # the points of theta.inp as listed
        full_walls = theta_walls(theta, mirror) if thetai is None else np.asarray(thetai)
        ntheta = 2 * theta.size if mirror else theta.size
        nth2 = (ntheta + 1) // 2
        if mirror:
            self.theta = theta
        else:
            self.theta = theta[:nth2]
        tw = np.array(full_walls[: nth2 + 1], dtype=float)
        tw[0] = 0.0
        if abs(tw[-1] / HALF_PI - 1.0) <= 1e-6:
            tw[-1] = HALF_PI
        self.thetai = tw
        self.ri = radial_walls(self.r) if ri is None else np.asarray(ri, dtype=float)
        self.nu = None if nu is None else np.asarray(nu, dtype=float)

    @property
    def nr(self):
        return self.r.size

    @property
    def nth(self):
        return self.theta.size

    @property
    def ntheta_listed(self):
        return self.theta_listed.size

    def cell_volumes(self):
        """Volume of each cell in one hemisphere, shape (nr, nth), cm^3."""
        dr3 = self.ri[1:] ** 3 - self.ri[:-1] ** 3
        dmu = np.abs(np.cos(self.thetai[:-1]) - np.cos(self.thetai[1:]))
        return (2.0 * math.pi / 3.0) * np.outer(dr3, dmu)

    def rz_centres(self):
        """Cylindrical radius and height of the cell centres, each (nr, nth), cm."""
        rr, tt = np.meshgrid(self.r, self.theta, indexing="ij")
        return rr * np.sin(tt), rr * np.cos(tt)

    def rz_corners(self):
        """Cell corners in (R, z), each (nr+1, nth+1), cm, for pcolormesh."""
        rr, tt = np.meshgrid(self.ri, self.thetai, indexing="ij")
        return rr * np.sin(tt), rr * np.cos(tt)


def read_grid(directory="."):
    """Grid of the model in `directory` from radius.inp, theta.inp (and frequency.inp).

    The walls are taken from radius_i.dat/theta_i.dat when the solver has written them,
    else derived from the centres as the solver does.
    """
    p = lambda name: os.path.join(directory, name)
    r = read_radius(p("radius.inp"))
    theta, mirror = read_theta(p("theta.inp"))
    nu = read_frequency(p("frequency.inp")) if os.path.exists(p("frequency.inp")) else None
    ri = thetai = None
    ntheta = 2 * theta.size if mirror else theta.size
    for name, count in (("radius_i.dat", r.size + 1), ("theta_i.dat", ntheta + 1)):
        if os.path.exists(p(name)):
            walls = read_walls(p(name))
            if walls.size != count or not np.all(np.isfinite(walls)) or np.any(np.diff(walls) <= 0):
                raise ModelError(f"{p(name)}: {walls.size} walls, not the {count} increasing ones "
                                 "of radius.inp and theta.inp (written by another run?)")
            if name == "radius_i.dat":
                ri = walls
            else:
                thetai = walls
    return Grid(r, theta, mirror, nu, ri=ri, thetai=thetai)


read_walls = read_counted_column  # radius_i.dat or theta_i.dat: count, then one wall per line
