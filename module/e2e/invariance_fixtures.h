// The fixture models of the invariance harness (invariance_test.cpp): their
// data, their programs written with the places a transformation rewrites, and
// the other ways each can be written.
//
// A program computes the prediction in the variable f; the harness adds the
// MODEL statement (and the weight). In its text {x} stands for the regressor
// and {p:NAME} for the parameter NAME, so that a transformation can write
// them as ((x - d)/c) and (s*NAME). A variant (the same model written another
// way) is a whole program, MODEL statement included, run untransformed.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace kovdorv::e2e::invariance {

struct Param {
  std::string name;
  double start;
};

struct Bound {
  std::string param, op;
  double value;
};

struct Variant {
  std::string name;
  std::string program;  // with its MODEL statement, no {} places
};

struct Fixture {
  std::string name;
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;  // cells as written to d.csv
  std::string y, x;                            // response and regressor columns
  std::string weight;                          // weight column, "" when unweighted
  std::string by;                              // BY variable, "" for one group
  std::vector<Param> params;
  std::string program;  // computes f
  std::vector<Bound> bounds;
  std::vector<std::string> estimates, contrasts;  // statement bodies with {p:...}
  std::vector<std::string> profiled;
  std::string dgp;             // the bootstrap's resampling: residual or wild
  std::string options;         // more procedure options
  bool order_matters = false;  // RETAIN: the observations' order is part of the model
  std::vector<Variant> variants;
};

