"""Which columns a weighted fit keeps, where the spread of the weights cannot swamp the sweep and where it can, in
60-digit arithmetic (mpmath and numpy, Debian python3-mpmath and python3-numpy).

Run: /usr/bin/python3 make_weighted_rank.py   (writes weighted_rank.csv and weighted_rank.json)
y = b0 + b1 x1 + b2 x2 + b3 x3 at 40 rows, x3 = x1 + x2 + 3e-5 z with z nonzero on the first 10 rows only; x1, x2, z
and the noise of y drawn once from the seed below and rounded (x3 as the double the sum gives, written in 17
digits). Three sets of weights: w1 = 0.1 on the first 10 rows and 1 elsewhere (a spread of 10); w2 and w3 1 but on
the last row, 5e11 (below 1/SINGULAR = 9.0e11) and 2e12 (above it). For each the pivoted sweep of the weighted cross
products (the parameter whose share of its squared length is left largest taken first, while above 1.11e-12) is run
here and its shares are listed: under w1 x3 keeps 3.8e-13 of its weighted length (2.6e-12 of its unweighted one),
below the tolerance, and the fit is that of b0, b1, b2 (error DF 37); under w2 and w3 far less. Under w3 the weights
can swamp any column (a column orthogonal to the others in the unweighted rows keeps at least 1/spread of its
share), and the unweighted rows, which determine x3, decide: the fit of all four (error DF 36). The references are
solved from the normal equations of the kept columns, which need no care at 60 digits. R agrees under w1:
lm(y ~ x1 + x2 + x3, weights = w1, tol = sqrt(1.11e-12)) (its QR's test is on lengths, not their squares) has rank 3,
error DF 37 and these estimates and standard errors to 1e-14.
"""
import json
import mpmath as mp
import numpy as np

mp.mp.dps = 60
rng = np.random.RandomState(20240702)
n = 40
x1 = np.round(rng.uniform(0, 10, n), 3)
x2 = np.round(rng.uniform(0, 10, n), 3)
z = np.zeros(n)
z[:10] = np.round(rng.normal(size=10), 3)
x3 = x1 + x2 + 3e-5 * z
y = np.round(2 + 0.7 * x1 - 0.3 * x2 + 0.5 * x3 + rng.normal(scale=0.2, size=n), 4)
with open('weighted_rank.csv', 'w') as out:
    out.write('x1,x2,x3,y,w1,w2,w3\n')
    for i in range(n):
        last = i == n - 1
        out.write('%r,%r,%r,%r,%s,%s,%s\n' % (x1[i], x2[i], x3[i], y[i], '0.1' if i < 10 else '1',
                                               '5e11' if last else '1', '2e12' if last else '1'))
X = [[mp.mpf(1), mp.mpf(float(a)), mp.mpf(float(b)), mp.mpf(float(c))] for a, b, c in zip(x1, x2, x3)]
Y = [mp.mpf(float(v)) for v in y]
tol = mp.mpf('1.110223024625157e-12')


def sweep(w):
    """The pivoted sweep's choice: the parameters kept and each pivot's share when taken (or the shares left)."""
    p = 4
    A = [[sum(w[i] * X[i][a] * X[i][b] for i in range(n)) for b in range(p)] for a in range(p)]
    d = [A[k][k] for k in range(p)]
    swept, shares = [False] * p, []
    while True:
        share = {k: A[k][k] / d[k] for k in range(p) if not swept[k]}
        best = max((k for k in share if share[k] > tol), key=lambda k: share[k], default=None)
        if best is None:
            shares += [('x%d' % k, mp.nstr(v, 3), 'left out') for k, v in share.items()]
            return [k for k in range(p) if swept[k]], shares
        shares.append(('x%d' % best, mp.nstr(share[best], 3)))
        piv = A[best][best]
        for i in range(p):
            if i != best:
                b = A[i][best] / piv
                for j in range(p):
                    if j != best:
                        A[i][j] -= b * A[best][j]
        for j in range(p):
            if j != best:
                A[best][j] /= piv
                A[j][best] = A[best][j]
        A[best][best] = -1 / piv
        swept[best] = True


def fit(w, cols):
    k = len(cols)
    G = mp.matrix([[sum(w[i] * X[i][a] * X[i][b] for i in range(n)) for b in cols] for a in cols])
    b = mp.lu_solve(G, mp.matrix([sum(w[i] * X[i][a] * Y[i] for i in range(n)) for a in cols]))
    sse = sum(w[i] * (Y[i] - sum(b[j] * X[i][c] for j, c in enumerate(cols)))**2 for i in range(n))
    df = n - k
    C = G**-1
    est, se = [0.0] * 4, [None] * 4
    for j, c in enumerate(cols):
        est[c] = float(b[j])
        se[c] = float(mp.sqrt(sse / df * C[j, j]))
    return {"estimate": est, "std_error": se, "ss_error": float(sse), "df_error": df}


unit = [mp.mpf(1)] * n
cases = []
for name, w, cols in [('w1', [mp.mpf('0.1')] * 10 + [mp.mpf(1)] * 30, [0, 1, 2]),
                      ('w2', [mp.mpf(1)] * 39 + [mp.mpf('5e11')], [0, 1, 2]),
                      ('w3', [mp.mpf(1)] * 39 + [mp.mpf('2e12')], [0, 1, 2, 3])]:
    kept, shares = sweep(w)
    spread = max(w) / min(w)
    case = {"weight": name, "spread": float(spread), "weighted_sweep": shares, "kept": ''.join(
        '1' if c in cols else '0' for c in range(4))}
    case.update(fit(w, cols))
    cases.append(case)
    print(name, 'spread %g' % spread, 'weighted sweep', shares)
print('unweighted sweep', sweep(unit)[1])
json.dump({"source": "mpmath at 60 digits; script module/e2e/rnls/make_weighted_rank.py",
           "program": "parms b0=0 b1=0 b2=0 b3=0;\n  model y = b0 + b1*x1 + b2*x2 + b3*x3;",
           "unweighted_sweep": sweep(unit)[1], "cases": cases}, open('weighted_rank.json', 'w'), indent=1)
