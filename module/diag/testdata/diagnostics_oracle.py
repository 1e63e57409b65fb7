#!/usr/bin/python3
"""Reference values for the observation diagnostics and Hougaard's skewness.

Independent of the project: numpy (Debian python3-numpy) with dense matrices,
from the analytic first and second derivatives of each model, at the least
squares estimates found here by Gauss-Newton. The definitions:

  weighted fits are the unweighted fit of the model scaled by sqrt(w):
  J~ = sqrt(w) J, r~ = sqrt(w) r, H~_i = sqrt(w_i) H_i.
  A = (J~'J~)^-1;  s2 = SSE / (n_used - p);  SSE = sum w r^2.
  tangent leverage   h_i = diag(J~ A J~')                      (Hoaglin-Welsch)
  Jacobian leverage  w_i g_i' (J~'J~ - sum w r H)^-1 g_i        (St. Laurent and Cook 1992)
  studentized        r_i / sqrt(s2 (1 - h_i) / w_i)
  expectation        E r~ = -(s2/2) (I - J~ A J~') d,  d_i = tr(A H~_i)   (Cook, Tsai and Wei 1986),
                     reported on the scale of y: E r~_i / sqrt(w_i)
  projected          Z~ = sqrt(w) [g, distinct second derivatives]; P = Z~ Z~^+;
                     e~ = (I - P) r~; projected_i = e~_i / sqrt(w_i)           (Cook and Tsai 1985)
                     variance = |e~|^2 / (n_used - tr P); studentized e~_i / sqrt(s2 (1 - P_ii))
  LMAX               R from the QR factorisation of J~, T = R^-1, K = sum r~_i T' H~_i T;
                     largest eigenvalue l, vector e: when l > 0.5 LMAX_i = g~_i' T e,
                     else LMAX_i = r~_i; scaled to unit length (its sign is arbitrary)
  Hougaard skewness  gamma_l = -s2^2 sum_ijk L_li L_lj L_lk (W_ijk + W_jik + W_kij) / (s2 L_ll)^1.5,
                     W_ijk = sum w g_i H_jk, L = A                               (Hougaard 1985)
  raw variance       sample variance of the raw residuals of the used observations (ddof 1)
  regressor range    min and max of x over the used observations
  OUTPUT= cells      F = g'Ag; STDP = sqrt(s2 F); STDI = sqrt(s2 (F + 1/w)); STDR = sqrt(s2 (1/w - F));
                     STUDENT = r / STDR; H = w F; L95M, U95M = f -+ t STDP and L95, U95 = f -+ t STDI
                     with t the 0.975 quantile of Student's t on n_used - p degrees of freedom
                     (scipy.stats.t, see t_quantile); LCLM, UCLM, LCL, UCL the same at ALPHA = 0.1

Observations with a zero weight or a missing y are not used; their rows follow
the procedure's rules: the residual when y is there; the tangent leverage when
the weight is positive; everything else missing.

Run:  /usr/bin/python3 diagnostics_oracle.py   (writes the diagnostics_*.txt fixtures beside it; Debian
python3-numpy and python3-scipy)
"""
import math
import os

import numpy as np
import scipy
from scipy import stats

HERE = os.path.dirname(os.path.abspath(__file__))
ALPHA = 0.1  # the OUTPUT statement's ALPHA= of the LCLM, UCLM, LCL and UCL cells
COLUMNS = ("residual", "studentized", "expectation", "projected", "studproj", "tangent", "jacobian", "lmax",
           "predicted", "stdp", "l95m", "u95m", "l95", "u95", "stdr", "student", "lclm", "uclm", "lcl", "ucl",
           "h", "stdi")


# ---- models: value, gradient, packed Hessian (lower triangle by rows) -------
def expdecay(t, x):
    a, b = t
    e = math.exp(-b * x)
    return a * e, [e, -a * x * e], [0.0, -x * e, a * x * x * e]


def michaelis(t, x):
    vm, k = t
    d = k + x
    return vm * x / d, [x / d, -vm * x / d**2], [0.0, -x / d**2, 2 * vm * x / d**3]