inline std::string num(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

// Measured-looking numbers: `digits` significant digits.
inline std::string measured(double v, int digits) {
  char text[40];
  std::snprintf(text, sizeof text, "%.*g", digits, v);
  return text;
}

// The normal deviates of the synthetic fixtures' noise: a fixed stream, so
// that the fixtures are the same on every machine (std::normal_distribution
// is not).
class Noise {
 public:
  explicit Noise(uint64_t seed) : gen_(seed) {}
  double operator()() {
    const double u1 = (static_cast<double>(gen_() >> 11) + 0.5) * 0x1p-53;
    const double u2 = (static_cast<double>(gen_() >> 11) + 0.5) * 0x1p-53;
    return std::sqrt(-2 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  }

 private:
  std::mt19937_64 gen_;
};

inline std::vector<Fixture> fixtures() {
  std::vector<Fixture> all;
  // R's Puromycin data, the treated group.
  const double conc[] = {0.02, 0.02, 0.06, 0.06, 0.11, 0.11, 0.22, 0.22, 0.56, 0.56, 1.1, 1.1};
  const double rate[] = {76, 47, 97, 107, 123, 139, 159, 152, 191, 201, 207, 200};
  const double weights[] = {0.5, 2, 1, 1.5, 3, 1, 0.25, 2, 1, 4, 1, 0.75};
  const std::string mm = "f = {p:vmax}*{x}/({p:k} + {x});\n";
  {
    Fixture f;
    f.name = "puromycin";
    f.columns = {"conc", "rate"};
    for (int i = 0; i < 12; ++i) f.rows.push_back({num(conc[i]), num(rate[i])});
    f.y = "rate";
    f.x = "conc";
    f.params = {{"vmax", 200}, {"k", 0.1}};
    f.program = mm;
    f.estimates = {"'rate at 0.1' {p:vmax}*0.1/({p:k} + 0.1)"};
    f.contrasts = {"'both' {p:k} - 0.06, {p:vmax} - 210"};
    f.profiled = {"vmax", "k"};
    f.dgp = "residual";
    const std::string model = "model rate = f;\n";
    f.variants = {
        {"derivatives given",
         "f = vmax*conc/(k + conc);\n" + model + "der.vmax = conc/(k + conc);\nder.k = -vmax*conc/(k + conc)**2;\n"},
        {"a constant not folded", "f = (2*vmax)*conc/(2*k + 2*conc);\n" + model},
        {"an array with a literal subscript", "array p{2} vmax k;\nf = p{1}*conc/(p{2} + conc);\n" + model},
        {"an array with a loop subscript",
         "array p{2} vmax k;\nden = conc;\ndo i = 2 to 2;\n  den = den + p{i};\nend;\nf = p{1}*conc/den;\n" + model},
        {"a parameter chosen by IF/ELSE",
         "if conc > -1 then kk = k;\nelse kk = vmax;\nf = vmax*conc/(kk + conc);\n" + model},
        {"the weight 1 written", "f = vmax*conc/(k + conc);\n" + model + "_weight_ = 1;\n"},
    };
    all.push_back(f);
  }
  {
    Fixture f;
    f.name = "puromycin weighted";
    f.columns = {"conc", "rate", "w"};
    for (int i = 0; i < 12; ++i) f.rows.push_back({num(conc[i]), num(rate[i]), num(weights[i])});
    f.y = "rate";
    f.x = "conc";
    f.weight = "w";
    f.params = {{"vmax", 200}, {"k", 0.1}};
    f.program = mm;
    f.estimates = {"'rate at 0.1' {p:vmax}*0.1/({p:k} + 0.1)"};
    f.contrasts = {"'k' {p:k} - 0.06"};
    f.profiled = {"vmax", "k"};
    f.dgp = "wild";
    all.push_back(f);
  }
  {
    // The unconstrained k is 0.064: the bound holds it.
    Fixture f = all[0];
    f.name = "puromycin with an active bound";
    f.bounds = {{"k", ">=", 0.075}};
    f.dgp = "wild";
    f.variants.clear();
    f.contrasts = {"'vmax' {p:vmax} - 210"};
    all.push_back(f);
  }
  {
    // Two biexponential decays, one per BY group.
    Fixture f;
    f.name = "biexponential by group";
    f.columns = {"g", "t", "y"};
    Noise noise(20261218);
    const double a1[] = {3, 2.5}, k1[] = {1.3, 1.6}, a2[] = {1, 1.4}, k2[] = {0.2, 0.3};
    for (int g = 0; g < 2; ++g)
      for (int i = 0; i < 16; ++i) {
        const double t = 0.25 + 0.4 * i;
        const double y = a1[g] * std::exp(-k1[g] * t) + a2[g] * std::exp(-k2[g] * t) + 0.01 * noise();
        f.rows.push_back({num(g + 1), num(t), measured(y, 5)});
      }
    f.y = "y";
    f.x = "t";
    f.by = "g";
    f.params = {{"a1", 2.8}, {"k1", 1.2}, {"a2", 1.2}, {"k2", 0.25}};
    f.program = "f = {p:a1}*exp(-{p:k1}*{x}) + {p:a2}*exp(-{p:k2}*{x});\n";
    f.estimates = {"'at 0' {p:a1} + {p:a2}"};
    f.contrasts = {"'rates' {p:k1} - {p:k2} - 1"};
    f.profiled = {"k1", "k2"};
    f.dgp = "residual";
    f.options = "method=marquardt";
    f.variants = {
        {"a sum built in a DO loop",
         "array a{2} a1 a2;\narray k{2} k1 k2;\nf = 0;\ndo j = 1 to 2;\n  f = f + a{j}*exp(-k{j}*t);\nend;\n"
         "model y = f;\n"},
        {"derivatives given",
         "e1 = exp(-k1*t);\ne2 = exp(-k2*t);\nmodel y = a1*e1 + a2*e2;\nder.a1 = e1;\nder.a2 = e2;\n"
         "der.k1 = -a1*t*e1;\nder.k2 = -a2*t*e2;\n"},
    };
    all.push_back(f);
  }
  {
    // A dose accumulated across the observations (RETAIN), with a shift
    // past a dose of 5 (IF/ELSE).
    Fixture f;
    f.name = "retained total with IF/ELSE";
    f.columns = {"dose", "y"};
    Noise noise(64);
    double total = 0;
    for (int i = 0; i < 20; ++i) {
      const double dose = 1 + (i * 7) % 9;
      total = total * 0.7 + 2 * dose;
      const double y = total + (dose > 5.5 ? 1.5 : 0) + 0.2 * noise();
      f.rows.push_back({num(dose), measured(y, 6)});
    }
    f.y = "y";
    f.x = "dose";
    f.params = {{"r", 0.5}, {"a", 1}, {"b", 1}};
    f.program =
        "retain total 0;\ntotal = total*{p:r} + {p:a}*{x};\nif {x} > 5.5 then f = total + {p:b};\nelse f = total;\n";
    f.estimates = {"'steady state at dose 1' {p:a}/(1 - {p:r})"};
    f.contrasts = {"'shift' {p:b} - 1"};
    f.profiled = {"r"};
    f.dgp = "wild";
    f.order_matters = true;
    all.push_back(f);
  }
  {
    // NIST Lanczos3 from its second start.
    Fixture f;
    f.name = "Lanczos3";
    f.columns = {"x", "y"};
    const char* y[] = {"2.5134", "2.0443", "1.6684", "1.3664", "1.1232", "0.9269", "0.7679", "0.6389",
                       "0.5338", "0.4479", "0.3776", "0.3197", "0.2720", "0.2325", "0.1997", "0.1723",
                       "0.1493", "0.1301", "0.1138", "0.1000", "0.0883", "0.0783", "0.0698", "0.0624"};
    for (int i = 0; i < 24; ++i) f.rows.push_back({num(0.05 * i), y[i]});
    f.y = "y";
    f.x = "x";
    f.params = {{"b1", 0.5}, {"b2", 0.7}, {"b3", 3.6}, {"b4", 4.2}, {"b5", 4}, {"b6", 6.3}};
    f.program = "f = {p:b1}*exp(-{p:b2}*{x}) + {p:b3}*exp(-{p:b4}*{x}) + {p:b5}*exp(-{p:b6}*{x});\n";
    f.estimates = {"'at 0' {p:b1} + {p:b3} + {p:b5}"};
    f.contrasts = {"'b2' {p:b2} - 1"};
    f.profiled = {"b2"};
    f.dgp = "residual";
    f.options = "method=marquardt";
    all.push_back(f);
  }
  {
    // NIST Misra1a from its first start.
    Fixture f;
    f.name = "Misra1a";
    f.columns = {"x", "y"};
    const char* x[] = {"77.6",  "114.9", "141.1", "190.8", "239.9", "289.0", "332.8",
                       "378.4", "434.8", "477.3", "536.8", "593.1", "689.1", "760.0"};
    const char* y[] = {"10.07", "14.73", "17.94", "23.93", "29.61", "35.18", "40.02",
                       "44.82", "50.76", "55.05", "61.01", "66.40", "75.47", "81.78"};
    for (int i = 0; i < 14; ++i) f.rows.push_back({x[i], y[i]});
    f.y = "y";
    f.x = "x";
    f.params = {{"b1", 500}, {"b2", 1e-4}};
    f.program = "f = {p:b1}*(1 - exp(-{p:b2}*{x}));\n";
    f.estimates = {"'slope at 0' {p:b1}*{p:b2}"};
    f.contrasts = {"'b1' {p:b1} - 240"};
    f.profiled = {"b1", "b2"};
    f.dgp = "wild";
    f.options = "method=marquardt";
    all.push_back(f);
  }
  {
    // A quadratic on x far from 0: its columns 1, x, x^2 nearly dependent
    // (the cross-product matrix's condition number about 1e11).
    Fixture f;
    f.name = "quadratic near rank deficiency";
    f.columns = {"x", "y"};
    Noise noise(11);
    for (int i = 0; i < 20; ++i) {
      const double x = 10 + 0.1 * i;
      const double y = 3 - 0.5 * (x - 11) + 0.8 * (x - 11) * (x - 11) + 0.05 * noise();
      f.rows.push_back({num(x), measured(y, 6)});
    }
    f.y = "y";
    f.x = "x";
    f.params = {{"c0", 1}, {"c1", 0}, {"c2", 0}};
    f.program = "f = {p:c0} + {p:c1}*{x} + {p:c2}*{x}**2;\n";
    f.estimates = {"'at 11' {p:c0} + 11*{p:c1} + 121*{p:c2}"};
    f.contrasts = {"'curvature' {p:c2} - 0.8"};
    f.profiled = {"c2"};
    f.dgp = "residual";
    all.push_back(f);
  }
  {
    // One parameter per group of observations: the group is a data value.
    Fixture f;
    f.name = "a parameter per group";
    f.columns = {"grp", "gc", "x", "y"};
    Noise noise(5);
    const double h[] = {4, 7};
    for (int i = 0; i < 18; ++i) {
      const int g = i % 3 == 0 ? 2 : 1;
      const double x = 0.3 * (i + 1);
      const double y = h[g - 1] * std::exp(-0.4 * x) + 0.05 * noise();
      f.rows.push_back({num(g), g == 1 ? "A" : "B", num(x), measured(y, 6)});
    }
    f.y = "y";
    f.x = "x";
    f.params = {{"h1", 3}, {"h2", 6}, {"k", 0.3}};
    f.program = "if grp = 1 then h = {p:h1};\nelse h = {p:h2};\nf = h*exp(-{p:k}*{x});\n";
    f.estimates = {"'ratio' {p:h2}/{p:h1}"};
    f.contrasts = {"'heights' {p:h2} - {p:h1} - 3"};
    f.profiled = {"k"};
    f.dgp = "wild";
    const std::string tail = "model y = h*exp(-k*x);\n";
    f.variants = {
        {"an array with a data subscript", "array hs{2} h1 h2;\nh = hs{grp};\n" + tail},
        {"an array with a data subscript in the model", "array hs{2} h1-h2;\nmodel y = hs{grp}*exp(-k*x);\n"},
        {"a character value compared", "if gc = 'A' then h = h1;\nelse h = h2;\n" + tail},
        {"a character variable of its own length",
         "length lab $ 4;\nlab = gc;\nif lab = 'B' then h = h2;\nelse h = h1;\n" + tail},
        {"SELECT", "select (grp);\n  when (1) h = h1;\n  otherwise h = h2;\nend;\n" + tail},
        {"a sum of per-group terms in a DO loop",
         "array hs{2} h1 h2;\nh = 0;\ndo j = 1 to 2;\n  h = h + (grp = j)*hs{j};\nend;\n" + tail},
    };
    all.push_back(f);
  }
  return all;
}

}  // namespace kovdorv::e2e::invariance
