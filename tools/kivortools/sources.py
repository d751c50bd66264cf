"""Optional sources: external_meanint.inp (external mean intensity) and qplus.inp
(internal heating per unit volume)."""

import numpy as np

from . import ModelError
from .fortio import RecordReader, fmt_double, write_lines


def write_external_meanint(path, nu, jext, nu_model=None):
    """Write external_meanint.inp: count, then 'nu J_ext' per line (erg/s/cm^2/Hz/sr).

    The solver requires the frequencies to match frequency.inp within 1e-4 relative.
    """
    nu = np.asarray(nu, dtype=float)
    jext = np.asarray(jext, dtype=float)
    if nu.shape != jext.shape or nu.ndim != 1:
        raise ModelError("external_meanint.inp: frequencies and intensities differ in length")
    if nu_model is not None:
        nu_model = np.asarray(nu_model, dtype=float)
        if nu_model.size != nu.size:
            raise ModelError(f"external_meanint.inp: {nu.size} frequencies, frequency.inp "
                             f"has {nu_model.size}")
        if np.any(np.abs(nu - nu_model) / (nu + nu_model) > 1e-4):
            raise ModelError("external_meanint.inp: frequency grid not consistent with "
                             "frequency.inp (tolerance 1e-4)")
    if not np.all(np.isfinite(jext)) or np.any(jext < 0.0):
        raise ModelError("external_meanint.inp: intensities must be finite and not negative")
    write_lines(path, [str(nu.size)] +
                [f"{fmt_double(a)} {fmt_double(b)}" for a, b in zip(nu, jext)])


def read_external_meanint(path):
    rd = RecordReader(path)
    n = rd.int()
    t = rd.column(n, 2)
    return t[:, 0], t[:, 1]


def write_qplus(path, qplus, grid=None):
    """Write qplus.inp from an array (nr, nth), erg/s/cm^3: 'nr nth', then ir outer,
    it inner."""
    q = np.asarray(qplus, dtype=float)
    if q.ndim != 2:
        raise ModelError("qplus must have the shape (nr, nth)")
    if grid is not None and q.shape != (grid.nr, grid.nth):
        raise ModelError(f"qplus.inp: {q.shape[0]} x {q.shape[1]} cells do not match the "
                         f"grid of {grid.nr} x {grid.nth}")
    if not np.all(np.isfinite(q)) or np.any(q < 0.0):
        raise ModelError("qplus.inp: heating rates must be finite and not negative")
    write_lines(path, [f"{q.shape[0]} {q.shape[1]}"] + [fmt_double(v) for v in q.ravel()])


def read_qplus(path):
    rd = RecordReader(path)
    nr, nth = rd.ints(2)
    return rd.column(nr * nth).reshape(nr, nth)
