# Reference minima of the least-squares test problems used by
# optimizer_test.cpp, refined independently with scipy (trust-region
# least squares, tight tolerances) from the published solutions of
# More, Garbow and Hillstrom, "Testing unconstrained optimization software",
# ACM TOMS 7 (1981) 17-41. Run: /usr/bin/python3 mgh_reference.py
import numpy as np
from scipy.optimize import least_squares

def rosen(x): return [10*(x[1]-x[0]**2), 1-x[0]]
def powell(x): return [x[0]+10*x[1], 5**0.5*(x[2]-x[3]), (x[1]-2*x[2])**2, 10**0.5*(x[0]-x[3])**2]
def froth(x): return [-13+x[0]+((5-x[1])*x[1]-2)*x[1], -29+x[0]+((x[1]+1)*x[1]-14)*x[1]]
t10 = 0.1*np.arange(1, 11)
def box(x): return np.exp(-t10*x[0])-np.exp(-t10*x[1])-x[2]*(np.exp(-t10)-np.exp(-10*t10))
ym = np.array([34780,28610,23650,19630,16370,13720,11540,9744,8261,7030,6005,5147,4427,3820,3307,2872.])
tm = 45+5*np.arange(1, 17)
def meyer(x): return x[0]*np.exp(x[1]/(tm+x[2]))-ym
yb = np.array([.14,.18,.22,.25,.29,.32,.35,.39,.37,.58,.73,.96,1.34,2.10,4.39])
ub = np.arange(1, 16); vb = 16-ub; wb = np.minimum(ub, vb)
def bard(x): return yb-(x[0]+ub/(vb*x[1]+wb*x[2]))
yk = np.array([.1957,.1947,.1735,.1600,.0844,.0627,.0456,.0342,.0323,.0235,.0246])
uk = np.array([4,2,1,.5,.25,.167,.125,.1,.0833,.0714,.0625])
def kowalik(x): return yk-x[0]*(uk**2+uk*x[1])/(uk**2+uk*x[2]+x[3])

cases = [("Freudenstein-Roth (local)", froth, [11.41, -0.8968]),
         ("Meyer", meyer, [0.0056096, 6181.35, 345.224]),
         ("Bard", bard, [0.0824106, 1.13304, 2.34370]),
         ("Kowalik-Osborne", kowalik, [0.192807, 0.191282, 0.123057, 0.136062])]
for name, f, x0 in cases:
    r = least_squares(f, x0, xtol=1e-15, ftol=1e-15, gtol=1e-15, x_scale='jac', method='lm')
    print(f"{name}: x = {np.array2string(r.x, precision=17, separator=', ')} sse = {np.sum(np.square(f(r.x))):.17g}")
