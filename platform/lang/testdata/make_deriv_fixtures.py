#!/usr/bin/python3
"""Reference values, gradients and Hessians of the model programs in
deriv_cases, computed with mpmath at 50 significant digits by numerical
differentiation of an independent Python transcription of each model.

Writes deriv_fixtures.txt next to this script. Run: /usr/bin/python3 make_deriv_fixtures.py
"""
import os
import mpmath as mp

mp.mp.dps = 50

def probit(p):
    return -mp.sqrt(2) * mp.erfinv(1 - 2 * p) if False else mp.sqrt(2) * mp.erfinv(2 * p - 1)

def fmod(a, b):
    return a - b * mp.floor(a / b)  # positive arguments only

CASES = []

def case(name, program, params, userder, data, fn):
    CASES.append((name, program, params, userder, data, fn))

case("exponential", "MODEL.y = a*exp(-b*x) + c;",
     [("a", 2.5), ("b", 0.7), ("c", -0.3)], [], [{"x": 0.0}, {"x": 1.5}, {"x": 4.0}],
     lambda p, d: p["a"] * mp.exp(-p["b"] * d["x"]) + p["c"])

case("logistic", "MODEL.y = a / (1 + exp(-(x - b)/c));",
     [("a", 10.0), ("b", 3.0), ("c", 0.8)], [], [{"x": 1.0}, {"x": 3.0}, {"x": 6.5}],
     lambda p, d: p["a"] / (1 + mp.exp(-(d["x"] - p["b"]) / p["c"])))

case("rational",
     "MODEL.y = (b1 + b2*x + b3*x**2 + b4*x**3) / (1 + b5*x + b6*x**2);",
     [("b1", 1288.0), ("b2", 1491.0), ("b3", 583.0), ("b4", 75.4), ("b5", 0.97), ("b6", 0.39)], [],
     [{"x": -3.0}, {"x": 0.5}, {"x": 2.0}],
     lambda p, d: (p["b1"] + p["b2"] * d["x"] + p["b3"] * d["x"]**2 + p["b4"] * d["x"]**3) /
                  (1 + p["b5"] * d["x"] + p["b6"] * d["x"]**2))

case("gaussian_peaks",
     "MODEL.y = a1*exp(-((x - m1)/s1)**2/2) + a2*exp(-((x - m2)/s2)**2/2) + base;",
     [("a1", 5.0), ("m1", 2.0), ("s1", 0.5), ("a2", 3.0), ("m2", 4.0), ("s2", 1.2), ("base", 0.1)], [],
     [{"x": 1.7}, {"x": 3.1}, {"x": 4.4}],
     lambda p, d: p["a1"] * mp.exp(-((d["x"] - p["m1"]) / p["s1"])**2 / 2) +
                  p["a2"] * mp.exp(-((d["x"] - p["m2"]) / p["s2"])**2 / 2) + p["base"])

case("piecewise",
     "if x < k then MODEL.y = a + b*x;\nelse MODEL.y = a + b*k + c*(x - k)**2;",
     [("a", 1.0), ("b", 0.5), ("c", 0.3), ("k", 2.0)], [], [{"x": 1.0}, {"x": 3.5}],
     lambda p, d: p["a"] + p["b"] * d["x"] if d["x"] < p["k"] else p["a"] + p["b"] * p["k"] + p["c"] * (d["x"] - p["k"])**2)

case("loop",
     "s = 0;\ndo i = 1 to 4;\n  s = s + a**i * x**(i - 1) / i;\nend;\nMODEL.y = b*s;",
     [("a", 0.8), ("b", 1.7)], [], [{"x": 0.5}, {"x": 2.0}],
     lambda p, d: p["b"] * sum(p["a"]**i * d["x"]**(i - 1) / i for i in range(1, 5)))

case("array",
     "array w{3} (1 2 3);\narray c{3} c1-c3;\nc1 = a; c2 = b; c3 = a*b;\nm = 0;\n"
     "do k = 1 to 3;\n  m = m + w{k}*c{k}*exp(-k*x);\nend;\nMODEL.y = m;",
     [("a", 1.3), ("b", -0.6)], [], [{"x": 0.2}, {"x": 1.1}],
     lambda p, d: sum(w * c * mp.exp(-k * d["x"]) for k, w, c in
                      [(1, 1, p["a"]), (2, 2, p["b"]), (3, 3, p["a"] * p["b"])]))

case("intermediate",
     "t = (x - c)/d;\nu = log(1 + t*t);\nMODEL.y = a*u + b*sqrt(u);",
     [("a", 2.0), ("b", 0.5), ("c", 1.0), ("d", 1.5)], [], [{"x": 0.0}, {"x": 2.5}],
     lambda p, d: (lambda u: p["a"] * u + p["b"] * mp.sqrt(u))(mp.log(1 + ((d["x"] - p["c"]) / p["d"])**2)))

case("user_der",
     "e = exp(-b*x);\nMODEL.y = a*e + c*x;\nDER.a = e;",
     [("a", 3.0), ("b", 0.4), ("c", 0.2)], ["a"], [{"x": 1.0}, {"x": 2.5}],
     lambda p, d: p["a"] * mp.exp(-p["b"] * d["x"]) + p["c"] * d["x"])

