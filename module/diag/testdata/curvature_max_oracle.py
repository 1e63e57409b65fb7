#!/usr/bin/python3
"""Maximum relative curvatures by a dense global search over the unit sphere.

Run: /usr/bin/python3 curvature_max_oracle.py   (numpy and scipy from Debian)
Reads curvature_<model>.txt (written by curvature_oracle.R: sigma2, and per
observation g and the packed H at the estimates) and writes
curvature_<model>_max.txt with max_pe and max_in.

Independent of kovdorv's formulas: the acceleration arrays are standardised
with the QR decomposition of the Jacobian (V = Q R, T = R^-1, A_i = T' H_i T)
and rotated by Q', so that the first p components are the parameter-effects
part and the others the intrinsic part. For a unit vector d the relative
curvatures are rho * |(d' A_k d)_k| over either set of components, with
rho = sqrt(p * sigma2). The search evaluates them on a dense grid of the
sphere (a half circle for p = 2, a latitude-longitude grid for p = 3), then
polishes the best grid points with a local optimiser.
"""
import glob
import os
import numpy as np
from scipy.optimize import minimize, minimize_scalar

HERE = os.path.dirname(os.path.abspath(__file__))


def read_model(path):
    d = {"obs": []}
    for line in open(path):
        if line.startswith("#") or not line.strip():
            continue
        key, *vals = line.split()
        vals = [float(v) for v in vals]
        if key == "obs":
            d["obs"].append(vals)
        else:
            d[key] = vals
    return d


def arrays(d):
    p = int(d["p"][0])
    obs = np.array(d["obs"])
    V = obs[:, 1:1 + p]
    n = V.shape[0]
    H = np.zeros((n, p, p))
    k = 1 + p
    for r in range(p):
        for c in range(r + 1):
            H[:, r, c] = H[:, c, r] = obs[:, k]
            k += 1
    Q, R = np.linalg.qr(V, mode="complete")
    T = np.linalg.inv(R[:p, :p])
    A = np.einsum("ab,iac,cd->ibd", T, H, T)     # T' H_i T
    A = np.einsum("ik,iab->kab", Q, A)           # rotated by Q'
    rho = np.sqrt(p * d["sigma2"][0])
    return p, A[:p], A[p:], rho


def curv(arr, rho, D):
    # D: m x p unit vectors; returns rho * |(d' A_k d)_k| for each row.
    q = np.einsum("mi,kij,mj->mk", D, arr, D)
    return rho * np.sqrt((q * q).sum(axis=1))


def maximise(arr, rho, p):
    if arr.shape[0] == 0:
        return 0.0
    if p == 2:
        t = np.linspace(0.0, np.pi, 200001)
        D = np.stack([np.cos(t), np.sin(t)], axis=1)
        v = curv(arr, rho, D)
        best = []
        for i in np.argsort(v)[::-1][:20]:
            h = np.pi / 200000
            r = minimize_scalar(lambda s: -curv(arr, rho, np.array([[np.cos(s), np.sin(s)]]))[0],
                                bounds=(t[i] - h, t[i] + h), method="bounded", options={"xatol": 1e-14})
            best.append(-r.fun)
        return max(max(best), v.max())
    th = np.linspace(0.0, np.pi, 1201)
    ph = np.linspace(0.0, 2.0 * np.pi, 2400, endpoint=False)
    TH, PH = np.meshgrid(th, ph, indexing="ij")
    D = np.stack([np.sin(TH) * np.cos(PH), np.sin(TH) * np.sin(PH), np.cos(TH)], axis=-1).reshape(-1, 3)
    v = np.concatenate([curv(arr, rho, D[i:i + 200000]) for i in range(0, len(D), 200000)])
    best = [v.max()]
    for i in np.argsort(v)[::-1][:20]:
        f = lambda x: -curv(arr, rho, (x / np.linalg.norm(x))[None, :])[0]
        r = minimize(f, D[i], method="Nelder-Mead", options={"xatol": 1e-13, "fatol": 1e-15, "maxiter": 20000})
        best.append(-r.fun)
    return max(best)


for path in sorted(glob.glob(os.path.join(HERE, "curvature_*.txt"))):
    if path.endswith("_max.txt"):
        continue
    d = read_model(path)
    p, pe, ie, rho = arrays(d)
    if p not in (2, 3) or any(o[0] != 1.0 for o in d["obs"]):
        continue  # weighted fits serve the bias only
    name = os.path.basename(path)[len("curvature_"):-len(".txt")]
    out = os.path.join(HERE, "curvature_%s_max.txt" % name)
    with open(out, "w") as f:
        f.write("# %s: maximum relative curvatures by a dense search of the unit sphere\n" % name)
        f.write("# Source: curvature_max_oracle.py, numpy %s, scipy %s\n"
                % (np.__version__, __import__("scipy").__version__))
        f.write("max_pe %.17g\n" % maximise(pe, rho, p))
        f.write("max_in %.17g\n" % maximise(ie, rho, p))
    print(open(out).read())
