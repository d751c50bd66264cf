"""Mie scattering by homogeneous spheres (Bohren & Huffman 1983, appendix A).

The efficiencies are computed with the classic BHMIE recurrences: the logarithmic
derivative D_n(mx) by downward recurrence, the Riccati-Bessel functions psi_n(x) and
chi_n(x) by upward recurrence, summed up to n_stop = x + 4 x^(1/3) + 2 terms.  The
refractive index is m = n + i k (time dependence exp(-i omega t), k >= 0 absorbs).

The routine is vectorised over many (x, m) pairs at once: pairs are sorted by size
parameter and processed in chunks, so that all members of a chunk need a similar number
of terms.  Terms beyond a member's own n_stop are masked out.  A chunk holds at most
_CHUNK pairs and at most _CHUNK_TERMS terms (pairs times n_stop), so that the table of
D_n stays below about 100 MB whatever the sizes; size parameters above MIE_X_MAX
(a = 1.6 mm at 0.1 micron) are refused.

Scattering matrix.  `mie_amplitudes` also sums the amplitude functions at given cosines mu of
the scattering angle theta (Bohren & Huffman eqs. 4.74):

    S1 = sum_n (2n+1)/(n(n+1)) (a_n pi_n + b_n tau_n),  S2 = sum_n (2n+1)/(n(n+1)) (a_n tau_n + b_n pi_n),

with pi_n = P_n^1(mu)/sin(theta) and tau_n = d P_n^1/d theta by upward recurrence; S1 belongs to
the field perpendicular to the scattering plane, S2 to the parallel one.  `mie_matrix` gives the
elements of the Mueller matrix of a sphere in Bohren & Huffman's convention (eq. 4.77; the Stokes
vectors (I, Q, U, V) with Q referred to the scattering plane, I_s = S I_i / (k^2 r^2)):

    S11 = (|S2|^2 + |S1|^2)/2   S12 = (|S2|^2 - |S1|^2)/2   S33 = Re(S2 S1*)   S34 = Im(S2 S1*)

and S22 = S11, S44 = S33.  S12 < 0 means polarisation perpendicular to the scattering plane
(the Rayleigh limit: S12/S11 = -sin^2/(1 + cos^2)).  The sums over n are made in blocks of
_TERM_BLOCK terms as matrix products (pairs by terms times terms by angles), inside the loop over
the terms that the efficiencies need anyway.
"""

import numpy as np

__all__ = ["mie_efficiencies", "mie_cross_sections", "mie_amplitudes", "mie_matrix", "MIE_X_MAX"]

_CHUNK = 256
_CHUNK_TERMS = 1 << 22
MIE_X_MAX = 1.0e5


_TERM_BLOCK = 64


