#!/usr/bin/python3
"""Reference values of the probability functions, computed with mpmath at
60 significant digits. Writes distributions_reference.csv beside this script:

    function,a1,a2,a3,value

Arguments are written as the doubles the tests pass (repr of the double);
the value is the exact function of those doubles, rounded to 17 digits.
Run: /usr/bin/python3 gen_reference.py
"""
import os
import mpmath as mp

mp.mp.dps = 60
rows = []


def add(name, args, value):
    a = list(args) + [0.0] * (3 - len(args))
    rows.append((name, *[repr(float(x)) for x in a], mp.nstr(value, 17, strip_zeros=False)))


def phi_cdf(x):
    return mp.ncdf(mp.mpf(x))


def solve(f, lo, hi, steps=400):
    """Root of an increasing f in [lo, hi] by bisection, to the working precision."""
    lo, hi = mp.mpf(lo), mp.mpf(hi)
    for _ in range(steps):
        mid = (lo + hi) / 2
        if f(mid) < 0:
            lo = mid
        else:
            hi = mid
        if hi - lo <= abs(mid) * mp.mpf(10) ** -45:
            break
    return (lo + hi) / 2


# Normal distribution function: both erf branches (|x|/sqrt2 = 0.46875 and 4), the
# tail cut, and deep tails.
for x in [-37.5, -37.0, -30.0, -20.0, -10.0, -8.0, -5.6568, -5.6569, -5.0, -4.0, -3.0, -1.0,
          -0.66291, -0.66292, -0.5, -1e-20, 0.0, 0.3, 0.66291, 0.66292, 1.0, 2.0, 3.0, 5.0, 5.6568, 5.6569, 6.0, 8.0]:
    add("normal_cdf", [x], phi_cdf(x))

# Normal quantile: Newton branch below 1e-16, both rational fits (switch at 0.01),
# and the upper half.
for p in [1e-300, 1e-100, 1e-20, 1e-17, 9.9e-17, 1e-16, 1e-10, 1e-5, 0.001, 0.00999, 0.01, 0.0101,
          0.025, 0.1, 0.3, 0.4999, 0.5001, 0.7, 0.975, 0.98999, 0.99, 0.99001, 0.999, 1 - 1e-10]:
    lp = mp.log(mp.mpf(p))
    add("normal_quantile", [p], solve(lambda z: mp.log(mp.ncdf(z)) - lp, -40, 10))

# Log tails (lower, upper) with the Mills-ratio switch at |x| = 5.
for x in [-40.0, -20.0, -5.0, -4.9, -1.0, 0.0, 1.0, 4.9, 5.0, 20.0, 40.0]:
    lo = mp.log(phi_cdf(x))
    up = mp.log(1 - phi_cdf(x)) if x < 0 else mp.log(mp.ncdf(-mp.mpf(x)))
    add("log_lower", [x], lo)
    add("log_upper", [x], up)

# Mills ratio (1 - Phi(x)) / phi(x).
for x in [-20.0, -10.0, -5.0, 0.0, 4.99, 5.0, 6.0, 10.0, 30.0, 1e3]:
    xm = mp.mpf(x)
    add("mills", [x], mp.ncdf(-xm) / mp.npdf(xm))

for x in [-0.5, -0.03125, -1e-10, 1e-300, 1e-10, 0.03, 0.03125, 0.0312500001, 1.0, 1e10]:
    add("log1p", [x], mp.log1p(mp.mpf(x)))

# Log-gamma: reduction below 15, half-integers, Stirling from 15 on.
for x in [1e-300, 1e-10, 0.1, 0.5, 0.9, 1.2, 1.5, 1.7, 2.5, 3.3, 7.5, 10.1, 14.999, 15.0, 15.5, 100.0, 1e5, 1e15]:
    add("log_gamma", [x], mp.loggamma(mp.mpf(x)))

for a, b in [(1.0, 1.0), (2.0, 3.0), (0.5, 0.5), (0.5, 1e6), (14.0, 0.5), (15.0, 0.5), (100.0, 200.0),
             (1e-3, 1e-3), (3.0, 1e10), (1e5, 1e5)]:
    add("log_beta", [a, b], mp.log(mp.beta(mp.mpf(a), mp.mpf(b))))

# Incomplete beta ratio: shapes below 1 (shifted fraction), both sides of the
# complement switch, large shapes, extreme x.
ib = [(0.3, 2.5, 1.0), (0.3, 1.0, 3.5), (0.5, 7.0, 7.0), (0.2, 0.4, 0.7), (0.9, 0.4, 0.7), (1e-5, 0.5, 0.5),
      (0.999, 0.5, 4.5), (0.3, 3.0, 7.0), (0.31, 3.0, 7.0), (0.32, 3.0, 7.0), (0.1, 50.0, 60.0),
      (0.45, 50.0, 60.0), (0.46, 50.0, 60.0), (0.9, 200.0, 30.0), (0.5, 1000.0, 1000.0),
      (0.52, 1000.0, 1000.0), (1e-8, 2.0, 1e6), (2.5e-6, 2.0, 1e6), (0.05, 0.5, 4999.5), (0.7, 3e-3, 2.0),
      (0.01, 1.5, 0.01)]
