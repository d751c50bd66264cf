"""kivor-tools radius, theta, frequency, star: the grids of a model and its star."""

import numpy as np

from .. import ModelError
from ..constants import AU, M_SUN, R_SUN
from .common import (add_command, announce_build, at_least_one, integer, model_dir, path_in,
                     positive, warn)


def cmd_radius(a):
    from .. import grids
    b = announce_build()
    if not a.rin < a.rout:
        raise ModelError(f"--rin {a.rin:g} must be smaller than --rout {a.rout:g}")
    if a.nr > b.FRSIZE_X:
        raise ModelError("--nr: " + b.exceeded("FRSIZE_X", a.nr, "radial points"))
    if a.refine is not None:
        if a.refine > a.nr - 2:
            raise ModelError(f"--refine {a.refine}: leaves fewer than 2 of the {a.nr} points "
                             f"for the log grid (at most {a.nr - 2} halvings)")
        base = a.nr - a.refine
        first = ((a.rout / a.rin) ** (1.0 / base) - 1.0) / 2.0**a.refine
        if a.refine and first < 1e-9:
            raise ModelError(f"--refine {a.refine}: the innermost cell would be {first:.2g} of "
                             "--rin wide, below what double precision separates well (1e-9)")
        r = grids.refined_radial_grid(a.rin * AU, a.rout * AU, base, a.refine)
    else:
        r = grids.log_radial_grid(a.rin * AU, a.rout * AU, a.nr)
    grids.write_radius(path_in(a, "radius.inp"), r, b)


def cmd_theta(a):
    from .. import grids
    b = announce_build()
    if a.benchmark:
        from ..examples import pascucci_theta_grid
        theta = pascucci_theta_grid(a.n)
    else:
        theta = grids.theta_grid(a.n, a.refine)
    grids.write_theta(path_in(a, "theta.inp"), theta, mirror=True, build=b)
    thick = grids.midplane_row_thickness(theta)
    if thick < grids.MIDPLANE_ROW_MIN_DEG:
        warn(f"the theta row next to the midplane is only {thick:.3g} degrees thick "
             f"(less than {grids.MIDPLANE_ROW_MIN_DEG}): the photon packages sample it poorly and its "
             "temperature comes out low; use a smaller --refine or fewer points")


def cmd_frequency(a):
    from .. import grids, opacity
    b = announce_build()
    if a.wavelengths:
        rows = [r for r in opacity.read_table(a.wavelengths)]
        if not rows:
            raise ModelError(f"{a.wavelengths}: no numbers in it")
        lam = np.array([r[0] for r in rows])
    else:
        if not a.lmin < a.lmax:
            raise ModelError(f"--lmin {a.lmin:g} must be smaller than --lmax {a.lmax:g}")
        lam = grids.log_wavelength_grid(a.lmin, a.lmax, a.n)
    grids.write_frequency(path_in(a, "frequency.inp"), grids.frequencies_from_wavelengths(lam), b)


def cmd_star(a):
    from .. import grids, star
    nu = grids.read_frequency(path_in(a, "frequency.inp"))
    star.write_blackbody_star(a.dir, nu, a.tstar, a.rstar * R_SUN, a.mstar * M_SUN)


def register(sub, parents):
    p = add_command(sub, parents, "radius", cmd_radius,
                    "write radius.inp (log grid, optional inner-rim refinement)")
    model_dir(p)
    p.add_argument("--rin", type=positive, required=True, help="inner edge [AU]")
    p.add_argument("--rout", type=positive, required=True, help="outer edge [AU]")
    p.add_argument("--nr", type=integer(2), required=True, help="number of radial points")
    p.add_argument("--refine", type=integer(0), default=None,
                   help="halvings of the innermost cell (given, even 0: the centres are the geometric means "
                        "of the walls, as make-pascucci writes them)")

    p = add_command(sub, parents, "theta", cmd_theta,
                    "write theta.inp (upper half, mirrored, refined to the midplane)")
    model_dir(p)
    p.add_argument("--n", type=integer(2), required=True, help="listed points")
    p.add_argument("--refine", type=at_least_one, default=2.0, help="exponent, 1 = uniform")
    p.add_argument("--benchmark", action="store_true",
                   help="the grid of the Pascucci et al. (2004) disks (wide polar rows, under 1 deg from 55 deg "
                        "to the midplane) instead of --refine")

    p = add_command(sub, parents, "frequency", cmd_frequency, "write frequency.inp from wavelengths")
    model_dir(p)
    p.add_argument("--lmin", type=positive, default=0.1, help="shortest wavelength [micron]")
    p.add_argument("--lmax", type=positive, default=2000.0, help="longest wavelength [micron]")
    p.add_argument("--n", type=integer(2), default=60, help="number of wavelengths")
    p.add_argument("--wavelengths", help="file whose first column lists wavelengths [micron]")

    p = add_command(sub, parents, "star", cmd_star,
                    "write starinfo.inp and starspectrum.inp of a blackbody star")
    model_dir(p)
    p.add_argument("--tstar", type=positive, required=True, help="effective temperature [K]")
    p.add_argument("--rstar", type=positive, required=True, help="radius [R_sun]")
    p.add_argument("--mstar", type=positive, default=1.0, help="mass [M_sun]")