def _bhmie_chunk(x, m, mu=None):
    """Q_ext, Q_sca and g for 1-D arrays x (real > 0) and m (complex) of equal length, and with
    mu (1-D cosines) the amplitude functions S1, S2 (x.size, mu.size); otherwise None, None."""
    xstop = x + 4.0 * np.cbrt(x) + 2.0
    nstop = xstop.astype(int)
    y = m * x
    nmx = (np.maximum(xstop, np.abs(y)) + 15.0).astype(int)
    nstop_max = int(nstop.max())
    nmx_max = int(nmx.max())

    # Logarithmic derivative D_n(y) = psi_n'(y)/psi_n(y), downward from n = nmx_max where
    # it is set to 0; starting above a member's own nmx only adds accuracy.
    d = np.zeros((nstop_max + 1, x.size), dtype=complex)
    dn = np.zeros(x.size, dtype=complex)
    for n in range(nmx_max, 1, -1):
        en_y = n / y
        dn = en_y - 1.0 / (dn + en_y)
        if n - 1 <= nstop_max:
            d[n - 1] = dn

    psi0 = np.cos(x)
    psi1 = np.sin(x)
    chi0 = -np.sin(x)
    chi1 = np.cos(x)
    xi1 = psi1 - 1j * chi1
    qsca = np.zeros(x.size)
    qext = np.zeros(x.size)
    gsum = np.zeros(x.size)
    an1 = np.zeros(x.size, dtype=complex)
    bn1 = np.zeros(x.size, dtype=complex)
    s1 = s2 = None
    if mu is not None:
        s1 = np.zeros((x.size, mu.size), dtype=complex)
        s2 = np.zeros((x.size, mu.size), dtype=complex)
        pi0, pi1 = np.zeros(mu.size), np.ones(mu.size)        # pi_0, pi_1
        buf_a = np.zeros((_TERM_BLOCK, x.size), dtype=complex)
        buf_b = np.zeros((_TERM_BLOCK, x.size), dtype=complex)
        buf_pi = np.zeros((_TERM_BLOCK, mu.size))
        buf_tau = np.zeros((_TERM_BLOCK, mu.size))
        nbuf = 0
    with np.errstate(over="ignore", invalid="ignore", divide="ignore"):
        for n in range(1, nstop_max + 1):
            active = n <= nstop
            fn = (2.0 * n + 1.0) / (n * (n + 1.0))
            psi = (2.0 * n - 1.0) * psi1 / x - psi0
            chi = (2.0 * n - 1.0) * chi1 / x - chi0
            xi = psi - 1j * chi
            dm = d[n] / m + n / x
            dmm = d[n] * m + n / x
            an = (dm * psi - psi1) / (dm * xi - xi1)
            bn = (dmm * psi - psi1) / (dmm * xi - xi1)
            an = np.where(active, an, 0.0)
            bn = np.where(active, bn, 0.0)
            qsca += (2.0 * n + 1.0) * (np.abs(an) ** 2 + np.abs(bn) ** 2)
            qext += (2.0 * n + 1.0) * (an.real + bn.real)
            gsum += fn * (an * np.conj(bn)).real
            if n > 1:
                gsum += ((n - 1.0) * (n + 1.0) / n) * (an1 * np.conj(an) + bn1 * np.conj(bn)).real
            if mu is not None:
                tau = n * mu * pi1 - (n + 1.0) * pi0
                buf_a[nbuf] = fn * an
                buf_b[nbuf] = fn * bn
                buf_pi[nbuf] = pi1
                buf_tau[nbuf] = tau
                nbuf += 1
                if nbuf == _TERM_BLOCK or n == nstop_max:
                    a_t, b_t = buf_a[:nbuf].T, buf_b[:nbuf].T
                    p_t, t_t = buf_pi[:nbuf], buf_tau[:nbuf]
                    s1 += a_t @ p_t + b_t @ t_t
                    s2 += a_t @ t_t + b_t @ p_t
                    nbuf = 0
                pi0, pi1 = pi1, ((2.0 * n + 1.0) * mu * pi1 - (n + 1.0) * pi0) / n
            an1, bn1 = an, bn
            psi0, psi1 = psi1, psi
            chi0, chi1 = chi1, chi
            xi1 = psi1 - 1j * chi1
    qsca_raw = qsca
    qsca = 2.0 / x**2 * qsca_raw
    qext = 2.0 / x**2 * qext
    g = 2.0 * gsum / qsca_raw
    return qext, qsca, g, s1, s2


