"""Hougaard's skewness of the estimates for the cases of heavy_puromycin.json, in exact rational arithmetic.

Run: python3 hougaard_heavy_puromycin.py > hougaard_heavy_puromycin.json
At each case's R estimates (nls), with the data of heavy_puromycin.csv and the heavy observation's weight:
  gamma_l = -s^4 S_l / (s^2 L_ll)^(3/2),  S_l = 3 sum_ijk W_ijk L_li L_lj L_lk,  W_ijk = sum w g_i H_jk,
L = (J'WJ)^-1 and s^2 = SSE / (n - 2), every sum and product exact (fractions), the power taken in 50 digits.
"""
import json
from decimal import Decimal, getcontext
from fractions import Fraction as F

getcontext().prec = 50
fixture = json.load(open('heavy_puromycin.json'))
heavy = fixture['heavy_observation'] - 1
lines = [l.split(',') for l in open('heavy_puromycin.csv').read().split('\n')[1:] if l]


def dec(x):
    return Decimal(x.numerator) / Decimal(x.denominator)


cases = []
for case in fixture['cases']:
    vmax, k = (F(x) for x in case['estimate'])
    S = [[F(0)] * 2 for _ in range(2)]
    W = [[F(0)] * 3 for _ in range(2)]
    sse = F(0)
    for i, (c, y, _) in enumerate(lines):
        c, y = F(float(c)), F(float(y))
        w = F(case['weight']) if i == heavy else F(1)
        d = k + c
        g = [c / d, -vmax * c / d**2]
        H = [F(0), -c / d**2, 2 * vmax * c / d**3]  # packed: (vmax, vmax), (k, vmax), (k, k)
        for a in range(2):
            for b in range(2):
                S[a][b] += w * g[a] * g[b]
            for m in range(3):
                W[a][m] += w * g[a] * H[m]
        sse += w * (y - vmax * c / d) ** 2
    s2 = sse / (len(lines) - 2)
    det = S[0][0] * S[1][1] - S[0][1] ** 2
    L = [[S[1][1] / det, -S[0][1] / det], [-S[0][1] / det, S[0][0] / det]]
    skew = []
    for l in range(2):
        u = L[l]
        s = 3 * sum(u[a] * (u[0] * u[0] * W[a][0] + 2 * u[0] * u[1] * W[a][1] + u[1] * u[1] * W[a][2]) for a in range(2))
        v = s2 * L[l][l]
        skew.append(float(dec(-(s2 * s2 * s)) / dec(v) ** Decimal('1.5')))
    cases.append({'weight': case['weight'], 'skewness': skew})
print(json.dumps({'source': 'exact rational arithmetic (Python fractions) at the R estimates of heavy_puromycin.json; '
                  'script module/e2e/rnls/hougaard_heavy_puromycin.py', 'cases': cases}, indent=1))
