"""kivor-tools opacity: dustopac_<index>.inp and dustopac.inp from a table, efficiencies or
optical constants (Mie theory, one size or a size distribution), and with Mie theory the phase
function of the grains, dustphase_<index>.inp."""

import os

import numpy as np

from .. import ModelError
from .common import (add_command, announce_build, integer, model_dir, number, number_list, path_in,
                     positive, warn)


def cmd_opacity(a):
    from .. import grids, opacity
    b = announce_build()
    nu = grids.read_frequency(path_in(a, "frequency.inp"))
    sources = [s for s in (a.table, a.efficiencies, a.nk) if s]
    if len(sources) != 1:
        raise ModelError("give exactly one of --table, --efficiencies, --nk")
    if a.bins > 1 and not a.nk:
        raise ModelError("--bins splits a size distribution: it needs --nk with --amin --amax")
    phase = a.phase or ("matrix" if a.nk else "none")
    if phase != "none" and not a.nk:
        raise ModelError(f"--phase {phase}: the phase function comes from Mie theory (--nk); "
                         "a table of opacities gives none")
    if a.bins > b.DUST_SIZE_MAX:
        raise ModelError("--bins: " + b.exceeded("DUST_SIZE_MAX", a.bins, "grain sizes"))
    if a.table:
        lam, c_abs, c_sca = opacity.read_cross_section_table(a.table, a.columns, a.unit)
        if a.grain_mass:
            op = opacity.opacity_from_cross_sections(lam, c_abs, c_sca, a.grain_mass, a.unit)
        elif a.kappa:
            op = opacity.Opacity(lam, c_abs, c_sca)
        else:
            if not (a.a and a.rho_grain):
                raise ModelError("--table needs --grain-mass, --kappa, or --a with --rho-grain")
            op = opacity.opacity_from_cross_sections(lam, c_abs, c_sca,
                                                     opacity.grain_mass(a.a, a.rho_grain), a.unit)
    elif a.efficiencies:
        if not (a.a and a.rho_grain):
            raise ModelError("--efficiencies needs --a and --rho-grain")
        rows = [r[:3] for r in opacity.read_table(a.efficiencies) if len(r) >= 3]
        if not rows:
            raise ModelError(f"{a.efficiencies}: no rows 'lambda Q_abs Q_sca'")
        rows = np.array(rows)
        op = opacity.opacity_from_efficiencies(rows[:, 0], rows[:, 1], rows[:, 2], a.a, a.rho_grain)
    else:
        lam_t, n_t, k_t, rho_file = opacity.read_optical_constants(a.nk)
        rho_grain = a.rho_grain or rho_file
        if not rho_grain:
            raise ModelError("give --rho-grain (the material density)")
        if (a.a is None) == (a.amin is None or a.amax is None):
            raise ModelError("give either --a or --amin with --amax")
        lam = grids.wavelengths_from_frequencies(nu)
        n, k = opacity.interpolate_nk(lam, lam_t, n_t, k_t, a.extrapolate)
        angles = dict(phase=phase, nang_max=b.DUST_PHASE_ANGLES_MAX)
        if a.a:
            op = opacity.mie_opacity(lam, n, k, rho_grain, a_micron=a.a, **angles)
        else:
            op = opacity.mie_opacity(lam, n, k, rho_grain, amin=a.amin, amax=a.amax, q=a.q,
                                     nsizes=a.nsizes, nbins=a.bins, **angles)
            if a.nsizes is None:
                lo, hi = int(op.sizes.min()), int(op.sizes.max())
                converged = np.nanmax(op.size_change) <= 0.5 * opacity.SIZE_TOLERANCE
                print(f"size distribution sampled by {lo}" + (f" to {hi}" if hi > lo else "")
                      + " radii per bin" + (" (more where the opacity needs them)" if hi > lo else "")
                      + (f": every opacity converged to {100 * opacity.SIZE_TOLERANCE:g} %"
                         + ("" if phase == "none" else ", the phase function too") if converged else ""))
    op = op.on_frequencies(nu, a.extrapolate)
    indices = a.all_indices or [a.index]
    if a.index not in indices:
        raise ModelError(f"--all-indices {','.join(map(str, indices))} does not hold --index {a.index}")
    for i in indices:
        other = path_in(a, f"dustopac_{i}.inp")
        if i != a.index and not os.path.exists(other):
            raise ModelError(f"--all-indices: {other} does not exist (write it first)")
    opacity.write_dustopac_file(path_in(a, f"dustopac_{a.index}.inp"), op.kappa_abs, op.kappa_sca, nu, b)
    opacity.write_dustopac_master(a.dir, indices, b)
    phase_path = path_in(a, f"dustphase_{a.index}.inp")
    if phase == "none":
        if os.path.exists(phase_path):
            warn(f"{phase_path} is left as it was: it may belong to other grains than the "
                 "opacities just written (kivor reads it with iscat 1 or 2)")
        return
    name = os.path.basename(phase_path)
    if phase == "hg":
        opacity.write_dustphase_file(phase_path, nu, g=op.g, build=b, index=a.index)
        print(f"{name}: g per frequency (Henyey-Greenstein), {op.g.min():.3g} to {op.g.max():.3g}")
        return
    opacity.write_dustphase_file(phase_path, nu, angles=op.phase_angles, z=op.phase_z, build=b, index=a.index)
    kappa_sca = op.kappa_sca if op.kappa_sca.ndim == 1 else op.kappa_sca.sum(1)
    total, g_table = opacity.phase_table_integrals(op.phase_angles, op.phase_z[..., 0])
    dnorm = float(np.max(np.abs(total / kappa_sca - 1.0)))
    dg = float(np.max(np.abs(g_table - op.g)))
    print(f"{name}: scattering matrix on {op.phase_angles.size} angles (from {op.phase_angles[1]:.3g} "
          f"degrees); Z11 taken linear in cos(theta) integrates to kappa_scat within {dnorm:.1e} and "
          f"gives g within {dg:.1e} of the Mie g ({op.g.min():.3g} to {op.g.max():.3g})")
    if dnorm > opacity.PHASE_TABLE_TOLERANCE or dg > opacity.PHASE_TABLE_TOLERANCE:
        warn(f"{name}: its {op.phase_angles.size} angles resolve the scattering pattern of these grains "
             f"(the diffraction rings of large single spheres) to only {max(dnorm, dg):.1e}, not "
             f"{opacity.PHASE_TABLE_TOLERANCE:g}: a build with a larger DUST_PHASE_ANGLES_MAX gives a finer grid")