def _run(x, m, mu=None):
    """The efficiencies (and with mu the amplitude functions) of every (x, m) pair, in chunks."""
    x, m = np.broadcast_arrays(np.asarray(x, dtype=float), np.asarray(m, dtype=complex))
    shape = x.shape
    x = x.ravel()
    m = m.ravel()
    if np.any(~np.isfinite(x)) or np.any(x <= 0.0):
        raise ValueError("Mie: size parameters must be finite and positive")
    if np.any(x > MIE_X_MAX):
        raise ValueError(f"Mie: size parameters above {MIE_X_MAX:g} are not summed")
    if np.any(m.imag < 0.0) or np.any(m.real <= 0.0) or not np.all(np.isfinite(m)):
        raise ValueError("Mie: refractive index needs n > 0 and k >= 0 (m = n + i k)")
    if mu is not None:
        mu = np.asarray(mu, dtype=float).ravel()
        if not (np.all(np.isfinite(mu)) and np.all(np.abs(mu) <= 1.0)):
            raise ValueError("Mie: the cosines of the scattering angles must lie in -1..1")
        s1 = np.empty((x.size, mu.size), dtype=complex)
        s2 = np.empty((x.size, mu.size), dtype=complex)
    order = np.argsort(x)
    out = np.empty((3, x.size))
    start = 0
    while start < x.size:
        # the chunk ends before its largest member's terms times its size exceed the budget
        stop = min(start + _CHUNK, x.size)
        while stop - start > 1 and (stop - start) * (x[order[stop - 1]] + 20.0) > _CHUNK_TERMS:
            stop = start + max(1, (stop - start) // 2)
        idx = order[start:stop]
        qe, qs, g, a1, a2 = _bhmie_chunk(x[idx], m[idx], mu)
        out[:, idx] = qe, qs, g
        if mu is not None:
            s1[idx], s2[idx] = a1, a2
        start = stop
    qext, qsca, g = (a.reshape(shape) for a in out)
    if mu is None:
        return qext, qsca, qext - qsca, g
    return (qext, qsca, qext - qsca, g, s1.reshape(shape + mu.shape), s2.reshape(shape + mu.shape))


def mie_efficiencies(x, m):
    """Extinction, scattering and absorption efficiencies and asymmetry parameter.

    x: size parameter 2 pi a / lambda (array-like, > 0); m: complex refractive index
    n + i k (array-like, broadcast against x, k >= 0).  Returns (q_ext, q_sca, q_abs, g)
    as arrays of the broadcast shape; q_abs = q_ext - q_sca.
    """
    return _run(x, m)


def mie_amplitudes(x, m, mu):
    """The efficiencies and the amplitude functions at the cosines mu of the scattering angle.

    Returns (q_ext, q_sca, q_abs, g, S1, S2): the first four as mie_efficiencies gives them,
    S1 and S2 (complex) of shape x.shape + (len(mu),), in Bohren & Huffman's normalisation
    (S1(0) = S2(0), and Q_ext = 4/x^2 Re S(0)).
    """
    return _run(x, m, mu)


def mie_matrix(x, m, mu):
    """The efficiencies and the Mueller matrix of the sphere at the cosines mu.

    Returns (q_ext, q_sca, q_abs, g, S): S of shape x.shape + (len(mu), 4) holds S11, S12, S33,
    S34 (dimensionless, Bohren & Huffman eq. 4.77; S22 = S11, S44 = S33).  Per sphere the
    differential scattering cross section of unpolarised light is S11 / k^2, k = 2 pi / lambda,
    so that the integral of S11 / k^2 over the sphere of directions is C_sca.
    """
    qext, qsca, qabs, g, s1, s2 = _run(x, m, mu)
    p1, p2 = np.abs(s1) ** 2, np.abs(s2) ** 2
    cross = s2 * np.conj(s1)
    return qext, qsca, qabs, g, np.stack([0.5 * (p2 + p1), 0.5 * (p2 - p1), cross.real, cross.imag], -1)


def mie_cross_sections(a_cm, wavelength_cm, m):
    """Cross sections of a sphere of radius a_cm at wavelength_cm (both cm, broadcast).

    Returns (c_ext, c_sca, c_abs, g) in cm^2 (g dimensionless).
    """
    a_cm = np.asarray(a_cm, dtype=float)
    wavelength_cm = np.asarray(wavelength_cm, dtype=float)
    x = 2.0 * np.pi * a_cm / wavelength_cm
    qext, qsca, qabs, g = mie_efficiencies(x, m)
    geo = np.pi * np.broadcast_to(a_cm, x.shape) ** 2
    return qext * geo, qsca * geo, qabs * geo, g
