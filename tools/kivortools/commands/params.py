"""kivor-tools params: kivor.inp from name=value pairs."""

import argparse

from .. import ModelError
from .common import add_command, announce_build, model_dir, number, path_in, warn


def cmd_params(a):
    from .. import params
    b = announce_build()
    vals = {}
    for item in a.values:
        k, eq, v = item.partition("=")
        k = k.strip()
        if not eq or not k:
            raise ModelError(f"expected name=value, got {item!r}")
        if k not in params.KEYWORDS:
            raise ModelError(f"unknown keyword {k!r} (kivor knows {', '.join(params.KEYWORDS)})")
        if k in vals:
            raise ModelError(f"{k} given twice")
        typ = params.KEYWORDS[k][0]
        try:
            vals[k] = int(v) if typ is int else number(v)
        except (ValueError, argparse.ArgumentTypeError):
            raise ModelError(f"{k} = {v!r} is not {'an integer' if typ is int else 'a finite number'}") \
                from None
    path = path_in(a, "kivor.inp")
    how = params.edit_kivor_inp(path, vals, all_keywords=a.all, build=b)
    if how == "converted":
        warn(f"{path} was in the older positional layout: rewritten in the keyword layout with every "
             "value it held")
    elif how == "edited":
        print(f"{path}: " + (", ".join(f"{k} = {v}" for k, v in vals.items()) or "nothing") + " set"
              + (", every missing keyword added" if a.all else "") + "; every other line kept")


def register(sub, parents):
    p = add_command(sub, parents, "params", cmd_params,
                    "set keywords of kivor.inp (keeping its other lines), or write it from name=value pairs")
    model_dir(p)
    p.add_argument("--all", action="store_true", help="write every keyword")
    p.add_argument("values", nargs="*", help="e.g. nphot=100000 nphotdiff=30")
