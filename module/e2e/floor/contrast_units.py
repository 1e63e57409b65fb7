"""CONTRAST rows on collinear regressors with the third regressor in other units, in 60-digit arithmetic (mpmath,
Debian python3-mpmath).

Run: /usr/bin/python3 contrast_units.py   (writes contrast_units.csv and contrast_units.json here)
contrast_units.csv: 20 observations made once with Python's random.Random(64): x1 and x2 uniform on (0.5, 1.5),
x3 = x1 + x2 + 1e-5 z (z standard normal; 12 decimals), y = x1 + 2 x2 + 3 x3 + noise of sd 0.05 (4 decimals).
For each unit s the model is y = b1 x1 + b2 x2 + b3 (x3 s), with x3 s the double product (as kov forms it), so b3 is
in units of 1/s. Its least-squares estimates solve the normal equations at 60 digits; V = s^2 (X'X)^-1 on 17 error
degrees of freedom. The contrast rows are b1 - h1, b2 - h2 and b1 + b2 + b3 - h3, with h = D b - L t for
L L' = D V D' (Cholesky) and t = (1, -1, 1.5), so that F is near 1.42 in every unit (h rounded to 17 digits, as the
statement gives it, and F computed from the rounded h). No row is a combination of the others:
F = c'(D V D')^-1 c / 3 and its upper tail on (3, 17) degrees of freedom. The share of
row 3 outside rows 1 and 2 in the metric of V (its length there over its length) is written beside each, to show how
far each case is from the rounding of double precision.
"""
import csv, json, random
import mpmath as mp

mp.mp.dps = 60
rng = random.Random(64)
rows = []
for i in range(20):
    x1 = round(rng.uniform(0.5, 1.5), 12)
    x2 = round(rng.uniform(0.5, 1.5), 12)
    x3 = round(x1 + x2 + 1e-5 * rng.gauss(0, 1), 12)
    y = round(x1 + 2 * x2 + 3 * x3 + 0.05 * rng.gauss(0, 1), 4)
    rows.append((x1, x2, x3, y))
with open("contrast_units.csv", "w") as f:
    f.write("x1,x2,x3,y\n")
    for r in rows:
        f.write(",".join(repr(v) for v in r) + "\n")


def upper_tail(F, d1, d2):
    return mp.betainc(mp.mpf(d2) / 2, mp.mpf(d1) / 2, 0, d2 / (d2 + d1 * F), regularized=True)


cases = []
for s in [1.0, 1e5, 1e7]:
    X = mp.matrix([[mp.mpf(r[0]), mp.mpf(r[1]), mp.mpf(r[2] * s)] for r in rows])
    y = mp.matrix([mp.mpf(r[3]) for r in rows])
    M = X.T * X
    b = mp.lu_solve(M, X.T * y)
    res = y - X * b
    df = len(rows) - 3
    s2 = sum(v**2 for v in res) / df
    V = s2 * M**-1
    D = mp.matrix([[1, 0, 0], [0, 1, 0], [1, 1, 1]])
    g = D * b
    DVD = D * V * D.T
    L = mp.cholesky(DVD)
    shift = L * mp.matrix([1, -1, 1.5])
    h = [float(g[i] - shift[i]) for i in range(3)]
    c = mp.matrix([g[i] - mp.mpf(h[i]) for i in range(3)])
    F = (c.T * DVD**-1 * c)[0] / 3
    # Row 3's variance left after rows 1 and 2, over its own variance.
    share = mp.sqrt((1 / (DVD**-1)[2, 2]) / DVD[2, 2])
    cases.append({"x3_units": s,
                  "statement": "b1 - %r, b2 - %r, b1 + b2 + b3 - %r" % tuple(h),
                  "num_df": 3, "f_value": float(F), "p_value": float(upper_tail(F, 3, df)),
                  "row3_share_left": float(share)})
json.dump({"source": "python3 mpmath, 60 digits; script module/e2e/floor/contrast_units.py", "den_df": 17,
           "cases": cases}, open("contrast_units.json", "w"), indent=1)
