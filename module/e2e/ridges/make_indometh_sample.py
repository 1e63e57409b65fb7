"""Bootstrap sample 598 of Indometh subject 1 (indometh1.csv) as the procedure draws it under GAUSS, CONVERGE=1e-8,
BOOTSTRAP SEED=11 (writes indometh1_sample598.csv; R's nls fits it in make_indometh_sample.R).

Residual resampling with the default scaling: y_i = f_i + r_j sqrt(n / (n - p)), f and r = y - f at the fit's
estimates (below, as the procedure's OUTEST= gives them), j = floor(U n), the sample taking uniforms
597 n .. 598 n - 1 of the default generator seeded 11: the 32-bit Mersenne Twister seeded by the 1998 rule
(mt[0] = seed, mt[i] = 69069 mt[i - 1]), each uniform its next word times 2^-32.

Run: python3 make_indometh_sample.py
"""
import csv, math, random

estimates = [2.0292780156701955, 0.5793897667560274, 0.19154795877313216, -1.7877833130202732]
sample, seed = 598, 11
rows = list(csv.DictReader(open('indometh1.csv')))
t = [float(r['time']) for r in rows]
y = [float(r['conc']) for r in rows]
n, p = len(rows), 4


def model(b, x):
    return b[0] * math.exp(-math.exp(b[1]) * x) + b[2] * math.exp(-math.exp(b[3]) * x)


mt = [seed]
for i in range(1, 624):
    mt.append((69069 * mt[-1]) & 0xffffffff)
g = random.Random()
g.setstate((3, tuple(mt + [624]), None))
u = [g.getrandbits(32) * 2.0**-32 for _ in range(n * sample)][n * (sample - 1):]
f = [model(estimates, x) for x in t]
r = [y[i] - f[i] for i in range(n)]
with open('indometh1_sample598.csv', 'w') as out:
    out.write('time,conc\n')
    for i in range(n):
        out.write('%r,%r\n' % (t[i], f[i] + r[min(int(u[i] * n), n - 1)] * math.sqrt(n / (n - p))))
