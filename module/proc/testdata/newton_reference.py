#!/usr/bin/python3
# Reference values of the METHOD=NEWTON tests (newton_test.cpp), computed
# outside the project with mpmath at 40 digits from the closed-form first and
# second derivatives of the models:
#  - the least-squares estimates (Newton's method run to convergence),
#  - s2 * inverse(J'J - sum r H) at the estimates (the covariance NEWTON
#    reports) and s2 * inverse(J'J),
#  - the first iterates of the undamped Newton method from a given start.
# Run: /usr/bin/python3 newton_reference.py > newton_reference.txt
import mpmath as mp

mp.mp.dps = 40

MISRA1A = [(10.07, 77.6), (14.73, 114.9), (17.94, 141.1), (23.93, 190.8), (29.61, 239.9), (35.18, 289.0),
           (40.02, 332.8), (44.82, 378.4), (50.76, 434.8), (55.05, 477.3), (61.01, 536.8), (66.40, 593.1),
           (75.47, 689.1), (81.78, 760.0)]
# A small decay with large residuals: Gauss-Newton converges slowly here.
DECAY = [(8.0, 1), (3.2, 2), (4.1, 3), (0.4, 4), (2.6, 5), (-0.9, 6), (1.7, 7), (0.2, 8)]


def misra(b, x):
    e = mp.exp(-b[1] * x)
    f = b[0] * (1 - e)
    g = [1 - e, b[0] * x * e]
    h = [[0, x * e], [x * e, -b[0] * x * x * e]]
    return f, g, h


def decay(b, x):
    e = mp.exp(-b[1] * x)
    f = b[0] * e
    g = [e, -b[0] * x * e]
    h = [[0, -x * e], [-x * e, b[0] * x * x * e]]
    return f, g, h


def sums(model, data, b):
    p = len(b)
    jtj = mp.zeros(p, p)
    so = mp.zeros(p, p)
    grad = mp.zeros(p, 1)
    sse = mp.mpf(0)
    for y, x in data:
        f, g, h = model(b, mp.mpf(x))
        r = mp.mpf(y) - f
        sse += r * r
        for i in range(p):
            grad[i] += r * g[i]
            for j in range(p):
                jtj[i, j] += g[i] * g[j]
                so[i, j] += r * h[i][j]
    return sse, jtj, so, grad


def inverse2(a):
    # 2 x 2 by its closed form (mpmath's LU refuses the badly scaled Misra1a).
    det = a[0, 0] * a[1, 1] - a[0, 1] * a[1, 0]
    return mp.matrix([[a[1, 1] / det, -a[0, 1] / det], [-a[1, 0] / det, a[0, 0] / det]])


def newton_step(model, data, b):
    sse, jtj, so, grad = sums(model, data, b)
    d = inverse2(jtj - so) * grad
    return [b[i] + d[i] for i in range(len(b))]


def report(name, model, data, start, iterates):
    b = [mp.mpf(v) for v in start]
    if iterates > 0:
        print(f"{name}: undamped Newton iterates from {start}")
    for k in range(1, iterates + 1):
        b = newton_step(model, data, b)
        print(f"  iteration {k}: " + " ".join(mp.nstr(v, 17) for v in b))
    for _ in range(60):
        b = newton_step(model, data, b)
    sse, jtj, so, grad = sums(model, data, b)
    n, p = len(data), len(b)
    s2 = sse / (n - p)
    newton_cov = s2 * inverse2(jtj - so)
    gauss_cov = s2 * inverse2(jtj)
    print(f"{name}: estimates " + " ".join(mp.nstr(v, 20) for v in b))
    print(f"{name}: SSE {mp.nstr(sse, 20)}  gradient norm {mp.nstr(mp.norm(grad), 3)}")
    for label, cov in (("NEWTON covariance", newton_cov), ("GAUSS covariance", gauss_cov)):
        print(f"{name}: {label} (packed lower) " +
              " ".join(mp.nstr(cov[i, j], 17) for i in range(p) for j in range(i + 1)))


# Misra1a from its certified estimates (undamped Newton diverges from both of
# its starts).
report("misra1a", misra, MISRA1A, ["2.3894212918E+02", "5.5015643181E-04"], 0)
report("decay", decay, DECAY, ["12", "0.5"], 3)
# The decay data without its last observation.
report("decay7", decay, DECAY[:-1], ["12", "0.5"], 0)
