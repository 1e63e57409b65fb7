#!/usr/bin/env python3
"""Converts the certified nonlinear regression problems (public-domain NIST StRD
files) into a CSV data file and a JSON file of starting and certified values.

Usage: convert.py DIR_WITH_DAT_FILES OUT_DIR
The numbers are copied as text, never re-rounded."""
import json, re, sys, pathlib

# Model programs in kov's language, keyed by problem name.
MODELS = {
    "Misra1a": "model y = b1*(1-exp(-b2*x));",
    "Misra1b": "model y = b1 * (1-(1+b2*x/2)**(-2));",
    "Chwirut1": "model y = exp(-b1*x)/(b2+b3*x);",
    "Chwirut2": "model y = exp(-b1*x)/(b2+b3*x);",
    "DanWood": "model y = b1*x**b2;",
    "Gauss1": "model y = b1*exp(-b2*x) + b3*exp(-(x-b4)**2/b5**2) + b6*exp(-(x-b7)**2/b8**2);",
    "Gauss2": "model y = b1*exp(-b2*x) + b3*exp(-(x-b4)**2/b5**2) + b6*exp(-(x-b7)**2/b8**2);",
    "Hahn1": "model y = (b1+b2*x+b3*x**2+b4*x**3)/(1+b5*x+b6*x**2+b7*x**3);",
    "Kirby2": "model y = (b1 + b2*x + b3*x**2)/(1 + b4*x + b5*x**2);",
    "Lanczos3": "model y = b1*exp(-b2*x) + b3*exp(-b4*x) + b5*exp(-b6*x);",
    "MGH17": "model y = b1 + b2*exp(-x*b4) + b3*exp(-x*b5);",
    "Nelson": "logy = log(y);\n  model logy = b1 - b2*x1*exp(-b3*x2);",
}

def convert(path: pathlib.Path, out: pathlib.Path):
    lines = path.read_text().splitlines()
    name = path.stem
    params, start1, start2, cert, sd = [], [], [], [], []
    rss = dof = None
    data_at = None
    for i, line in enumerate(lines):
        m = re.match(r"^\s+(b\d+)\s+=\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s*$", line)
        if m and data_at is None:
            params.append(m.group(1)); start1.append(m.group(2)); start2.append(m.group(3))
            cert.append(m.group(4)); sd.append(m.group(5))
        if line.startswith("Residual Sum of Squares:"):
            rss = line.split()[-1]
        if line.startswith("Degrees of Freedom:"):
            dof = int(line.split()[-1])
        if re.match(r"^Data:\s+y\s", line):
            data_at = i
    header = lines[data_at].split()[1:]
    rows = [l.split() for l in lines[data_at + 1:] if l.strip()]
    assert all(len(r) == len(header) for r in rows), name
    with open(out / f"{name}.csv", "w") as f:
        f.write(",".join(header) + "\n")
        for r in rows:
            f.write(",".join(r) + "\n")
    meta = {
        "source": "NIST Statistical Reference Datasets, nonlinear regression, " + path.name,
        "name": name, "model": MODELS[name], "parameters": params,
        "start1": start1, "start2": start2, "certified": cert, "certified_sd": sd,
        "rss": rss, "dof": dof, "n": len(rows),
    }
    (out / f"{name}.json").write_text(json.dumps(meta, indent=1) + "\n")

if __name__ == "__main__":
    src, dst = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    dst.mkdir(parents=True, exist_ok=True)
    for p in sorted(src.glob("*.dat")):
        convert(p, dst)