case("select_while",
     "select;\n  when (x < 1) m = a*x;\n  when (x < 2) m = a + b*(x - 1);\n  otherwise m = a + b + c*(x - 2);\nend;\n"
     "n = 0; p = 1;\ndo while (n < 3);\n  p = p*(m + 1);\n  n = n + 1;\nend;\nMODEL.y = p;",
     [("a", 0.7), ("b", 1.1), ("c", -0.4)], [], [{"x": 0.5}, {"x": 1.5}, {"x": 3.0}],
     lambda p, d: (1 + (p["a"] * d["x"] if d["x"] < 1 else
                        (p["a"] + p["b"] * (d["x"] - 1) if d["x"] < 2 else p["a"] + p["b"] + p["c"] * (d["x"] - 2))))**3)

case("functions",
     "MODEL.y = a*probnorm(b*x) + lgamma(a + x) + digamma(b + 1)*x + sin(a*x)/cosh(b) + atan(b*x)\n"
     "  + erf(a - b) + log10(a*x + b) + gamma(b + 1) + beta(a, b) + tanh(a*b) + abs(a - 2*b)\n"
     "  + min(a, b*x) + max(a, b) <> 0 + sum(a, b, x) + mean(a, x) + arsin(b/4) + probit(b/3)\n"
     "  + trigamma(a) + erfc(b) + mod(a*x, 1.3) + x**a + a**b + exp(a)**b + arcos(b/5) + tan(b/2)\n"
     "  + sinh(a/3) + cos(b*a) + sqrt(a*b) + log(a) + sign(a)*b + floor(x)*a + round(a) + (a >< b) + logistic(a - b);",
     [("a", 1.3), ("b", 0.9)], [], [{"x": 0.7}, {"x": 1.9}],
     lambda p, d: (lambda a, b, x:
         a * mp.ncdf(b * x) + mp.loggamma(a + x) + mp.digamma(b + 1) * x + mp.sin(a * x) / mp.cosh(b) + mp.atan(b * x)
         + mp.erf(a - b) + mp.log10(a * x + b) + mp.gamma(b + 1) + mp.beta(a, b) + mp.tanh(a * b) + abs(a - 2 * b)
         + min(a, b * x) + max(max(a, b), 0) + (a + b + x) + (a + x) / 2 + mp.asin(b / 4) + probit(b / 3)
         + mp.psi(1, a) + mp.erfc(b) + fmod(a * x, mp.mpf("1.3")) + x**a + a**b + mp.exp(a)**b + mp.acos(b / 5)
         + mp.tan(b / 2) + mp.sinh(a / 3) + mp.cos(b * a) + mp.sqrt(a * b) + mp.log(a) + mp.sign(a) * b
         + mp.floor(x) * a + mp.nint(a) + min(a, b) + 1 / (1 + mp.exp(-(a - b))))
         (p["a"], p["b"], d["x"]))

case("retain_recursion",
     "retain s 0;\ns = s*r + a*x;\nMODEL.y = s;",
     [("a", 1.5), ("r", 0.6)], [], [{"x": 1.0}, {"x": 2.0}, {"x": 0.5}],
     None)  # values over consecutive observations; computed below


def fmt(v):
    return mp.nstr(mp.mpf(v), 25, min_fixed=-5, max_fixed=5)


def derivs(f, names, vals):
    g = []
    h = []
    x0 = [mp.mpf(v) for v in vals]
    def F(*args):
        return f(dict(zip(names, args)))
    n = len(names)
    val = F(*x0)
    for i in range(n):
        order = [0] * n
        order[i] = 1
        g.append(mp.diff(F, x0, tuple(order)))
    for i in range(n):
        for j in range(i + 1):
            order = [0] * n
            order[i] += 1
            order[j] += 1
            h.append(mp.diff(F, x0, tuple(order)))
    return val, g, h


def main():
    out = ["# Generated by make_deriv_fixtures.py (mpmath %s, 50 digits): value, gradient and" % mp.__version__,
           "# packed lower-triangle Hessian of each model at each observation.", ""]
    for name, program, params, userder, data, fn in CASES:
        names = [n for n, _ in params]
        vals = [v for _, v in params]
        out.append("case " + name)
        out.append("params " + " ".join("%s=%r" % (n, v) for n, v in params))
        out.append("userder " + " ".join(userder))
        for line in program.split("\n"):
            out.append("| " + line)
        if fn is None:
            # s_t = s_{t-1} r + a x_t, s_0 = 0, over the observations in order.
            def model_at(t):
                def f(p):
                    s = mp.mpf(0)
                    for d in data[:t + 1]:
                        s = s * p["r"] + p["a"] * d["x"]
                    return s
                return f
            fns = [model_at(t) for t in range(len(data))]
        else:
            fns = [(lambda d: (lambda p: fn(p, {k: mp.mpf(v) for k, v in d.items()})))(d) for d in data]
        for d, f in zip(data, fns):
            val, g, h = derivs(f, names, vals)
            out.append("obs " + " ".join("%s=%r" % kv for kv in d.items()))
            out.append("f " + fmt(val))
            out.append("g " + " ".join(fmt(x) for x in g))
            out.append("h " + " ".join(fmt(x) for x in h))
        out.append("end")
        out.append("")
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "deriv_fixtures.txt")
    with open(path, "w") as fh:
        fh.write("\n".join(out))


main()
