"""tools/check-layout: the include rule of the source tree."""
import os
import subprocess
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir)
SCRIPT = os.path.join(ROOT, "tools", "check-layout")


def run(repo):
    return subprocess.run([sys.executable, SCRIPT, str(repo)], capture_output=True, text=True)


def write(repo, rel, text):
    path = os.path.join(repo, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def test_the_repository_follows_the_layout():
    res = run(ROOT)
    assert res.returncode == 0, res.stderr


def test_arrows_up_sideways_and_to_unknown_units_are_named(tmp_path):
    write(tmp_path, "core/state.h", '#include <cstdio>\n#include "core/farray.h"\n')
    write(tmp_path, "model/input.cpp", '#include "core/state.h"\n#include "dust/dust.h"\n')
    write(tmp_path, "dust/dust.h", "")
    assert run(tmp_path).returncode == 0
    write(tmp_path, "nrecip/ran2.cpp", '#include "model/input.h"\n')          # up
    write(tmp_path, "diffusion/diffusion.cpp", '  # include "vstruct/vstruct.h"\n')  # sideways
    write(tmp_path, "vstruct/vstruct.h", "")
    write(tmp_path, "extra/x.h", "")
    write(tmp_path, "montecarlo/walker.cpp", '#include "extra/x.h"\n')      # not a unit
    res = run(tmp_path)
    assert res.returncode == 1
    assert "nrecip/ran2.cpp:1: nrecip/ includes model/, on a higher floor" in res.stderr
    assert "diffusion/diffusion.cpp:1: diffusion/ includes vstruct/, on the same floor" in res.stderr
    assert "montecarlo/walker.cpp:1: includes extra/, which is not a unit of the layout" in res.stderr


def test_import_circles_among_the_tools_modules_are_named(tmp_path):
    pkg = "tools/kivortools/"
    write(tmp_path, pkg + "__init__.py", "class ModelError(ValueError):\n    pass\n")
    write(tmp_path, pkg + "a.py", "import os\nfrom . import ModelError, b\n")
    write(tmp_path, pkg + "b.py", "import kivortools.c\n")
    write(tmp_path, pkg + "c.py", "from kivortools import ModelError\n")
    write(tmp_path, pkg + "sub/__init__.py", "")
    write(tmp_path, pkg + "sub/d.py", "from .. import c\nfrom ..sub.e import g\n")
    write(tmp_path, pkg + "sub/e.py", "def g():\n    pass\n")
    res = run(tmp_path)
    assert res.returncode == 0 and "without a circle" in res.stdout, res.stderr
    write(tmp_path, pkg + "c.py", "def f():\n    from .a import x\n")                # lazy, still a circle
    write(tmp_path, pkg + "sub/e.py", "from . import d\n")
    res = run(tmp_path)
    assert res.returncode == 1
    assert "tools/kivortools/a.py:2: import circle kivortools.a -> kivortools.b -> kivortools.c -> " \
           "kivortools.a" in res.stderr
    assert "tools/kivortools/sub/d.py:2: import circle kivortools.sub.d -> kivortools.sub.e -> " \
           "kivortools.sub.d" in res.stderr
    assert "2 import circle(s)" in res.stderr
