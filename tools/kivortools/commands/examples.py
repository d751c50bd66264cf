"""kivor-tools make-example, make-pascucci: whole example models."""

import os

from .common import add_command, announce_build, at_least_one, integer, positive


def cmd_make_example(a):
    from .. import examples
    announce_build()
    g = examples.make_example(a.dir, nphot=a.nphot)
    print(f"example model written to {a.dir}: {g.nr} radial x {g.nth} theta points, "
          f"{g.nu.size} frequencies")


def cmd_make_pascucci(a):
    from .. import examples
    announce_build()
    taus = a.tau or list(examples.PASCUCCI_TAUS)
    for tau in taus:
        d = os.path.join(a.dir, f"tau{tau:g}") if len(taus) > 1 or a.subdirs else a.dir
        g = examples.make_pascucci(d, tau, nphot=a.nphot, theta_refine=a.theta_refine)
        print(f"Pascucci disk tau_V = {tau:g} written to {d}: {g.nr} x {g.nth} cells")


def register(sub, parents):
    p = add_command(sub, parents, "make-example", cmd_make_example, "write the small example disk model")
    p.add_argument("dir")
    p.add_argument("--nphot", type=integer(1, 2**31 - 1), default=20000)

    p = add_command(sub, parents, "make-pascucci", cmd_make_pascucci,
                    "write the Pascucci et al. 2004 benchmark disks")
    p.add_argument("dir")
    p.add_argument("--tau", type=positive, action="append", help="tau_V (repeatable; default all four)")
    p.add_argument("--nphot", type=integer(1, 2**31 - 1), default=1000000)
    p.add_argument("--subdirs", action="store_true", help="tau<value>/ subdirectory also for one tau")
    p.add_argument("--theta-refine", type=at_least_one, default=None,
                   help="theta grid refined to the midplane with this exponent instead of the "
                        "benchmark grid (wide polar rows)")
