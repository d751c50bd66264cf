"""The subcommands of kivor-tools, one module per command or group of related commands.

common      argument types, the parser class, the options of every command, helpers
grid        radius, theta, frequency, star
density     density (density laws summed, a cavity, species)
opacity     opacity
params      params
make        make (a model file's input files)
run         run (kivor and kivor-observe with a build that fits)
examples    make-example, make-pascucci
info        info
check       check
plot        plot
observed    observed (results of kivor-observe)
beam        beam (an image convolved with a beam or a PSF)
specindex   specindex (spectral-index maps)
visibilities  visibilities (of an image at (u, v) points, chi-square)
study       grid (a study of many models on a Dask cluster), fit (observed SEDs by its models)

Each command module has `register(sub, parents)`, which adds its subcommand(s) to the
command line with the function that runs it; the command line itself (kivortools.cli)
only parses and dispatches.  This package's own __init__ imports nothing, so that a
command module importing `common` does not pull in the others.
"""
