"""Kirby2 (NIST StRD, ../nist/Kirby2.csv) with observation 61 (x = 176.25) weighted 1e12 to 1e14 and the bound
b1 <= 1.6, which binds (the unbounded optimum has b1 near 1.67), in 60-digit arithmetic (mpmath, Debian
python3-mpmath).

Run: python3 kirby2_heavy_bound.py   (writes kirby2_heavy_bound.json)
y = (b1 + b2 x + b3 x^2) / (1 + b4 x + b5 x^2) with b1 held at 1.6: b2..b5 by Gauss-Newton on the normal equations
from the certified values (no care needed at 60 digits), the gradient of the weighted SSE along b1 checked to push
against the bound. The covariance under the active bound is s2 (J'WJ)^-1 over b2..b5 (b1 has standard error 0),
s2 = SSE / (n - 4): the error degrees of freedom gain one for the active bound. METHOD=NEWTON's covariance
(newton_std_error) inverts the Newton matrix J'WJ - sum w r H over b2..b5 instead (H the model's second
derivatives, r = y - f).
"""
import csv, json, mpmath as mp

mp.mp.dps = 60
rows = list(csv.DictReader(open('../nist/Kirby2.csv')))
x = [mp.mpf(float(r['x'])) for r in rows]
y = [mp.mpf(float(r['y'])) for r in rows]
n, heavy, b1 = len(rows), 60, mp.mpf('1.6')


def model(b, xi):
    num = b1 + b[0] * xi + b[1] * xi**2
    den = 1 + b[2] * xi + b[3] * xi**2
    return num / den, [1 / den, xi / den, xi**2 / den, -num * xi / den**2, -num * xi**2 / den**2]


def second(b, xi):
    """The second derivatives of the model over b2..b5: b2, b3 enter the numerator (powers 1, 2 of x), b4, b5 the
    denominator (powers 1, 2)."""
    num = b1 + b[0] * xi + b[1] * xi**2
    den = 1 + b[2] * xi + b[3] * xi**2
    power = [1, 2, 1, 2]
    H = mp.matrix(4, 4)
    for a in range(4):
        for c in range(4):
            if a < 2 and c < 2:
                H[a, c] = 0
            elif a >= 2 and c >= 2:
                H[a, c] = 2 * num * xi**(power[a] + power[c]) / den**3
            else:
                H[a, c] = -xi**(power[a] + power[c]) / den**2
    return H


cases = []
for weight in [1e12, 1e13, 1e14]:
    w = [mp.mpf(1)] * n
    w[heavy] = mp.mpf(weight)
    b = [mp.mpf(v) for v in ['-1.3927397867E-01', '2.5961181191E-03', '-1.7241811870E-03', '2.1664802578E-05']]
    for it in range(100):
        M = mp.matrix(4, 4)
        g = mp.matrix(4, 1)
        for i in range(n):
            f, j = model(b, x[i])
            for a in range(4):
                g[a] += w[i] * j[a + 1] * (y[i] - f)
                for c in range(4):
                    M[a, c] += w[i] * j[a + 1] * j[c + 1]
        step = mp.lu_solve(M, g)
        b = [b[a] + step[a] for a in range(4)]
        if max(abs(step[a] / b[a]) for a in range(4)) < mp.mpf(10)**-50:
            break
    sse = 0
    slope = 0  # d SSE / d b1: negative, so the SSE falls beyond the bound
    M = mp.matrix(4, 4)
    S = mp.matrix(4, 4)
    for i in range(n):
        f, j = model(b, x[i])
        sse += w[i] * (y[i] - f)**2
        slope += -2 * w[i] * (y[i] - f) * j[0]
        for a in range(4):
            for c in range(4):
                M[a, c] += w[i] * j[a + 1] * j[c + 1]
        S += w[i] * (y[i] - f) * second(b, x[i])
    assert slope < 0
    C = M**-1
    N = (M - S)**-1
    s2 = sse / (n - 4)
    cases.append({"weight": weight, "estimate": [float(b1)] + [float(v) for v in b], "sse": float(sse),
                  "std_error": [0.0] + [float(mp.sqrt(s2 * C[a, a])) for a in range(4)],
                  "newton_std_error": [0.0] + [float(mp.sqrt(s2 * N[a, a])) for a in range(4)]})
json.dump({"source": "mpmath at 60 digits; script module/e2e/rnls/kirby2_heavy_bound.py", "heavy_observation": heavy + 1,
           "cases": cases}, open('kirby2_heavy_bound.json', 'w'), indent=1)