def logistic(t, x):
    a, b, c = t
    u = math.exp(b - c * x)
    d = 1 + u
    q = u * (1 - u) / d**3
    g = [1 / d, -a * u / d**2, a * x * u / d**2]
    h = [0.0,
         -u / d**2, -a * q,
         x * u / d**2, a * x * q, -a * x * x * q]
    return a / d, g, h


def linear(t, x):
    a, b = t
    return a + b * x, [1.0, x], [0.0, 0.0, 0.0]


MODELS = {"expdecay": expdecay, "michaelis": michaelis, "logistic": logistic, "linear": linear}


def t_quantile(prob, df):
    """Student's t quantile: scipy's t.ppf polished by Newton steps on t.cdf
    (the ppf of scipy 1.10 is off by a few 1e-9 at small df; the cdf is not)."""
    t = float(stats.t.ppf(prob, df))
    for _ in range(3):
        t -= (stats.t.cdf(t, df) - prob) / stats.t.pdf(t, df)
    return float(t)


def unpack(hp, p):
    h = np.zeros((p, p))
    k = 0
    for i in range(p):
        for j in range(i + 1):
            h[i, j] = h[j, i] = hp[k]
            k += 1
    return h


def check_derivatives(model, t, x):
    """Central differences of the analytic gradient and Hessian."""
    p = len(t)
    f0, g0, h0 = model(t, x)
    H = unpack(h0, p)
    for j in range(p):
        step = 1e-6 * max(1.0, abs(t[j]))
        tp = list(t); tp[j] += step
        tm = list(t); tm[j] -= step
        fp, gp, _ = model(tp, x)
        fm, gm, _ = model(tm, x)
        assert abs((fp - fm) / (2 * step) - g0[j]) <= 1e-6 * max(1.0, abs(g0[j])), (j, x)
        for i in range(p):
            assert abs((gp[i] - gm[i]) / (2 * step) - H[i, j]) <= 1e-5 * max(1.0, abs(H[i, j])), (i, j, x)


def used_rows(x, y, w):
    return [i for i in range(len(x)) if w[i] > 0 and not math.isnan(y[i])]


def gauss_newton(model, t, x, y, w):
    t = np.array(t, dtype=float)
    use = used_rows(x, y, w)
    for _ in range(200):
        J = np.array([model(t, x[i])[1] for i in use])
        r = np.array([y[i] - model(t, x[i])[0] for i in use])
        sw = np.sqrt(np.array([w[i] for i in use]))
        step, *_ = np.linalg.lstsq(J * sw[:, None], r * sw, rcond=None)
        t = t + step
        if np.max(np.abs(step) / np.maximum(1.0, np.abs(t))) < 1e-15:
            break
    return t


