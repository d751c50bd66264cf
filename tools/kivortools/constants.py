"""Physical constants in cgs units and the capacities of the solver build."""

C_LIGHT = 2.99792458e10      # speed of light, cm/s
H_PLANCK = 6.62607015e-27    # Planck constant, erg s
K_BOLTZ = 1.380649e-16       # Boltzmann constant, erg/K
SIGMA_SB = 5.670374419e-5    # Stefan-Boltzmann constant, erg/cm^2/s/K^4
PC = 3.08572e18              # parsec, cm (the value the solver normalises spectra with)
AU = 1.495978707e13          # astronomical unit, cm
R_SUN = 6.957e10             # solar radius, cm (IAU nominal)
M_SUN = 1.989e33             # solar mass, g
L_SUN = 3.828e33             # solar luminosity, erg/s
MICRON = 1.0e-4              # cm

# The solver mirrors the listed upper-half theta points with this value of pi.
PI_MIRROR = 3.14159265359
# The solver's 2 pi for the theta ghost points (single precision, widened).
TWOPI_GHOST = 6.283185005187988
# S_star = SSTAR_FACTOR * F_nu(1 pc) / R_star^2  (pc^2 / pi)
SSTAR_FACTOR = 3.030841e36
# Spectrum normalisation: 2 pi pc^2
SPEC_FACTOR = 5.982640396473411e+37

# Capacities of the reference build.  The tools check a model against the capacities of
# the kivor build that will run it (kivortools.build.current()); these are its defaults.
from .build import DEFAULTS as _DEFAULTS  # noqa: E402

FRSIZE_X = _DEFAULTS["FRSIZE_X"]                  # radial points
FRSIZE_Y = _DEFAULTS["FRSIZE_Y"]                  # theta points after mirror doubling
FRSIZE_FREQ = _DEFAULTS["FRSIZE_FREQ"]            # frequencies
DUST_SPECIES_MAX = _DEFAULTS["DUST_SPECIES_MAX"]  # dust species
DUST_SIZE_MAX = _DEFAULTS["DUST_SIZE_MAX"]        # grain sizes per species
NTEMP_MAX = _DEFAULTS["DB_NTEMP_MAX"]             # temperature points of the emission tables
