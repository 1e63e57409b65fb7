"""NEWTON's standard errors beside one heavy weight (heavy_puromycin.csv), in 60-digit arithmetic (mpmath, Debian
python3-mpmath).

Run: python3 newton_heavy_puromycin.py   (writes newton_heavy_puromycin.json)
rate = vmax conc / (k + conc), observation 5 weighted 1e10 to 1e13, the others 1 (the doubles the CSV's text gives).
At 1e13 the Newton matrix at the solution is positive definite (eigenvalues about 2 and 4e18) and GAUSS converges
there, so NEWTON must too. The estimates by Gauss-Newton on
the normal equations, which need no care at 60 digits; METHOD=NEWTON's covariance is s2 times the inverse of the
Newton matrix J'WJ - sum w r H (H the second derivatives of the model), s2 = SSE / (n - 2).
"""
import csv, json, mpmath as mp

mp.mp.dps = 60
rows = list(csv.DictReader(open('heavy_puromycin.csv')))
conc = [mp.mpf(float(r['conc'])) for r in rows]
rate = [mp.mpf(float(r['rate'])) for r in rows]
n, heavy = len(rows), 4
cases = []
for weight in [1e10, 1e11, 1e12, 1e13]:
    w = [mp.mpf(1)] * n
    w[heavy] = mp.mpf(weight)
    th = [mp.mpf(212), mp.mpf('0.064')]
    for it in range(60):
        M = mp.matrix(2, 2)
        g = mp.matrix(2, 1)
        for i in range(n):
            d = th[1] + conc[i]
            j = mp.matrix([conc[i] / d, -th[0] * conc[i] / d**2])
            M += w[i] * (j * j.T)
            g += w[i] * (rate[i] - th[0] * conc[i] / d) * j
        step = mp.lu_solve(M, g)
        th = [th[0] + step[0], th[1] + step[1]]
    newton = mp.matrix(2, 2)
    sse = 0
    for i in range(n):
        d = th[1] + conc[i]
        r = rate[i] - th[0] * conc[i] / d
        j = mp.matrix([conc[i] / d, -th[0] * conc[i] / d**2])
        H = mp.matrix([[0, -conc[i] / d**2], [-conc[i] / d**2, 2 * th[0] * conc[i] / d**3]])
        newton += w[i] * (j * j.T) - w[i] * r * H
        sse += w[i] * r * r
    C = newton**-1
    s2 = sse / (n - 2)
    cases.append({"weight": weight, "estimate": [float(v) for v in th],
                  "std_error": [float(mp.sqrt(s2 * C[a, a])) for a in range(2)], "sse": float(sse)})
json.dump({"source": "mpmath at 60 digits; script module/e2e/rnls/newton_heavy_puromycin.py",
           "program": "parms vmax=200 k=0.05;\n  model rate = vmax*conc/(k + conc);\n  _weight_ = w;",
           "heavy_observation": heavy + 1, "cases": cases}, open('newton_heavy_puromycin.json', 'w'), indent=1)