for x, a, b in ib:
    add("incbeta", [x, a, b], mp.betainc(mp.mpf(a), mp.mpf(b), 0, mp.mpf(x), regularized=True))


def beta_q(alpha, a, b):
    alpha, a, b = mp.mpf(alpha), mp.mpf(a), mp.mpf(b)
    return solve(lambda x: mp.betainc(a, b, 0, x, regularized=True) - alpha, 0, 1)


for alpha, a, b in [(0.05, 2.0, 3.0), (0.5, 2.0, 3.0), (0.95, 2.0, 3.0), (0.01, 0.5, 0.5), (0.99, 0.5, 10.0),
                    (1e-6, 5.0, 5.0), (0.3, 50.0, 60.0), (0.95, 0.5, 49.5), (0.1, 0.3, 0.3)]:
    add("beta_quantile", [alpha, a, b], beta_q(alpha, a, b))


def t_cdf(t, df):
    t, df = mp.mpf(t), mp.mpf(df)
    x = df / (df + t * t)
    tail = mp.betainc(df / 2, mp.mpf(1) / 2, 0, x, regularized=True) / 2
    return 1 - tail if t > 0 else tail


for p, df in [(0.975, 10.0), (0.9, 1.0), (0.95, 3.0), (0.995, 20.0), (0.5005, 10.0), (0.5009, 1.0),
              (0.4995, 100.0), (0.501, 5.0), (0.025, 7.0), (0.5, 0.5), (0.975, 1e4), (0.999999, 2.0),
              (0.5000000001, 4.0), (0.5009, 30.0), (0.4991, 3.0), (0.5001, 30.0)]:
    pm = mp.mpf(p)
    q = solve(lambda t: t_cdf(t, df) - pm, -1e6, 1e6) if p != 0.5 else mp.mpf(0)
    add("t_quantile", [p, df], q)

for t2, df in [(0.0, 5), (1.0, 1), (4.0, 10), (25.0, 3), (1e4, 30), (0.01, 1000)]:
    x = mp.mpf(df) / (mp.mpf(t2) + df)
    add("t_pvalue", [t2, df], mp.betainc(mp.mpf(df) / 2, mp.mpf(1) / 2, 0, x, regularized=True))


def f_upper(f, d1, d2):
    f, d1, d2 = mp.mpf(f), mp.mpf(d1), mp.mpf(d2)
    x = d2 / (f * d1 + d2)
    return mp.betainc(d2 / 2, d1 / 2, 0, x, regularized=True)


for f, d1, d2 in [(1.0, 3.0, 10.0), (5.0, 2.0, 20.0), (0.1, 5.0, 5.0), (100.0, 1.0, 1.0), (3.5, 10.0, 1000.0)]:
    add("f_pvalue", [f, d1, d2], f_upper(f, d1, d2))

for p, d1, d2 in [(0.95, 3.0, 10.0), (0.99, 2.0, 20.0), (0.5, 5.0, 5.0), (0.95, 1.0, 1.0), (0.9, 10.0, 1000.0),
                  (0.05, 4.0, 8.0)]:
    q = solve(lambda f: 1 - f_upper(f, d1, d2) - mp.mpf(p), 0, 1e8)
    add("f_quantile", [p, d1, d2], q)

for x, lam in [(1.0, 2.0), (0.3, 0.5), (2.0, 300.0), (0.9, 1e4)]:
    x, lam = mp.mpf(x), mp.mpf(lam)
    add("inverse_gaussian_cdf", [x, lam], mp.ncdf(mp.sqrt(lam / x) * (x - 1)) + mp.exp(2 * lam) * mp.ncdf(-mp.sqrt(lam / x) * (x + 1)))

# Log tails of the beta distribution, far below the double range too.
for x, a, b in [(0.3, 2.0, 3.0), (1e-5, 50.0, 3.0), (0.99999, 2.0, 80.0), (0.5, 0.5, 0.5), (0.02, 0.3, 400.0)]:
    xm, am, bm = mp.mpf(x), mp.mpf(a), mp.mpf(b)
    add("beta_log_lower", [x, a, b], mp.log(mp.betainc(am, bm, 0, xm, regularized=True)))
    add("beta_log_upper", [x, a, b], mp.log(mp.betainc(bm, am, 0, 1 - xm, regularized=True)))

for x, n in [(0.0, 10), (1.0, 10), (2.5, 20), (0.3, 2), (10.0, 5)]:
    y = min(mp.mpf(1), mp.mpf(x) ** 2 / n)
    add("beta_upper_tail", [x, n], 1 - mp.betainc(mp.mpf(1) / 2, mp.mpf(n - 1) / 2, 0, y, regularized=True))

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "distributions_reference.csv")
with open(out, "w") as fh:
    fh.write("# Reference values computed with mpmath %s at 60 digits by gen_reference.py\n" % mp.__version__)
    fh.write("function,a1,a2,a3,value\n")
    for r in rows:
        fh.write(",".join(r) + "\n")
print(len(rows), "rows written to", out)