def diagnostics(model, t, x, y, w):
    p = len(t)
    n = len(x)
    use = used_rows(x, y, w)
    vals = [model(t, xi) for xi in x]
    f = np.array([v[0] for v in vals])
    G = np.array([v[1] for v in vals])
    Hp = np.array([v[2] for v in vals])
    Hs = [unpack(v[2], p) for v in vals]
    w = np.array(w, dtype=float)
    y = np.array(y, dtype=float)
    r = y - f

    u = np.array(use)
    sw = np.sqrt(w[u])
    Jt = G[u] * sw[:, None]
    rt = r[u] * sw
    nu = len(use)
    A = np.linalg.inv(Jt.T @ Jt)
    sse = float(np.sum(w[u] * r[u] ** 2))
    s2 = sse / (nu - p)

    nan = float("nan")
    out = {k: np.full(n, nan) for k in COLUMNS}
    # OUTPUT= cells: F = g'Ag at every observation.
    t975 = t_quantile(0.975, nu - p)
    tq = t_quantile(1 - ALPHA / 2, nu - p)
    for i in range(n):
        F = G[i] @ A @ G[i]
        out["predicted"][i] = f[i]
        out["stdp"][i] = math.sqrt(s2 * F)
        out["l95m"][i], out["u95m"][i] = f[i] - t975 * out["stdp"][i], f[i] + t975 * out["stdp"][i]
        out["lclm"][i], out["uclm"][i] = f[i] - tq * out["stdp"][i], f[i] + tq * out["stdp"][i]
        if w[i] > 0:
            out["stdi"][i] = math.sqrt(s2 * (F + 1 / w[i]))
            out["l95"][i], out["u95"][i] = f[i] - t975 * out["stdi"][i], f[i] + t975 * out["stdi"][i]
            out["lcl"][i], out["ucl"][i] = f[i] - tq * out["stdi"][i], f[i] + tq * out["stdi"][i]
            out["h"][i] = w[i] * F
            if not math.isnan(y[i]):
                out["stdr"][i] = math.sqrt(s2 * (1 / w[i] - F))
                out["student"][i] = r[i] / out["stdr"][i]
    # Rows of every observation: residual and tangent leverage where defined.
    for i in range(n):
        if not math.isnan(y[i]):
            out["residual"][i] = r[i]
        if w[i] > 0:
            out["tangent"][i] = w[i] * G[i] @ A @ G[i]

    h = np.einsum("ij,jk,ik->i", Jt, A, Jt)
    out["studentized"][u] = r[u] / np.sqrt(s2 * (1 - h) / w[u])

    M = Jt.T @ Jt - sum(w[i] * r[i] * Hs[i] for i in use)
    Minv = np.linalg.inv(M)
    out["jacobian"][u] = np.array([w[i] * G[i] @ Minv @ G[i] for i in use])

    d = np.array([sw[k] * np.trace(A @ Hs[i]) for k, i in enumerate(use)])
    Er = -(s2 / 2) * (d - Jt @ (A @ (Jt.T @ d)))
    out["expectation"][u] = Er / sw

    Z = np.hstack([G[u], Hp[u]]) * sw[:, None]
    U, sv, _ = np.linalg.svd(Z, full_matrices=False)
    rank = int(np.sum(sv > sv[0] * 1e-7))
    Q = U[:, :rank]
    P = Q @ Q.T
    et = rt - P @ rt
    pdf = nu - np.trace(P)
    out["projected"][u] = et / sw
    out["studproj"][u] = et / np.sqrt(s2 * (1 - np.diag(P)))
    proj_var = float(et @ et / pdf)

    _, R = np.linalg.qr(Jt)
    T = np.linalg.inv(R)
    K = sum(w[i] * r[i] * (T.T @ Hs[i] @ T) for i in use)
    ev, evec = np.linalg.eigh(K)
    lam = float(ev[-1])
    assert abs(lam - 0.5) > 0.05, lam
    if lam > 0.5:
        l = Jt @ T @ evec[:, -1]
    else:
        l = rt.copy()
    l = l / np.linalg.norm(l)
    if l[np.argmax(np.abs(l))] < 0:
        l = -l
    out["lmax"][u] = l

    W = np.einsum("ni,njk->ijk", G[u] * w[u][:, None], np.array([Hs[i] for i in use]))
    S = (np.einsum("li,lj,lk,ijk->l", A, A, A, W) + np.einsum("li,lj,lk,jik->l", A, A, A, W)
         + np.einsum("li,lj,lk,kij->l", A, A, A, W))
    skew = -s2 * s2 * S / (s2 * np.diag(A)) ** 1.5

    xs = np.array(x)[u]
    scalars = {
        "sse": sse, "sigma2": s2, "mse": s2, "raw_variance": float(np.var(r[u], ddof=1)),
        "proj_variance": proj_var, "proj_df": float(pdf), "largest_eigenvalue": lam,
        "eigen_direction": 1.0 if lam > 0.5 else 0.0, "low": float(xs.min()), "high": float(xs.max()),
        "t975": t975, "tq": tq,
    }
    return out, scalars, A, skew, int(rank)


def fmt(v):
    return "nan" if math.isnan(v) else repr(float(v))


