"""Independent check of heavy_puromycin.json in 60-digit arithmetic (mpmath, Debian python3-mpmath).

Run: python3 check_heavy_puromycin.py   (after Rscript make_heavy_puromycin.R)
Fits each case again by Gauss-Newton on the normal equations, which need no care at 60 digits, and prints the
relative difference of the estimates, standard errors, hat value of the heavy observation and Box's bias from R's
values (all about 1e-15 when the fixture was made).
"""
import json, mpmath as mp
mp.mp.dps = 60
f = json.load(open('heavy_puromycin.json'))
conc = [0.02,0.02,0.06,0.06,0.11,0.11,0.22,0.22,0.56,0.56,1.1,1.1]; rate=[76,47,97,107,123,139,159,152,191,201,207,200]
conc=[mp.mpf(repr(c)) for c in conc]; rate=[mp.mpf(r) for r in rate]
for case in f['cases']:
    w=[mp.mpf(1)]*12; w[4]=mp.mpf(repr(case['weight']))
    th=[mp.mpf(repr(x)) for x in case['estimate']]
    for it in range(30):
        J=mp.matrix(12,2); r=mp.matrix(12,1)
        for i in range(12):
            sw=mp.sqrt(w[i]); d=th[1]+conc[i]
            J[i,0]=sw*conc[i]/d; J[i,1]=-sw*th[0]*conc[i]/d**2; r[i]=sw*(rate[i]-th[0]*conc[i]/d)
        M=J.T*J; step=mp.lu_solve(M, J.T*r); th=[th[0]+step[0], th[1]+step[1]]
    C=M**-1
    sse=sum(x**2 for x in r); s2=sse/10
    se=[mp.sqrt(s2*C[0,0]), mp.sqrt(s2*C[1,1])]
    hat4=(J[4,:]*C*J[4,:].T)[0]
    # Box's bias: -(s2/2) A sum w tr(A H) g, A = C.
    acc = mp.matrix(2, 1)
    for i in range(12):
        d = th[1] + conc[i]
        g = mp.matrix([conc[i] / d, -th[0] * conc[i] / d**2])
        H = mp.matrix([[0, -conc[i] / d**2], [-conc[i] / d**2, 2 * th[0] * conc[i] / d**3]])
        CH = C * H
        acc += w[i] * (CH[0, 0] + CH[1, 1]) * g
    bias=-(s2/2)*C*acc
    rel=lambda a,b: float(abs(a/mp.mpf(repr(b))-1))
    print('%-8g'%case['weight'], 'est %.1e %.1e'%(rel(th[0],case['estimate'][0]),rel(th[1],case['estimate'][1])),
      'se %.1e %.1e'%(rel(se[0],case['std_error'][0]),rel(se[1],case['std_error'][1])), 'hat5 %.1e'%rel(hat4,case['hat'][4]),
      'bias %.1e %.1e'%(rel(bias[0],case['bias'][0]),rel(bias[1],case['bias'][1])))
