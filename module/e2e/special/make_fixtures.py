#!/usr/bin/python3
# Reference results for the fits with the program's own loss and with a bound
# between two parameters, computed with scipy / numpy independently of
# kovdorv. Run from this folder: /usr/bin/python3 make_fixtures.py
import json

import numpy as np
from scipy import optimize, stats


def write_csv(name, header, rows):
    with open(name, "w") as f:
        f.write(",".join(header) + "\n")
        for r in rows:
            f.write(",".join(repr(float(v)) for v in r) + "\n")


# --- Poisson regression with the deviance as the loss -----------------------
# mu = exp(a + b x). The program sets _WEIGHT_ = 1/mu (Fisher scoring) and
# _LOSS_ = mu * d_i so that the objective sum(w * loss) is the deviance.
rng = np.random.RandomState(20261214)
x = np.linspace(0.0, 2.0, 25)
y = rng.poisson(np.exp(0.3 + 0.8 * x))
y = np.maximum(y, 1)  # no zero counts: y log(y / mu) stays defined
write_csv("poisson.csv", ["x", "y"], zip(x, y))


def deviance(t):
    mu = np.exp(t[0] + t[1] * x)
    return 2.0 * np.sum(y * np.log(y / mu) - (y - mu))


def score(t):
    mu = np.exp(t[0] + t[1] * x)
    return np.array([np.sum(y - mu), np.sum((y - mu) * x)])


sol = optimize.root(score, [0.0, 0.0], tol=1e-14)
t = sol.x
mu = np.exp(t[0] + t[1] * x)
J = np.column_stack([mu, mu * x])  # derivatives of the prediction
W = 1.0 / mu
H = J.T @ (W[:, None] * J)  # Fisher information
pearson = np.sum(W * (y - mu) ** 2)  # sum of w r^2
n, p = len(x), 2
s2 = pearson / (n - p)
cov = s2 * np.linalg.inv(H)
json.dump({"source": "scipy.optimize.root on the Poisson score equations; covariance = "
                     "(Pearson chi-square / (n - p)) * inverse Fisher information",
           "estimates": list(t), "deviance": deviance(t), "sse": pearson,
           "stderr": list(np.sqrt(np.diag(cov))), "n": n},
          open("poisson.json", "w"), indent=1)

# --- A bound between two parameters, active at the solution ------------------
# y = a + b exp(-c x) with BOUNDS a >= b; the data want b > a, so b = a at the
# solution. Reference: the fit of the reduced model y = a (1 + exp(-c x)),
# then the covariance of the constrained estimates Z (Z'HZ)^-1 Z' s2 with Z
# an orthonormal basis of the constraint's null space, and the multiplier of
# the constraint from the gradient at the solution.
rng = np.random.RandomState(7)
x2 = np.linspace(0.0, 6.0, 20)
y2 = 1.5 + 1.8 * np.exp(-0.5 * x2) + 0.05 * rng.standard_normal(len(x2))
write_csv("bound2.csv", ["x", "y"], zip(x2, y2))


def reduced(u):
    return u[0] * (1 + np.exp(-u[1] * x2)) - y2


fit = optimize.least_squares(reduced, [1.0, 0.3], xtol=1e-15, ftol=1e-15, gtol=1e-15)
a, c = fit.x
theta = np.array([a, a, c])  # a, b, c
f = theta[0] + theta[1] * np.exp(-theta[2] * x2)
r = y2 - f
J2 = np.column_stack([np.ones_like(x2), np.exp(-theta[2] * x2), -theta[1] * x2 * np.exp(-theta[2] * x2)])
H2 = J2.T @ J2
g = np.array([1.0, -1.0, 0.0])  # gradient of the constraint a - b >= 0
Z = np.linalg.svd(g[None, :])[2][1:].T  # orthonormal null-space basis (3 x 2)
n2, p2, active = len(x2), 3, 1
sse = float(r @ r)
df = n2 - p2 + active
s2b = sse / df
inv = Z @ np.linalg.inv(Z.T @ H2 @ Z) @ Z.T
half_gradient = -J2.T @ r  # the optimiser's gradient row
lam = float(g @ half_gradient / (g @ g))
lam_var = 1.0 / float(g @ np.linalg.inv(H2) @ g)
lam_se = np.sqrt(s2b * lam_var)
tq = lam / lam_se
q = np.sqrt(df * stats.beta.ppf(0.95, 0.5, 0.5 * (df - 1)))
pval = 1 - stats.beta.cdf(min(1.0, tq * tq / df), 0.5, 0.5 * (df - 1))
json.dump({"source": "scipy.optimize.least_squares on the reduced model b = a; numpy for the "
                     "constrained covariance Z (Z'HZ)^-1 Z' s2, s2 = SSE / (n - p + 1), and the multiplier "
                     "g'(-J'r) / g'g with variance s2 / (g' H^-1 g); scipy.stats.beta for its 95% limits "
                     "and p-value",
           "estimates": list(theta), "sse": sse, "df_error": df,
           "covariance": [list(row) for row in s2b * inv],
           "stderr": list(np.sqrt(np.diag(s2b * inv))),
           "multiplier": lam, "multiplier_se": lam_se, "multiplier_lower": lam - q * lam_se,
           "multiplier_upper": lam + q * lam_se, "multiplier_p": pval},
          open("bound2.json", "w"), indent=1)
