"""Wald F tests of CONTRAST beside one heavy weight, in 60-digit arithmetic (mpmath, Debian python3-mpmath).

Run: python3 contrast_heavy_puromycin.py   (after Rscript make_heavy_puromycin.R; writes
contrast_heavy_puromycin.json)
R's Puromycin data (state "treated"), rate = vmax conc / (k + conc), weight 1 everywhere but observation 5, whose
weight runs from 1 to 1e15 (the cases of heavy_puromycin.json). Each case is fitted again by Gauss-Newton on the
normal equations from R's estimates (no care needed at 60 digits); V = s^2 (J'WJ)^-1. The contrasts:
  both:   k - 0.08, vmax - 215        two rows that no weight makes dependent (1 - rho^2 of vmax and k is 6.8e-13 at
                                      a weight of 1e13, 6.8e-15 at 1e15)
  double: k - 0.08, 2*k - 0.16        the second row twice the first: one row
F = c'(D V D')^-1 c / rank, and its upper tail on (rank, 10) degrees of freedom.
"""
import json, mpmath as mp
mp.mp.dps = 60
f = json.load(open('heavy_puromycin.json'))
conc = [mp.mpf(repr(c)) for c in [0.02, 0.02, 0.06, 0.06, 0.11, 0.11, 0.22, 0.22, 0.56, 0.56, 1.1, 1.1]]
rate = [mp.mpf(r) for r in [76, 47, 97, 107, 123, 139, 159, 152, 191, 201, 207, 200]]
n, heavy = 12, f['heavy_observation'] - 1


def upper_tail(F, d1, d2):
    return mp.betainc(mp.mpf(d2) / 2, mp.mpf(d1) / 2, 0, d2 / (d2 + d1 * F), regularized=True)


cases = []
for case in f['cases']:
    w = [mp.mpf(1)] * n
    w[heavy] = mp.mpf(repr(case['weight']))
    th = [mp.mpf(repr(x)) for x in case['estimate']]
    for it in range(40):
        J = mp.matrix(n, 2); r = mp.matrix(n, 1)
        for i in range(n):
            sw = mp.sqrt(w[i]); d = th[1] + conc[i]
            J[i, 0] = sw * conc[i] / d; J[i, 1] = -sw * th[0] * conc[i] / d**2; r[i] = sw * (rate[i] - th[0] * conc[i] / d)
        M = J.T * J
        step = mp.lu_solve(M, J.T * r)
        th = [th[0] + step[0], th[1] + step[1]]
    assert max(abs(step[0] / th[0]), abs(step[1] / th[1])) < mp.mpf('1e-50')
    s2 = sum(x**2 for x in r) / (n - 2)
    V = s2 * M**-1
    rho2 = V[0, 1]**2 / (V[0, 0] * V[1, 1])
    # both: c = (k - 0.08, vmax - 215), D = [[0, 1], [1, 0]].
    c = mp.matrix([th[1] - mp.mpf('0.08'), th[0] - 215])
    DVD = mp.matrix([[V[1, 1], V[1, 0]], [V[0, 1], V[0, 0]]])
    F_both = (c.T * DVD**-1 * c)[0] / 2
    F_double = (th[1] - mp.mpf('0.08'))**2 / V[1, 1]
    cases.append({'weight': case['weight'], 'one_minus_rho2': float(1 - rho2),
                  'both': {'num_df': 2, 'f_value': float(F_both), 'p_value': float(upper_tail(F_both, 2, 10))},
                  'double': {'num_df': 1, 'f_value': float(F_double), 'p_value': float(upper_tail(F_double, 1, 10))}})
out = {'source': 'python3 mpmath, 60 digits; script module/e2e/rnls/contrast_heavy_puromycin.py',
       'contrasts': {'both': 'k - 0.08, vmax - 215', 'double': 'k - 0.08, 2*k - 0.16'},
       'cases': cases}
with open('contrast_heavy_puromycin.json', 'w') as o:
    json.dump(out, o, indent=1)
    o.write('\n')
for c in cases:
    print('%-8g 1-rho2 %.2e  both F %.10e p %.6e  double F %.10e p %.6e' % (
        c['weight'], c['one_minus_rho2'], c['both']['f_value'], c['both']['p_value'], c['double']['f_value'],
        c['double']['p_value']))