def write_fixture(name, model_name, groups, comment):
    model = MODELS[model_name]
    lines = [f"# {comment}", "# Written by diagnostics_oracle.py (numpy %s, scipy %s); do not edit." % (np.__version__, scipy.__version__),
             f"model {model_name}"]
    for gi, (start, x, y, w) in enumerate(groups):
        t = gauss_newton(model, start, x, y, w)
        for xi in x:
            check_derivatives(model, list(t), xi)
        out, sc, A, skew, rank = diagnostics(model, t, x, y, w)
        p = len(t)
        lines.append(f"group {gi + 1}")
        lines.append("theta " + " ".join(fmt(v) for v in t))
        lines.append("inverse " + " ".join(fmt(A[i, j]) for i in range(p) for j in range(i + 1)))
        for k, v in sc.items():
            lines.append(f"{k} {fmt(v)}")
        lines.append("skewness " + " ".join(fmt(v) for v in skew))
        lines.append("# x y w " + " ".join(COLUMNS))
        for i in range(len(x)):
            lines.append("row " + " ".join(fmt(v) for v in [x[i], y[i], w[i]] + [out[k][i] for k in COLUMNS]))
        print(name, "group", gi + 1, "theta", t, "eigen", sc["largest_eigenvalue"], "Z rank", rank)
    with open(os.path.join(HERE, "diagnostics_" + name + ".txt"), "w") as fh:
        fh.write("\n".join(lines) + "\n")


def main():
    nan = float("nan")
    # Exponential decay: made-up measurements of y = a exp(-b x) with noise.
    x1 = [0.5, 1.0, 1.5, 2.0, 3.0, 4.0, 5.0, 6.0, 8.0, 10.0]
    y1 = [7.91, 6.05, 4.93, 3.62, 2.33, 1.31, 0.93, 0.49, 0.21, 0.12]
    write_fixture("expdecay", "expdecay", [([10.0, 0.5], x1, y1, [1.0] * len(x1))],
                  "Exponential decay y = a exp(-b x), unweighted, 10 observations.")
    # Michaelis-Menten: the treated series of the puromycin reaction-velocity
    # data (Treloar 1974; Bates and Watts 1988, appendix A1.3).
    conc = [0.02, 0.02, 0.06, 0.06, 0.11, 0.11, 0.22, 0.22, 0.56, 0.56, 1.10, 1.10]
    rate = [76, 47, 97, 107, 123, 139, 159, 152, 191, 201, 207, 200]
    write_fixture("michaelis", "michaelis", [([200.0, 0.1], conc, [float(v) for v in rate], [1.0] * 12)],
                  "Michaelis-Menten rate = Vm conc / (K + conc), puromycin treated series.")
    # Logistic growth, weighted, with a zero weight and a missing y.
    x3 = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]
    y3 = [2.9, 5.2, 9.6, 16.3, 27.1, nan, 45.8, 53.5, 58.9, 60.1, 71.0, 63.2]
    w3 = [4.0, 2.0, 2.5, 1.0, 0.5, 1.0, 1.0, 0.8, 1.5, 0.0, 2.0, 1.0]
    write_fixture("weighted", "logistic", [([65.0, 3.0, 0.6], x3, y3, w3)],
                  "Logistic growth a / (1 + exp(b - c x)), weighted; weight 0 at x = 10, y missing at x = 6.")
    # Two BY groups of exponential decay, 6 and 11 observations; the first
    # zig-zags so much that its residual curvature has an eigenvalue above
    # 0.5 (LMAX then follows the eigenvector).
    xa = [0.0, 1.0, 2.0, 3.0, 4.0, 6.0]
    ya = [7.0, 0.1, 4.2, 0.3, 3.1, 1.6]
    xb = [0.2, 0.6, 1.0, 1.4, 2.0, 2.6, 3.2, 4.0, 5.0, 6.5, 8.0]
    yb = [18.9, 14.8, 12.9, 10.1, 7.2, 6.1, 4.2, 2.9, 2.1, 1.0, 0.6]
    write_fixture("bygroups", "expdecay",
                  [([5.0, 0.5], xa, ya, [1.0] * len(xa)), ([20.0, 0.5], xb, yb, [1.0] * len(xb))],
                  "Exponential decay in two BY groups of 6 (zig-zag) and 11 observations.")


if __name__ == "__main__":
    main()
