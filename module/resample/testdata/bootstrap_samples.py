#!/usr/bin/env python3
"""Independent transcription of the bootstrap sample values (numpy).

Writes bootstrap_samples.txt: the inputs (residuals, fitted values, tangent
and Jacobian leverages, the uniforms of a few samples) and, for every
residual scaling and the wild bootstrap, the dependent values of each sample.
Run: python3 bootstrap_samples.py > bootstrap_samples.txt
"""
import numpy as np

n, p, samples = 9, 2, 4
rng = np.random.default_rng(20261214)
resid = rng.normal(0.0, 1.5, n)
resid[3] = 0.0
fitted = rng.uniform(1.0, 20.0, n)
tangent = rng.uniform(0.05, 0.6, n)
jacobian = rng.uniform(-0.4, 1.8, n)
# Leverages that cannot scale a residual: missing, NaN, exactly 1, above 1.
tangent[5] = np.nan      # written as the host's missing value
tangent[7] = 1.0
jacobian[2] = np.nan     # a plain NaN
jacobian[6] = -1.0       # |h| = 1
MISSING_T = {5}
MISSING_J = set()
NAN_J = {2}

u_res = rng.uniform(0.0, 1.0, (samples, n))
u_wild = rng.uniform(0.0, 1.0, (samples, 2 * n))
# Edge uniforms: the first and last observations, and the wild split.
u_res[0, 0] = 1e-300
u_res[0, 1] = np.nextafter(1.0, 0.0)
u_res[1, 2] = (n - 1) / n
u_wild[0, n + 0] = 0.7236067977499789
u_wild[0, n + 1] = np.nextafter(0.7236067977499789, 0.0)
u_wild[1, n + 2] = np.nextafter(0.7236067977499789, 1.0)

def usable(h):
    return np.isfinite(h) and abs(h) < 1.0

def residual_kind(scaling, U):
    out = np.empty(n)
    for i in range(n):
        j = int(np.floor(U[i] * n))
        j = min(max(j, 0), n - 1)
        r = resid[j]
        if scaling == "RAW":
            out[i] = fitted[i] + r
        elif scaling == "ADJSSE":
            out[i] = r * np.sqrt(n / (n - p)) + fitted[i]
        elif scaling == "TAN":
            h = tangent[j]
            out[i] = np.sqrt(1.0 / (1.0 - h)) * r + fitted[i] if usable(h) else np.nan
        else:
            h = jacobian[j]
            out[i] = np.sqrt(1.0 / abs(1.0 - h)) * r + fitted[i] if usable(h) else np.nan
    return out

def wild(U):
    out = np.empty(n)
    for i in range(n):
        h = tangent[i]
        v = (1 - np.sqrt(5)) / 2 if U[n + i] < (5 + np.sqrt(5)) / 10 else (1 + np.sqrt(5)) / 2
        out[i] = (v * np.sqrt(1.0 / (1.0 - h))) * resid[i] + fitted[i] if usable(h) else np.nan
    return out

def fmt(values, missing=(), nan=()):
    cells = []
    for k, v in enumerate(np.ravel(values)):
        if k in missing:
            cells.append("M")
        elif k in nan or np.isnan(v):
            cells.append("nan" if k in nan else ".")
        else:
            cells.append(repr(float(v)))
    return " ".join(cells)

print("# Bootstrap sample values transcribed with numpy %s by bootstrap_samples.py" % np.__version__)
print("# M: the host's missing value; nan: a NaN; .: a missing sample value")
print("n", n)
print("p", p)
print("samples", samples)
print("residuals", fmt(resid))
print("fitted", fmt(fitted))
print("tangent", fmt(tangent, MISSING_T))
print("jacobian", fmt(jacobian, MISSING_J, NAN_J))
print("uniforms_residual", fmt(u_res))
print("uniforms_wild", fmt(u_wild))
for s in ("ADJSSE", "JAC", "RAW", "TAN"):
    print("expect_" + s, fmt(np.array([residual_kind(s, u_res[t]) for t in range(samples)])))
print("expect_WILD", fmt(np.array([wild(u_wild[t]) for t in range(samples)])))
# (5 + sqrt 5) / 10 as numpy computes it, for the split constant.
print("wild_split", repr(float((5 + np.sqrt(5)) / 10)))
