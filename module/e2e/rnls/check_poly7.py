"""Independent check of poly7.json in 60-digit arithmetic (mpmath, Debian python3-mpmath).

Run: python3 check_poly7.py   (after Rscript make_poly7.R)
Sweeps X'X of the polynomial of degree 7 pivot by pivot on the largest share of its diagonal left (the sweep's rule,
tolerance 1.11e-12), checks that it leaves exactly the fixture's column out, and solves both fits again from the
normal equations, which need no care at 60 digits. Prints each pivot's share and the largest relative difference of
the estimates and standard errors from R's (about 1e-11 to 1e-10 when the fixture was made: lm's rounding).
"""
import csv, json, mpmath as mp
mp.mp.dps = 60
f = json.load(open('poly7.json'))
rows = list(csv.DictReader(open('poly7.csv')))
x = [mp.mpf(r['x']) for r in rows]; y = [mp.mpf(r['y']) for r in rows]
n, p = len(x), 8
X = [[xi**k for k in range(p)] for xi in x]
G = [[sum(X[i][a] * X[i][b] for i in range(n)) for b in range(p)] for a in range(p)]
diag = [G[k][k] for k in range(p)]
A = [row[:] for row in G]
swept = [False] * p
tol = mp.mpf('1.110223024625157e-12')
while True:
    share = {k: A[k][k] / diag[k] for k in range(p) if not swept[k]}
    best = max((k for k in share if share[k] > tol), key=lambda k: share[k], default=None)
    print('shares', {k: mp.nstr(v, 3) for k, v in share.items()}, '-> x^%s' % best if best is not None else '-> none above the tolerance')
    if best is None: break
    d = A[best][best]
    for i in range(p):
        if i == best: continue
        b = A[i][best] / d
        for j in range(p):
            if j != best: A[i][j] -= b * A[best][j]
    for j in range(p):
        if j != best: A[best][j] /= d; A[j][best] = A[best][j]
    A[best][best] = -1 / d; swept[best] = True
left_out = [k + 1 for k in range(p) if not swept[k]]
assert left_out == [f['left_out']], left_out

def fit(cols, case):
    M = mp.matrix([[G[a][b] for b in cols] for a in cols])
    rhs = mp.matrix([sum(X[i][a] * y[i] for i in range(n)) for a in cols])
    b = mp.lu_solve(M, rhs)
    sse = sum((y[i] - sum(b[k] * X[i][c] for k, c in enumerate(cols)))**2 for i in range(n))
    df = n - len(cols)
    C = M**-1
    worst_b = max(abs(b[k] / mp.mpf(repr(case['estimate'][c])) - 1) for k, c in enumerate(cols))
    worst_se = max(abs(mp.sqrt(sse / df * C[k, k]) / mp.mpf(repr(case['std_error'][c])) - 1) for k, c in enumerate(cols))
    assert df == case['df_error']
    print('estimates %.1e  std errors %.1e  SSE %.1e' % (worst_b, worst_se, abs(sse / mp.mpf(repr(case['ss_error'])) - 1)))

fit([c for c in range(p) if c + 1 != f['left_out']], f['reduced'])
fit(list(range(p)), f['full'])
