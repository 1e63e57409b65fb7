"""CONTRAST rows that are near, but not, combinations of each other, in 60-digit arithmetic (mpmath, Debian
python3-mpmath).

Run: python3 contrast_pair.py   (writes contrast_pair.json)
contrast_pair.csv: 20 observations, x1 uniform on (0.5, 1.5), z normal with sd 2, x2 = x1 + 3e-6 z (12 decimals),
y = 2 x1 + 3 x2 + noise of sd 0.05 (4 decimals); made once with numpy's default_rng(5). The model y = b1 x1 + b2 x2
is linear: its least-squares estimates solve the normal equations, which need no care at 60 digits. The data are
read as the doubles kov reads. V = s^2 (X'X)^-1; the estimates are correlated to 1 - 7.8e-12.
Each contrast: F = c'(D V D')^-1 c / rank and its upper tail on (rank, 18) degrees of freedom, where rank is the
number of rows that are no combination of the others in the parameters (all of them, but for 'dependent').
Cross-check: R's car::linearHypothesis(lm(y ~ 0 + x1 + x2), ...) gives the same F to 1e-4, its own rounding (printed by
contrast_pair_check.R).
"""
import csv, json, mpmath as mp
mp.mp.dps = 60
rows = list(csv.DictReader(open('contrast_pair.csv')))
x1 = [mp.mpf(float(r['x1'])) for r in rows]
x2 = [mp.mpf(float(r['x2'])) for r in rows]
y = [mp.mpf(float(r['y'])) for r in rows]
n, df = len(y), len(y) - 2
X = mp.matrix([[a, b] for a, b in zip(x1, x2)])
M = X.T * X
b = mp.lu_solve(M, X.T * mp.matrix(y))
s2 = sum(v**2 for v in (mp.matrix(y) - X * b)) / df
V = s2 * M**-1


def upper_tail(F, d1, d2):
    return mp.betainc(mp.mpf(d2) / 2, mp.mpf(d1) / 2, 0, d2 / (d2 + d1 * F), regularized=True)


# label: (statement text, derivative rows, constants, rows of the test)
contrasts = {
    'dependent': ('b1 - b2 - 4000, 2*b1 - 2*b2 - 8000', [[1, -1], [2, -2]], ['4000', '8000'], 1),
    'near1e5': ('b1 + b2 - 5, b1 + 1.00001*b2 - 4.9', [[1, 1], [1, '1.00001']], ['5', '4.9'], 2),
    'near1e6': ('b1 + b2 - 5, b1 + 1.000001*b2 - 4.985', [[1, 1], [1, '1.000001']], ['5', '4.985'], 2),
    'near1e7': ('b1 + b2 - 5, b1 + 1.0000001*b2 - 4.998', [[1, 1], [1, '1.0000001']], ['5', '4.998'], 2),
    'apart': ('b1 - 2150, b2 + 2145.03', [[1, 0], [0, 1]], ['2150', '-2145.03'], 2),
}
out = {'source': 'python3 mpmath, 60 digits; script module/e2e/rnls/contrast_pair.py',
       'estimate': [float(b[0]), float(b[1])], 'one_minus_rho': float(1 + V[0, 1] / mp.sqrt(V[0, 0] * V[1, 1])),
       'den_df': df, 'contrasts': {}}
for label, (text, D, k, rank) in contrasts.items():
    D = mp.matrix([[mp.mpf(v) for v in row] for row in D][:rank])
    c = D * b - mp.matrix([mp.mpf(v) for v in k][:rank])
    F = (c.T * (D * V * D.T)**-1 * c)[0] / rank
    out['contrasts'][label] = {'statement': text, 'num_df': rank, 'f_value': float(F),
                               'p_value': float(upper_tail(F, rank, df))}
with open('contrast_pair.json', 'w') as o:
    json.dump(out, o, indent=1)
    o.write('\n')
for label, c in out['contrasts'].items():
    print('%-10s NumDF %d  F %.12g  p %.6e' % (label, c['num_df'], c['f_value'], c['p_value']))
