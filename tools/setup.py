"""Installs the KIVOR tools as the Python package kivortools with the command kivor-tools:

    /usr/bin/python3 -m pip install --user ./tools

(from the repository's top).  It needs only setuptools (Debian: python3-setuptools), numpy and
matplotlib, and no network: there is no pyproject.toml on purpose, so that pip builds with
the setuptools already installed instead of fetching one.  Debian 12 asks for
--break-system-packages even for --user installs (PEP 668); a --user install touches only
~/.local.  The published data files the tools use (data/) are installed with the package.
"""
import os
import re

from setuptools import setup

HERE = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(HERE, "kivortools", "__init__.py")) as f:
    VERSION = re.search(r'^__version__ = "([^"]+)"', f.read(), re.M).group(1)

setup(
    name="kivortools",
    version=VERSION,
    description="Model set-up, checks, result readers and plots for the KIVOR radiative "
                "transfer solver",
    packages=["kivortools", "kivortools.commands", "kivortools.data"],
    package_dir={"kivortools": "kivortools", "kivortools.data": "data"},
    package_data={"kivortools.data": ["*.dat", "*.nk", "*.csv", "*.txt", "*.md"]},
    python_requires=">=3.8",
    install_requires=[],        # numpy and matplotlib: the system's (Debian python3-numpy, python3-matplotlib)
    entry_points={"console_scripts": ["kivor-tools = kivortools.cli:main"]},
)
