"""pip install --user ./tools, offline, with the system's setuptools: import kivortools and the
kivor-tools command work from anywhere, with the package's data."""
import os
import shutil
import subprocess
import sys

import pytest

from kivortools import __version__

TOOLS = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))


def test_pip_install_user_gives_the_package_and_the_command(tmp_path):
    pytest.importorskip("setuptools")
    src = tmp_path / "src" / "tools"
    shutil.copytree(TOOLS, src, ignore=shutil.ignore_patterns("__pycache__", ".pytest_cache",
                                                                "build", "*.egg-info"))
    env = dict(os.environ, PYTHONUSERBASE=str(tmp_path / "user"), PIP_CONFIG_FILE=os.devnull,
               PIP_NO_INDEX="1", PIP_BREAK_SYSTEM_PACKAGES="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    res = subprocess.run([sys.executable, "-m", "pip", "install", "--user", "./tools"],
                         cwd=src.parent, env=env, capture_output=True, text=True, timeout=300)
    assert res.returncode == 0, res.stdout + res.stderr
    command = tmp_path / "user" / "bin" / "kivor-tools"
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    ver = subprocess.run([str(command), "--version"], cwd=elsewhere, env=env, capture_output=True,
                         text=True)
    assert ver.returncode == 0 and ver.stdout.startswith(f"kivor-tools {__version__}\n")
    imp = subprocess.run([sys.executable, "-c", "import kivortools, kivortools.examples as e; "
                          "print(kivortools.__file__); print(e.DATA_DIR)"],
                         cwd=elsewhere, env=env, capture_output=True, text=True)
    where, data = imp.stdout.split()
    assert where.startswith(str(tmp_path / "user")) and os.path.exists(
        os.path.join(data, "dust_a0.12um_Csca_Cext.dat"))
    made = subprocess.run([str(command), "make-example", "ex"], cwd=elsewhere, env=env,
                          capture_output=True, text=True)
    assert made.returncode == 0 and (elsewhere / "ex" / "dustopac_1.inp").exists(), made.stderr
