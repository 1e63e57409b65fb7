#!/usr/bin/python3
"""Independent transcription (numpy, scipy) of the Jacobian-scaled residual
bootstrap of bootstrap_run_test.cpp: Michaelis-Menten on Puromycin
(bootstrap_jac.csv; the row with a missing rate is not used), SEED=11.

Reads the uniforms the step's random-number stream gives, dumped by the test
into bootstrap_jac_uniforms.txt (one line per sample, n uniforms each), and
writes bootstrap_jac_expected.txt:
  - the least-squares fit, by variable projection: for each k the model is
    linear in vmax, and k is the root of dS/dk (brentq to full precision);
  - the Jacobian leverages h = g'Mg, M = (sum g g' - sum r H)^-1 at the fit
    (g the first and H the second derivatives of the model, r = y - f);
  - for each sample t, observation i: j = floor(U[t, i] n) and
    y*_i = f_i + r_j sqrt(1 / |1 - h_j|) (left out when |h_j| >= 1), and
    the refit of y* by the same variable projection: SSE, vmax, k.
Run: /usr/bin/python3 bootstrap_jac.py > bootstrap_jac_expected.txt
"""
import csv

import numpy as np
import scipy
from scipy.optimize import brentq

with open("bootstrap_jac.csv") as f:
    rows = list(csv.DictReader(f))
read = len(rows)
used = [k for k, r in enumerate(rows) if r["rate"].strip() not in ("", ".")]
x = np.array([float(rows[k]["conc"]) for k in used])
y = np.array([float(rows[k]["rate"]) for k in used])
n = len(used)


def linear_part(k, xx, yy):
    u = xx / (k + xx)
    vmax = np.dot(u, yy) / np.dot(u, u)
    return vmax, yy - vmax * u


def fit(xx, yy, k0):
    # dS/dk = 2 vmax sum r x / (k + x)^2 at the best vmax for k.
    def slope(k):
        vmax, r = linear_part(k, xx, yy)
        return vmax * np.dot(r, xx / (k + xx) ** 2)

    lo, hi = k0 / 4, k0 * 4
    while slope(lo) * slope(hi) > 0:
        lo, hi = lo / 2, hi * 2
    k = brentq(slope, lo, hi, xtol=1e-300, rtol=4 * np.finfo(float).eps, maxiter=500)
    vmax, r = linear_part(k, xx, yy)
    return vmax, k, float(np.dot(r, r))


vmax, k, sse = fit(x, y, 0.06)
f = vmax * x / (k + x)
r = y - f
g = np.column_stack([x / (k + x), -vmax * x / (k + x) ** 2])
M = g.T @ g
for i in range(n):
    d = -x[i] / (k + x[i]) ** 2
    H = np.array([[0.0, d], [d, 2 * vmax * x[i] / (k + x[i]) ** 3]])
    M -= r[i] * H
M = np.linalg.inv(M)
h = np.einsum("ij,jk,ik->i", g, M, g)

with open("bootstrap_jac_uniforms.txt") as fu:
    uniforms = [[float(c) for c in line.split()] for line in fu if line.strip() and not line.startswith("#")]

print("# Jacobian-scaled residual bootstrap transcribed with numpy %s, scipy %s by bootstrap_jac.py"
      % (np.__version__, scipy.__version__))
print("fit %r %r %r" % (sse, vmax, k))
cells = ["."] * read
for pos, kk in enumerate(used):
    cells[kk] = repr(float(h[pos]))
print("jacobian_leverage " + " ".join(cells))
print("# sample sse vmax k")
for t, U in enumerate(uniforms):
    assert len(U) == n
    ys, xs = [], []
    for i in range(n):
        j = min(max(int(np.floor(U[i] * n)), 0), n - 1)
        if np.isfinite(h[j]) and abs(h[j]) < 1.0:
            ys.append(np.sqrt(1.0 / abs(1.0 - h[j])) * r[j] + f[i])
            xs.append(x[i])
    bv, bk, bs = fit(np.array(xs), np.array(ys), k)
    print("sample %d %r %r %r" % (t + 1, bs, bv, bk))
