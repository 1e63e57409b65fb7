"""The share of the weights' column left beside the columns of the weighted
Jacobian at the least-squares minimum, in 60-digit arithmetic (mpmath), for
module/e2e/anova_span_test.cpp.

For each case the data are taken as the doubles the test reads (each decimal
rounded to the nearest double, then exactly), the weighted sum of squares of
the model is minimised by Gauss-Newton steps (60 digits) from the start, and
at the minimum

    share = ||(I - P) W^1/2 1||^2 / sum w,

P the orthogonal projection onto the columns of W^1/2 J (J the derivatives
of the model with respect to its parameters, exact). The analysis of
variance is mean-corrected when the share is at most SINGULAR= (1.11e-12 by
default); the verdict written is that comparison.

NIST Lanczos3 and Misra1a are read from ../nist (their CSV files); the
treated half of the Puromycin data (R's datasets package) is written below.
Run: /usr/bin/python3 make_shares.py   (writes shares.json here)
"""
import csv
import json

import mpmath as mp

mp.mp.dps = 60
SINGULAR = mp.mpf(1.11e-12)


def dbl(text):
    return mp.mpf(float(text))


def nist(name):
    with open("../nist/%s.csv" % name) as f:
        rows = list(csv.DictReader(f))
    return [r["x"] for r in rows], [r["y"] for r in rows]


# Each case: the model as the test's program writes it, the model and its
# derivatives in mpmath, the data (x, y and the weights, decimal text), the
# start of the fit.
def lanczos(b, x):
    e1, e2, e3 = mp.exp(-b[1] * x), mp.exp(-b[3] * x), mp.exp(-b[5] * x)
    return b[0] * e1 + b[2] * e2 + b[4] * e3, [e1, -b[0] * x * e1, e2, -b[2] * x * e2, e3, -b[4] * x * e3]


def misra(b, x):
    e = mp.exp(-b[1] * x)
    return b[0] * (1 - e), [1 - e, b[0] * x * e]


def michaelis(b, x):
    return b[0] * x / (b[1] + x), [x / (b[1] + x), -b[0] * x / (b[1] + x) ** 2]


def line(b, x):
    return b[0] + b[1] * x, [mp.mpf(1), x]


def hidden(b, x):
    return b[0] * (x + 1) + b[1] * x, [x + 1, x]


def near(d):
    # The first column is 1 + d x^2: the constant is in the span up to d x^2.
    def f(b, x):
        c = 1 + dbl(d) * x * x
        return b[0] * c + b[1] * x, [c, x]

    return f


ten_x = ["1", "2", "3", "4", "5", "6", "7", "8", "9", "10"]
ten_y = ["2.61", "3.02", "3.48", "4.11", "4.43", "5.08", "5.37", "6.02", "6.49", "6.93"]
ten_w = ["0.001", "0.01", "0.1", "1", "10", "100", "1000", "0.5", "2", "50"]
puro_x = ["0.02", "0.02", "0.06", "0.06", "0.11", "0.11", "0.22", "0.22", "0.56", "0.56", "1.10", "1.10"]
puro_y = ["76", "47", "97", "107", "123", "139", "159", "152", "191", "201", "207", "200"]
lx, ly = nist("Lanczos3")
mx, my = nist("Misra1a")

cases = [
    ("line", "model y = b0 + b1*x;", line, ten_x, ten_y, None, ["0", "0"]),
    ("weighted_line", "_weight_ = w; model y = b0 + b1*x;", line, ten_x, ten_y, ten_w, ["0", "0"]),
    ("hidden_intercept", "model y = b0*(x + 1) + b1*x;", hidden, ten_x, ten_y, None, ["0", "0"]),
    ("near_inside", "model y = b0*(1 + 1e-9*x*x) + b1*x;", near("1e-9"), ten_x, ten_y, None, ["0", "0"]),
    ("near_outside", "model y = b0*(1 + 5e-6*x*x) + b1*x;", near("5e-6"), ten_x, ten_y, None, ["0", "0"]),
    ("misra1a", "model y = b1*(1-exp(-b2*x));", misra, mx, my, None, ["240", "5.5e-4"]),
    ("weighted_misra1a", "_weight_ = w; model y = b1*(1-exp(-b2*x));", misra, mx, my,
     (ten_w + ten_w)[: len(mx)], ["240", "5.5e-4"]),
    ("puromycin", "model y = vm*x/(k + x);", michaelis, puro_x, puro_y, None, ["200", "0.1"]),
    ("lanczos3", "model y = b1*exp(-b2*x) + b3*exp(-b4*x) + b5*exp(-b6*x);", lanczos, lx, ly, None,
     ["8.6816414977E-02", "9.5498101505E-01", "8.4400777463E-01", "2.9515951832E+00", "1.5825685901E+00",
      "4.9863565084E+00"]),
]

# The parameters' names in the programs (b0, b1 where not listed).
NAMES = {lanczos: ["b1", "b2", "b3", "b4", "b5", "b6"], misra: ["b1", "b2"], michaelis: ["vm", "k"]}


def minimise(f, xs, ys, ws, b):
    for _ in range(200):
        rows, rhs = [], []
        for x, y, w in zip(xs, ys, ws):
            v, g = f(b, x)
            r = mp.sqrt(w)
            rows.append([r * gi for gi in g])
            rhs.append(r * (y - v))
        step = mp.qr_solve(mp.matrix(rows), mp.matrix(rhs))[0]
        b = [bi + step[i] for i, bi in enumerate(b)]
        if max(abs(step[i]) / (abs(bi) + mp.mpf(10) ** -30) for i, bi in enumerate(b)) < mp.mpf(10) ** -45:
            return b
    raise RuntimeError("no convergence")


def share(f, xs, ws, b):
    a = mp.matrix([[mp.sqrt(w) * gi for gi in f(b, x)[1]] for x, w in zip(xs, ws)])
    one = mp.matrix([mp.sqrt(w) for w in ws])
    q, _ = mp.qr(a, mode="skinny")
    left = one - q * (q.T * one)
    return mp.fsum(v ** 2 for v in left) / mp.fsum(ws)


out = []
for name, program, f, tx, ty, tw, start in cases:
    xs, ys = [dbl(v) for v in tx], [dbl(v) for v in ty]
    ws = [dbl(v) for v in tw] if tw else [mp.mpf(1)] * len(xs)
    b = minimise(f, xs, ys, ws, [dbl(v) for v in start])
    s = share(f, xs, ws, b)
    out.append({
        "name": name,
        "program": program,
        "parameters": NAMES.get(f, ["b0", "b1"]),
        "x": tx,
        "y": ty,
        "w": tw,
        "start": start,
        "minimum": [mp.nstr(v, 40) for v in b],
        "share": mp.nstr(s, 40),
        "corrected": bool(s <= SINGULAR),
    })
    print(name, mp.nstr(s, 20), s <= SINGULAR)

with open("shares.json", "w") as f:
    json.dump({"source": "make_shares.py (mpmath, 60 digits)", "singular": "1.11e-12", "cases": out}, f, indent=1)
    f.write("\n")
