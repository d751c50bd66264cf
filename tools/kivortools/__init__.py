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
plots       plots of temperatures, SEDs, photon counts, diffusion map, density
examples    the small example disk and the Pascucci et al. (2004) benchmark disks
build       the kivor build that will run the model, and its capacities
model       a model directory read as the solver reads it; optical depths, luminosities
check       ``kivor-tools check``: a model checked before any run
modelfile   a whole model in one TOML file: the commands that write its inputs
runner      ``kivor-tools run``: a kivor build whose capacities fit the model, and the runs
observed    readers and plots of kivor-observe's SEDs and images
fitsimage   FITS images read and written, and the model's provenance in their headers
imaging     beam convolution, spectral-index maps, visibilities of images
study       ``kivor-tools grid``: a grid of models run on a Dask cluster, gathered into one table
fit         ``kivor-tools fit``: observations fitted by every model of a grid's table
filters     filter curves: files, and Bessell's published curves from Debian's packages
datasets    images and visibilities as data sets of a fit
cli         the ``kivor-tools`` command line: parses and dispatches
commands    the subcommands of ``kivor-tools``, one module per command or group
"""

__version__ = "0.1"


class ModelError(ValueError):
    """A model that the solver would reject (or that is malformed)."""


__all__ = ["ModelError", "__version__"]