def register(sub, parents):
    p = add_command(sub, parents, "opacity", cmd_opacity, "write dustopac_<index>.inp and dustopac.inp")
    model_dir(p)
    p.add_argument("--index", type=integer(0, 999), default=1)
    p.add_argument("--all-indices", type=number_list(integer(0, 999), "file indices"),
                   help="all species indices of dustopac.inp, e.g. 1,2")
    p.add_argument("--table", help="table of cross sections per grain")
    p.add_argument("--columns", default="lam,csca,cext", help="column names of --table")
    p.add_argument("--unit", default="m2", choices=["m2", "cm2"], help="cross-section unit")
    p.add_argument("--grain-mass", type=positive, help="grain mass [g]")
    p.add_argument("--kappa", action="store_true", help="--table holds opacities in cm^2/g")
    p.add_argument("--efficiencies", help="table 'lambda Q_abs Q_sca'")
    p.add_argument("--nk", help="optical constants 'lambda n k' (Mie theory)")
    p.add_argument("--a", type=positive, help="grain radius [micron]")
    p.add_argument("--amin", type=positive, help="smallest radius [micron]")
    p.add_argument("--amax", type=positive, help="largest radius [micron]")
    p.add_argument("--q", type=number, default=3.5, help="size distribution dN/da ~ a^-q")
    p.add_argument("--nsizes", type=integer(2, 2000), default=None,
                   help="radii sampling the distribution (per bin); default: as many as every opacity "
                        "needs to be converged to 1 %%")
    p.add_argument("--bins", type=integer(1), default=1,
                   help="size bins written as grain sizes of the species (<= DUST_SIZE_MAX)")
    p.add_argument("--phase", choices=["matrix", "hg", "none"],
                   help="dustphase_<index>.inp beside the opacities (Mie only, default matrix): the "
                        "scattering matrix, g alone (Henyey-Greenstein), or no file")
    p.add_argument("--rho-grain", type=positive, help="material density [g/cm^3]")
    p.add_argument("--extrapolate", default="error", choices=["error", "constant", "powerlaw"],
                   help="beyond the table or the optical constants")
