"""KIVOR tools: model set-up, result readers and plots for the KIVOR 2-D continuum
radiative transfer solver.

Modules
-------
constants   physical constants (cgs) and the solver's capacities
fortio      free-format record reading and full-precision writing
grids       radial, theta and frequency grids; radius.inp, theta.inp, frequency.inp
density     density laws and dustdens.inp
star        blackbody star; starinfo.inp, starspectrum.inp
mie         Mie efficiencies of spheres (Bohren & Huffman)
opacity     opacity tables, optical constants; dustopac.inp, dustopac_<i>.inp
sources     external_meanint.inp, qplus.inp
params      kivor.inp
results     readers of all result files
plots       PNG plots of temperatures, SEDs, photon counts, diffusion map
examples    the small example disk and the Pascucci et al. (2004) benchmark disks
cli         the ``kivor-tools`` command line
"""

class ModelError(ValueError):
    """A model that the solver would reject (or that is malformed)."""


__all__ = ["ModelError"]
