"""Bounds that bind on the polynomial of degree 7 (poly7.csv): each set's constrained least-squares optimum in 60-digit
arithmetic (mpmath, Debian python3-mpmath), for fits from several starts and methods.

Run: python3 make_poly7_binding.py   (writes poly7_binding.json)
A bound is a linear inequality a'b >= c in the eight coefficients. For every subset of a set's bounds taken as
equalities the least-squares problem is solved exactly (the normal equations bordered by the subset, which need no
care at 60 digits); the optimum is the one subset whose solution satisfies every bound and whose multipliers
(X'(Xb - y) = A'mu) are all positive: the problem is convex with X of full rank, so that point is the constrained
optimum and no other satisfies these conditions. The script checks that exactly one subset does. It also sweeps the
cross products of the free directions, the coefficients no active bound touches and, for b6 <= b7 held, b6 = b7 with
the column x^6 + x^7, pivot by pivot on the largest share of its diagonal left (the rule and the tolerance 1.11e-12
of the fit's sweep): every share stays above the tolerance, so the optimum is that of all free directions, not of a
model with a direction left out. "start_unbounded" are the estimates of the unbounded fit at that tolerance (b5 left
out, poly7.json "reduced"), a start outside every set's region.
"""
import csv, itertools, json, mpmath as mp

mp.mp.dps = 60
rows = list(csv.DictReader(open('poly7.csv')))
x = [mp.mpf(r['x']) for r in rows]
y = [mp.mpf(r['y']) for r in rows]
n, p = len(x), 8
X = [[xi**k for k in range(p)] for xi in x]
XtX = [[sum(X[i][a] * X[i][b] for i in range(n)) for b in range(p)] for a in range(p)]
Xty = [sum(X[i][a] * y[i] for i in range(n)) for a in range(p)]
tol = mp.mpf('1.110223024625157e-12')


def bound(text):
    """'b6 <= b7', 'b0 >= 4000000', 'b7 >= 0' as (a, c) with a'b >= c."""
    left, op, right = text.split()
    a = [mp.mpf(0)] * p
    i = int(left[1:])
    sign = 1 if op == '>=' else -1
    a[i] += sign
    if right.startswith('b'):
        a[int(right[1:])] -= sign
        return a, mp.mpf(0)
    return a, sign * mp.mpf(right)


def solve(active):
    """Least squares with the bounds `active` (a, c) held as equalities: b and the multipliers."""
    k = len(active)
    M = mp.zeros(p + k, p + k)
    rhs = mp.zeros(p + k, 1)
    for a in range(p):
        for b in range(p):
            M[a, b] = XtX[a][b]
        rhs[a] = Xty[a]
    for j, (g, c) in enumerate(active):
        for a in range(p):
            M[a, p + j] = -g[a]
            M[p + j, a] = g[a]
        rhs[p + j] = c
    sol = mp.lu_solve(M, rhs)
    return [sol[a] for a in range(p)], [sol[p + j] for j in range(k)]


def shares(cols):
    """The pivoted sweep's shares, pivot by pivot; the smallest taken."""
    q = len(cols)
    A = [[sum(u[i] * v[i] for i in range(n)) for v in cols] for u in cols]
    diag = [A[k][k] for k in range(q)]
    swept = [False] * q
    smallest = mp.mpf(1)
    for _ in range(q):
        share = {k: A[k][k] / diag[k] for k in range(q) if not swept[k]}
        best = max(share, key=lambda k: share[k])
        assert share[best] > tol, 'a free direction falls below the tolerance'
        smallest = min(smallest, share[best])
        d = A[best][best]
        for i in range(q):
            if i == best:
                continue
            f = A[i][best] / d
            for j in range(q):
                if j != best:
                    A[i][j] -= f * A[best][j]
        swept[best] = True
        for j in range(q):
            A[best][j] = A[j][best] = 0
    return smallest


def free_columns(active):
    """Columns of the free directions: untouched coefficients, and b6 + b7 when b6 = b7 is held."""
    touched = {a for g, _ in active for a in range(p) if g[a] != 0}
    cols = [[X[i][a] for i in range(n)] for a in range(p) if a not in touched]
    for g, c in active:
        support = [a for a in range(p) if g[a] != 0]
        if len(support) == 2:
            cols.append([sum(X[i][a] for a in support) for i in range(n)])
    return cols


def case(texts):
    bounds = [bound(t) for t in texts]
    found = []
    for k in range(len(bounds) + 1):
        for subset in itertools.combinations(range(len(bounds)), k):
            b, mu = solve([bounds[j] for j in subset])
            feasible = all(sum(g[a] * b[a] for a in range(p)) - c >= -mp.mpf(10)**-40 for g, c in bounds)
            if feasible and all(m > 0 for m in mu):
                found.append((subset, b))
    assert len(found) == 1, found
    subset, b = found[0]
    assert len(subset) > 0, 'the bounds do not bind'
    active = [bounds[j] for j in subset]
    sse = sum((y[i] - sum(X[i][a] * b[a] for a in range(p)))**2 for i in range(n))
    return {"bounds": texts, "active": list(subset), "estimate": [float(v) for v in b], "ss_error": float(sse),
            "df_error": n - p + len(subset), "smallest_share": float(shares(free_columns(active)))}


reduced = json.load(open('poly7.json'))['reduced']['estimate']
json.dump({"source": "mpmath at 60 digits, the normal equations bordered by the active bounds; script "
                     "module/e2e/rnls/make_poly7_binding.py",
           "start_unbounded": reduced,
           "cases": [case(["b6 <= b7"]), case(["b0 >= 4000000"]), case(["b7 >= 0"]),
                     case(["b0 >= 4000000", "b6 <= b7"])]}, open('poly7_binding.json', 'w'), indent=1)
