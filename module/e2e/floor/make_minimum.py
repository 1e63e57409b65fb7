"""The least-squares minimum of every data set in cooling.csv in 60-digit
arithmetic (mpmath), for module/e2e/fit_floor_test.cpp.

Each reading is taken as the double the test reads (the decimal text
rounded to the nearest double, then exactly), and the sum of squares of
temp = Tinf + (T0 - Tinf)*exp(-k*time) is minimised by Gauss-Newton steps
from R's estimate (the truth for the sets without noise) until the step is
below 1e-40 of the parameters. Written per set: the minimum, its sum of
squares, and the square roots of the diagonal of (J'J)^-1 at the minimum
(the standard errors per unit of residual standard deviation).
Run: /usr/bin/python3 make_minimum.py   (after make_fixtures.R; writes
cooling_min.json here)
"""
import csv
import json

import mpmath as mp

mp.mp.dps = 60

with open("cooling.csv") as f:
    rows = list(csv.DictReader(f))
with open("cooling_r.json") as f:
    peer = json.load(f)

time = [mp.mpf(float(r["time"])) for r in rows]
out = []
for case in peer["cases"]:
    y = [mp.mpf(float(r[case["column"]])) for r in rows]
    b = case["offset"]
    theta = [mp.mpf(v) for v in case.get("estimate", [20 + b, 90 + b, 0.05])]
    for it in range(100):
        tinf, t0, k = theta
        J, r = [], []
        for t, yi in zip(time, y):
            e = mp.exp(-k * t)
            r.append(yi - (tinf + (t0 - tinf) * e))
            J.append([1 - e, e, -(t0 - tinf) * t * e])
        JtJ = mp.matrix(3, 3)
        Jtr = mp.matrix(3, 1)
        for row, ri in zip(J, r):
            for a in range(3):
                Jtr[a] += row[a] * ri
                for c in range(3):
                    JtJ[a, c] += row[a] * row[c]
        step = mp.lu_solve(JtJ, Jtr)
        theta = [theta[a] + step[a] for a in range(3)]
        if max(abs(step[a]) / abs(theta[a]) for a in range(3)) < mp.mpf(10) ** -40:
            break
    else:
        raise SystemExit("no convergence for " + case["column"])
    tinf, t0, k = theta
    sse = mp.fsum((yi - (tinf + (t0 - tinf) * mp.exp(-k * t))) ** 2 for t, yi in zip(time, y))
    inv = JtJ ** -1
    out.append({
        "column": case["column"],
        "minimum": [mp.nstr(v, 25) for v in theta],
        "sse": mp.nstr(sse, 25),
        "unit_se": [mp.nstr(mp.sqrt(inv[a, a]), 25) for a in range(3)],
    })

with open("cooling_min.json", "w") as f:
    json.dump({"source": "mpmath " + mp.__version__ + " at 60 digits; script module/e2e/floor/make_minimum.py",
               "cases": out}, f, indent=1)
