"""The polynomial of degree 7 (poly7.csv) with one bound active, in 60-digit arithmetic (mpmath, Debian python3-mpmath).

Run: python3 make_poly7_bound.py   (writes poly7_bound.json)
Two bounds that bind at the solution: b0 >= 4000000 (the fit of all eight has b0 = 3.37e6), and b6 <= b7 (that fit
has b6 = 1.16 above b7 = -0.0095). The constrained estimates are those of the reduced model: b0 held at 4000000, or
b6 = b7 = c with the column x^6 + x^7 for c, solved from its normal equations, which need no care at 60 digits. Their
covariance is s2 L (X_r'X_r)^-1 L' (L maps the reduced parameters to the eight, so that it is Z (Z'X'XZ)^-1 Z' of the
free directions), s2 = SSE / (n - 8 + 1); the multiplier of the bound is g'(-X'r) / g'g with the unscaled variance
1 / (g' (X'X)^-1 g), g the bound's gradient (the convention of module/e2e/special/make_fixtures.py).
"""
import csv, json, mpmath as mp

mp.mp.dps = 60
rows = list(csv.DictReader(open('poly7.csv')))
x = [mp.mpf(r['x']) for r in rows]
y = [mp.mpf(r['y']) for r in rows]
n, p = len(x), 8
X = [[xi**k for k in range(p)] for xi in x]
M = mp.matrix([[sum(X[i][a] * X[i][b] for i in range(n)) for b in range(p)] for a in range(p)])
Minv = M**-1


def case(text, L, offset, g):
    """L: p x k map from the reduced parameters to the eight; offset: the part of b fixed by the bound."""
    k = len(L[0])
    Xr = [[sum(X[i][a] * L[a][c] for a in range(p)) for c in range(k)] for i in range(n)]
    yr = [y[i] - sum(X[i][a] * offset[a] for a in range(p)) for i in range(n)]
    G = mp.matrix([[sum(Xr[i][a] * Xr[i][b] for i in range(n)) for b in range(k)] for a in range(k)])
    theta = mp.lu_solve(G, mp.matrix([sum(Xr[i][a] * yr[i] for i in range(n)) for a in range(k)]))
    b = [offset[a] + sum(L[a][c] * theta[c] for c in range(k)) for a in range(p)]
    r = [y[i] - sum(X[i][a] * b[a] for a in range(p)) for i in range(n)]
    sse = sum(v * v for v in r)
    df = n - p + 1
    s2 = sse / df
    Gi = G**-1
    cov = [[s2 * sum(L[a][c] * Gi[c, d] * L[e][d] for c in range(k) for d in range(k)) for e in range(p)]
           for a in range(p)]
    half_gradient = [-sum(X[i][a] * r[i] for i in range(n)) for a in range(p)]
    gg = sum(v * v for v in g)
    lam = sum(g[a] * half_gradient[a] for a in range(p)) / gg
    lam_var = 1 / sum(g[a] * Minv[a, c] * g[c] for a in range(p) for c in range(p))
    f = lambda v: float(v)
    return {"bound": text, "estimate": [f(v) for v in b], "std_error": [f(mp.sqrt(cov[a][a])) for a in range(p)],
            "ss_error": f(sse), "df_error": df, "multiplier": f(lam), "multiplier_std_error": f(mp.sqrt(s2 * lam_var))}


eye = lambda a, c: 1 if a == c else 0
# b0 >= 4000000: b0 held there, b1..b7 free.
held = case("b0 >= 4000000", [[eye(a, c + 1) for c in range(7)] for a in range(p)], [4000000] + [0] * 7,
            [1] + [0] * 7)
# b6 <= b7: b0..b5 free, b6 = b7 = c.
tied = case("b6 <= b7", [[eye(a, c) for c in range(6)] + [1 if a >= 6 else 0] for a in range(p)], [0] * 8,
            [0] * 6 + [-1, 1])
json.dump({"source": "mpmath at 60 digits, the reduced models' normal equations; script "
                     "module/e2e/rnls/make_poly7_bound.py",
           "cases": [held, tied]}, open('poly7_bound.json', 'w'), indent=1)
