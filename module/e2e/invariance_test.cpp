// The invariance harness: whole steps of the fixture models
// (invariance_fixtures.h) with PROFILE and the jackknife, BOOTSTRAP, ESTIMATE,
// CONTRAST, BOUNDS, OUTPUT= with every statistic and the derivatives, OUTEST=
// and the curvature measures, run once as written and again under seeded
// random transformations that the theory says leave the results unchanged or
// change them by a known rule. Every number of the listing's tables, fact
// lists and matrices (the step's JSON document) and of the four output data
// sets is compared with its rule:
//
//   response   y -> a*y + b, the model written a*f + b: the estimates and
//              everything in their units unchanged; predicted values and
//              limits a*v + b; residuals and standard errors of predictions
//              times a; sums of squares times a^2 (the uncorrected total as
//              its formula says: sum w (a y + b)^2).
//   regressor  x -> c*x + d, the model written in (x - d)/c: all unchanged.
//   weights    every weight times w: all unchanged but the weighted sums
//              (sums of squares, mean squares, the weight), times w.
//   parameter  theta = s*phi for some parameters (starts, bounds, ESTIMATE
//              and CONTRAST rewritten): phi's estimate, standard error,
//              limits, bias and refits divided by s, its covariances by
//              s_i*s_j, the model's derivatives times s; all else unchanged.
//   order      the observations permuted within the BY groups: all unchanged,
//              rows of observations in their new order, the bootstrap's
//              draws (and so its results) excepted.
//   rewrite    the same model written another way: all unchanged.
//
// Tolerance. Each step stops where R = |P r|/|r| is below CONVERGE=c, so its
// estimates lie within c*sqrt(n - p) standard errors of the minimum; two
// steps within 2*c*sqrt(n - p) of each other. The transformation rounds the
// data once more: y' = a*y + b and a*f + b carry rounding of eps*(|a y| + |b|)
// per observation, x' = c*x + d carries eps*(|c x| + |d|), which moves the
// fitted values by the curve's slope times that; the harness computes the
// round trip of every value and takes the weighted norm of the move over s
// (how far it can shift the estimates, in standard errors). With the
// arithmetic of the fit itself (eps*|y| per observation, same measure) this
// gives T, in standard errors. A number is then compared as
//   |got - want| <= K*T * unit,   K = 1000,
// where unit is the standard error of its parameter (estimates, limits,
// refits), and for everything else the larger of |want| and a thousandth of
// the largest magnitude of its column (p-values and other numbers far below
// their column's scale keep a relative test). K covers the passage from the
// estimates to the statistics made from them (standard errors, curvatures,
// leverages, t and F quantiles); T is at least 1e-13.
//
// A failure names the fixture, the transformation with its seed, and the
// command that runs that case alone:
//   KOV_INVARIANCE_CASE='<kind>/<fixture>/<seed>' test_e2e_invariance
// KOV_INVARIANCE_TRANSFORMS=N runs N transformations in all (spread over the
// kinds and fixtures) instead of the test command's 190; KOV_INVARIANCE_DUMP=1
// lists the objects of each base step (to write the rule of a new table);
// KOV_INVARIANCE_STRICT=1 fails the known failing classes too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "invariance_fixtures.h"
#include "platform/runtime/step_test_support.h"

namespace kovdorv::e2e::invariance {
namespace {

using nlohmann::json;

constexpr double kConverge = 1e-8;
constexpr double kAmplify = 1000;
constexpr double kEps = std::numeric_limits<double>::epsilon();

enum class Kind { response, regressor, weights, parameter, order, rewrite };
const char* kind_name(Kind k) {
  switch (k) {
    case Kind::response: return "response";
    case Kind::regressor: return "regressor";
    case Kind::weights: return "weights";
    case Kind::parameter: return "parameter";
    case Kind::order: return "order";
    case Kind::rewrite: return "rewrite";
  }
  return "?";
}

struct Transform {
  Kind kind = Kind::rewrite;
  uint64_t seed = 0;
  double a = 1, b = 0;                  // y -> a*y + b
  double c = 1, d = 0;                  // x -> c*x + d
  double w = 1;                         // weights times w
  std::map<std::string, double> scale;  // theta = s*phi
  std::vector<std::size_t> perm;        // new row i holds row perm[i]
  int variant = -1;                     // the rewrite, or -1
  bool identity() const { return kind == Kind::rewrite && variant < 0; }
};

std::string describe(const Fixture& f, const Transform& t) {
  std::ostringstream o;
  o << kind_name(t.kind) << " of '" << f.name << "', seed " << t.seed << ": ";
  switch (t.kind) {
    case Kind::response: o << "y -> " << num(t.a) << "*y + " << num(t.b); break;
    case Kind::regressor: o << "x -> " << num(t.c) << "*x + " << num(t.d); break;
    case Kind::weights: o << "weights times " << num(t.w); break;
    case Kind::parameter:
      for (const auto& [p, s] : t.scale) o << p << " = " << num(s) << "*phi ";
      break;
    case Kind::order:
      o << "rows";
      for (std::size_t i : t.perm) o << " " << i + 1;
      break;
    case Kind::rewrite: o << (t.variant < 0 ? "as written" : f.variants[t.variant].name); break;
  }
  o << "\n  run it alone: KOV_INVARIANCE_CASE='" << kind_name(t.kind) << "/" << f.name << "/" << t.seed
    << "' test_e2e_invariance";
  return o.str();
}

double spread(const Fixture& f, const std::string& column) {
  const std::size_t k = std::find(f.columns.begin(), f.columns.end(), column) - f.columns.begin();
  double lo = INFINITY, hi = -INFINITY;
  for (const auto& row : f.rows) lo = std::min(lo, std::stod(row[k])), hi = std::max(hi, std::stod(row[k]));
  return hi - lo;
}

double log_uniform(std::mt19937_64& gen, double lo_exp, double hi_exp) {
  return std::pow(10.0, std::uniform_real_distribution<double>(lo_exp, hi_exp)(gen));
}

// The transformation of `kind` that `seed` draws for fixture f.
Transform draw(const Fixture& f, Kind kind, uint64_t seed) {
  Transform t;
  t.kind = kind;
  t.seed = seed;
  std::mt19937_64 gen(seed);
  const auto coin = [&gen](int n) { return static_cast<int>(gen() % n); };
  switch (kind) {
    case Kind::response:
      t.a = log_uniform(gen, -12, 12);
      // b from 1e-3 to 1e6 times the spread of the scaled data (a third of the draws 0)
      if (coin(3) != 0) t.b = (coin(2) ? 1 : -1) * t.a * spread(f, f.y) * log_uniform(gen, -3, 6);
      break;
    case Kind::regressor:
      t.c = (coin(4) ? 1 : -1) * log_uniform(gen, -9, 9);
      if (coin(3) != 0) t.d = (coin(2) ? 1 : -1) * std::fabs(t.c) * spread(f, f.x) * log_uniform(gen, -3, 6);
      break;
    case Kind::weights: t.w = log_uniform(gen, -16, 16); break;
    case Kind::parameter: {
      const std::size_t pick = gen() % f.params.size();
      for (std::size_t k = 0; k < f.params.size(); ++k)
        if (k == pick || coin(2)) t.scale[f.params[k].name] = log_uniform(gen, -9, 9);
      break;
    }
    case Kind::order: {
      t.perm.resize(f.rows.size());
      for (std::size_t i = 0; i < t.perm.size(); ++i) t.perm[i] = i;
      const std::size_t by =
          f.by.empty() ? f.columns.size() : std::find(f.columns.begin(), f.columns.end(), f.by) - f.columns.begin();
      for (std::size_t lo = 0; lo < t.perm.size();) {
        std::size_t hi = lo + 1;
        while (hi < t.perm.size() && (by == f.columns.size() || f.rows[hi][by] == f.rows[lo][by])) ++hi;
        for (std::size_t i = hi - 1; i > lo; --i) std::swap(t.perm[i], t.perm[lo + gen() % (i - lo + 1)]);
        lo = hi;
      }
      break;
    }
    case Kind::rewrite: t.variant = static_cast<int>(seed % f.variants.size()); break;
  }
  return t;
}

// The step of fixture f under t, and the data set it reads.
struct Step {
  std::string data, program;
};

std::string replace_places(const std::string& text, const Fixture& f, const Transform& t) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '{' || (text.compare(i, 3, "{x}") != 0 && text.compare(i, 3, "{p:") != 0)) {
      out += text[i++];
      continue;
    }
    if (text.compare(i, 3, "{x}") == 0) {
      out += t.c == 1 && t.d == 0 ? f.x : "((" + f.x + " - " + num(t.d) + ")/" + num(t.c) + ")";
      i += 3;
      continue;
    }
    const std::size_t end = text.find('}', i);
    const std::string name = text.substr(i + 3, end - i - 3);
    const auto s = t.scale.find(name);
    out += s == t.scale.end() ? name : "(" + num(s->second) + "*" + name + ")";
    i = end + 1;
  }
  return out;
}

Step make_step(const Fixture& f, const Transform& t) {
  Step s;
  for (std::size_t k = 0; k < f.columns.size(); ++k) s.data += (k ? "," : "") + f.columns[k];
  s.data += "\n";
  for (std::size_t i = 0; i < f.rows.size(); ++i) {
    const std::size_t from = t.perm.empty() ? i : t.perm[i];
    for (std::size_t k = 0; k < f.columns.size(); ++k) {
      std::string cell = f.rows[from][k];
      if (f.columns[k] == f.y && (t.a != 1 || t.b != 0)) cell = num(t.a * std::stod(cell) + t.b);
      if (f.columns[k] == f.x && (t.c != 1 || t.d != 0)) cell = num(t.c * std::stod(cell) + t.d);
      if (f.columns[k] == f.weight && t.w != 1) cell = num(t.w * std::stod(cell));
      s.data += (k ? "," : "") + cell;
    }
    s.data += "\n";
  }
  std::string& p = s.program;
  p = "proc dorv data=d outest=e converge=" + num(kConverge) + " dorvmeasures bias hougaard " + f.options + ";\n";
  p += "  parms";
  for (const auto& q : f.params) {
    const auto sc = t.scale.find(q.name);
    p += " " + q.name + "=" + num(sc == t.scale.end() ? q.start : q.start / sc->second);
  }
  p += ";\n";
  for (const auto& b : f.bounds) {
    const auto sc = t.scale.find(b.param);
    p += "  bounds " + b.param + " " + b.op + " " + num(sc == t.scale.end() ? b.value : b.value / sc->second) + ";\n";
  }
  if (t.variant >= 0) {
    p += f.variants[t.variant].program;
  } else {
    p += replace_places(f.program, f, t);
    p += "  model " + f.y + " = " + (t.a == 1 && t.b == 0 ? "f" : num(t.a) + "*f + " + num(t.b)) + ";\n";
  }
  if (!f.weight.empty()) p += "  _weight_ = " + f.weight + ";\n";  // the column carries the factor
  else if (t.w != 1) p += "  _weight_ = " + num(t.w) + ";\n";
  if (!f.by.empty()) p += "  by " + f.by + ";\n";
  for (const auto& e : f.estimates) p += "  estimate " + replace_places(e, f, t) + ";\n";
  for (const auto& c : f.contrasts) p += "  contrast " + replace_places(c, f, t) + ";\n";
  p += "  profile";
  for (const auto& q : f.profiled) p += " " + q;
  p += " / range=-2 to 2 by 2 all profdata=pr;\n";
  p += "  bootstrap / dgp=" + f.dgp + " nsamples=25 seed=17 bootdata=b bootci(all) bootcorr bootcov;\n";
  p += "  output out=o p=p_ stdp=stdp_ l95m=l95m_ u95m=u95m_ l95=l95_ u95=u95_ r=r_ stdr=stdr_ student=st_ "
       "lclm=lclm_ uclm=uclm_ lcl=lcl_ ucl=ucl_ h=h_ sse=sse_ weight=wt_ stdi=stdi_ resexpec=re_ projres=pres_ "
       "projstudent=ps_ j=j_ lmax=lm_ parms=";
  for (const auto& q : f.params) p += " " + q.name;
  p += " / der;\nrun;\n";
  return s;
}

// ---------------------------------------------------------------------------
// What a step shows: its objects (tables, fact lists, matrices, data sets),
// each a name, column names and rows of cells.

struct Cell {
  bool numeric = false, missing = false;
  double v = 0;
  std::string text;
};

struct Object {
  std::string name, by;
  std::vector<std::string> columns;
  std::vector<std::vector<Cell>> rows;
};

Cell cell_of(const json& j) {
  Cell c;
  if (j.is_number()) {
    c.numeric = true;
    c.v = j.get<double>();
  } else if (j.is_null()) {
    c.numeric = c.missing = true;
  } else if (j.is_string()) {
    c.text = j.get<std::string>();
  }
  return c;
}

std::vector<Object> objects_of_json(const std::string& text) {
  std::vector<Object> out;
  for (const auto& step : json::parse(text))
    for (const auto& item : step.at("items")) {
      const std::string kind = item.value("kind", "");
      Object o;
      o.name = item.value("name", "");
      o.by = item.value("by", "");
      if (kind == "table") {
        for (const auto& c : item.at("columns")) o.columns.push_back(c.at("name"));
        for (const auto& row : item.at("rows")) {
          std::vector<Cell> cells;
          for (const auto& v : row) cells.push_back(cell_of(v));
          o.rows.push_back(cells);
        }
      } else if (kind == "factoid") {
        o.columns = {"Label", "Value"};
        for (const auto& fact : item.at("facts"))
          o.rows.push_back({cell_of(fact.at("label")), cell_of(fact.at("value"))});
      } else if (kind == "matrix") {
        o.columns.push_back("Row");
        for (const auto& c : item.at("col_names")) o.columns.push_back(c);
        const auto& names = item.at("row_names");
        const auto& values = item.at("values");
        for (std::size_t r = 0; r < values.size(); ++r) {
          std::vector<Cell> cells{cell_of(r < names.size() ? names[r] : json(""))};
          for (const auto& v : values[r]) cells.push_back(cell_of(v));
          o.rows.push_back(cells);
        }
      } else {
        continue;
      }
      out.push_back(std::move(o));
    }
  return out;
}

// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// The rules.

// What the base step says that the rules need: each parameter's standard
// error (the largest over the BY groups), s and the residuals' scale.
struct BaseFacts {
  std::map<std::string, double> se;
  double s = 0;         // root mean square error, weighted (largest over groups)
  double residual = 0;  // largest |residual| of OUTPUT=
  std::size_t n = 0;    // observations of the largest group
};

const Object* find_object(const std::vector<Object>& objects, const std::string& name) {
  for (const auto& o : objects)
    if (o.name == name) return &o;
  return nullptr;
}

std::size_t column_index(const Object& o, const std::string& name) {
  return std::find(o.columns.begin(), o.columns.end(), name) - o.columns.begin();
}

double value_at(const Object& o, std::size_t row, const std::string& column) {
  const std::size_t k = column_index(o, column);
  if (k == o.columns.size() || !o.rows[row][k].numeric || o.rows[row][k].missing) return NAN;
  return o.rows[row][k].v;
}

std::string text_at(const Object& o, std::size_t row, const std::string& column) {
  const std::size_t k = column_index(o, column);
  return k == o.columns.size() ? "" : o.rows[row][k].text;
}

BaseFacts base_facts(const Fixture& f, const std::vector<Object>& objects) {
  BaseFacts b;
  for (const auto& o : objects) {
    if (o.name == "ParameterEstimates")
      for (std::size_t r = 0; r < o.rows.size(); ++r) {
        double& se = b.se[text_at(o, r, "Parameter")];
        se = std::max(se, value_at(o, r, "StdErr"));
      }
    if (o.name == "ANOVA")
      for (std::size_t r = 0; r < o.rows.size(); ++r)
        if (text_at(o, r, "Source") == "Error") b.s = std::max(b.s, std::sqrt(value_at(o, r, "MS")));
  }
  if (const Object* out = find_object(objects, "data set o"))
    for (std::size_t r = 0; r < out->rows.size(); ++r)
      b.residual = std::max(b.residual, std::fabs(value_at(*out, r, "r_")));
  std::map<std::string, std::size_t> groups;
  const std::size_t by = std::find(f.columns.begin(), f.columns.end(), f.by) - f.columns.begin();
  for (const auto& row : f.rows) b.n = std::max(b.n, ++groups[by < row.size() ? row[by] : ""]);
  return b;
}

// T of the comment at the top: how far apart, in standard errors, the two
// steps' estimates may lie.
double tolerance(const Fixture& f, const Transform& t, const BaseFacts& base) {
  const double n = static_cast<double>(base.n), p = static_cast<double>(f.params.size());
  double criterion = 2 * kConverge * std::sqrt(n - p);
  const std::size_t ky = std::find(f.columns.begin(), f.columns.end(), f.y) - f.columns.begin();
  const std::size_t kx = std::find(f.columns.begin(), f.columns.end(), f.x) - f.columns.begin();
  const std::size_t kw = std::find(f.columns.begin(), f.columns.end(), f.weight) - f.columns.begin();
  double ymax = 0, xlo = INFINITY, xhi = -INFINITY, ylo = INFINITY, yhi = -INFINITY;
  for (const auto& row : f.rows) {
    const double x = std::stod(row[kx]), y = std::stod(row[ky]);
    ymax = std::max(ymax, std::fabs(y)), xlo = std::min(xlo, x), xhi = std::max(xhi, x);
    ylo = std::min(ylo, y), yhi = std::max(yhi, y);
  }
  double moved = 0, arithmetic = 0;
  for (const auto& row : f.rows) {
    const double w = kw < row.size() ? std::stod(row[kw]) : 1;
    const double x = std::stod(row[kx]), y = std::stod(row[ky]);
    double delta = 0;
    if (t.kind == Kind::response) {
      const double round_trip = ((t.a * y + t.b) - t.b) / t.a;
      delta = std::fabs(round_trip - y) + 2 * kEps * (std::fabs(y) + std::fabs(t.b / t.a));
    }
    if (t.kind == Kind::regressor) {
      const double round_trip = ((t.c * x + t.d) - t.d) / t.c;
      const double slope = 20 * (yhi - ylo) / (xhi - xlo);
      delta = slope * (std::fabs(round_trip - x) + 2 * kEps * (std::fabs(x) + std::fabs(t.d / t.c)));
    }
    moved += w * delta * delta;
    arithmetic += w * (kEps * ymax) * (kEps * ymax);
  }
  const double T = criterion + (std::sqrt(moved) + 10 * std::sqrt(arithmetic)) / base.s;
  return std::max(T, 1e-13);
}

// How far below the fit's own arithmetic the transformation puts the data's
// noise: the rounding of an offset |b/a| (or of |d/c| through the curve's
// slope) per observation, over s. Past CONVERGE=/10 the criterion asks for
// more digits than the transformed data keep ("a step failed or gave no
// progress" is then the documented end), so such a draw is not a test of
// invariance and is set aside.
double resolution(const Fixture& f, const Transform& t, const BaseFacts& base) {
  double ymax = 0, xmax = 0;
  for (std::size_t i = 0; i < f.rows.size(); ++i) {
    ymax = std::max(
        ymax, std::fabs(std::stod(f.rows[i][std::find(f.columns.begin(), f.columns.end(), f.y) - f.columns.begin()])));
    xmax = std::max(
        xmax, std::fabs(std::stod(f.rows[i][std::find(f.columns.begin(), f.columns.end(), f.x) - f.columns.begin()])));
  }
  const double slope = 20 * spread(f, f.y) / spread(f, f.x);
  if (t.kind == Kind::response) return kEps * (std::fabs(t.b / t.a) + ymax) / base.s;
  if (t.kind == Kind::regressor) return kEps * (std::fabs(t.d / t.c) + xmax) * slope / base.s;
  return 0;
}

struct Rule {
  bool skip = false;
  const char* why = "";
  double mul = 1, add = 0;  // want = mul*base + add
  double unit = NAN;        // the comparison's unit in the step's units; NaN: the cell's own scale
  bool magnitude = false;   // compare |v| (a direction whose sign is arbitrary)
};

Rule skip(const char* why) {
  Rule r;
  r.skip = true;
  r.why = why;
  return r;
}

struct RuleContext {
  const Fixture& f;
  const Transform& t;
  const BaseFacts& base;
  const Object& object;  // the base object
  std::size_t row;       // the base row
  const std::string& column;
  double uncorrected_total;  // sum w'(y')^2 of the transformed step over the object's BY group
};

double param_scale(const Transform& t, const std::string& p) {
  const auto s = t.scale.find(p);
  return s == t.scale.end() ? 1 : s->second;
}

bool is_param(const Fixture& f, const std::string& name) {
  for (const auto& q : f.params)
    if (q.name == name) return true;
  return false;
}

Rule parameter_rule(const RuleContext& c, const std::string& p) {
  Rule r;
  const double s = param_scale(c.t, p);
  r.mul = 1 / s;
  // A parameter held by a bound has no standard error: its numbers are then
  // compared on their own scale.
  const auto se = c.base.se.find(p);
  if (se != c.base.se.end() && se->second > 0) r.unit = se->second / s;
  return r;
}

Rule response_rule(const RuleContext& c, bool offset) {
  Rule r;
  r.mul = c.t.a;
  r.add = offset ? c.t.b : 0;
  r.unit = std::fabs(c.t.a) * c.base.residual;
  return r;
}

Rule sum_of_squares_rule(const RuleContext& c) {
  Rule r;
  r.mul = c.t.a * c.t.a * c.t.w;
  return r;
}

Rule rule_for(const RuleContext& c) {
  const std::string& name = c.object.name;
  const std::string& col = c.column;
  const Fixture& f = c.f;
  const bool reordered = c.t.kind == Kind::order;
  if (name == "IterHistory") return skip("the iterations' path");
  if (reordered && (col == "Observation" || col == "_OBS_INF_MEAS_")) return skip("numbered in the new order");
  // A program that sets _WEIGHT_ gets the wild bootstrap whatever DGP= says:
  // written into an unweighted fixture (weights times w, or the weight 1
  // written), the bootstrap is another one.
  const bool bootstrap_changes =
      f.weight.empty() &&
      (c.t.w != 1 || (c.t.variant >= 0 && f.variants[c.t.variant].program.find("_weight_") != std::string::npos));
  if (bootstrap_changes &&
      (name == "BootstrapCorr" || name == "BootstrapCov" || name == "BootstrapOutputStatistics" ||
       name == "data set b" ||
       (name == "ParameterEstimates" && (col.find("Boot") == 0 || col.find("BC") == 0 || col.find("Perc") == 0 ||
                                         col.find("perc") == 0 || col.find("Normal") == 0))))
    return skip("the wild bootstrap that _WEIGHT_ selects");
  if (name == "EstSummary") {
    const std::string label = text_at(c.object, c.row, "Label");
    if (label.find("Objective") == 0) return sum_of_squares_rule(c);
    if (label.find("Observations") == 0) return {};
    return skip("measures of the last iteration, which depend on its path");
  }
  if (name == "NonlinearityMeasures") {
    const std::string label = text_at(c.object, c.row, "Label");
    if (label == "Mean Square Error" || label == "Projected Residual Variance") return sum_of_squares_rule(c);
    return {};
  }
  if (name == "ConvergenceStatus" || name == "CorrB" || name == "AdditionalEstimates" || name == "CovMatAddEst" ||
      name == "CorrMatAddEst" || name == "Contrasts")
    return {};
  if (name == "DerMatAddEst") {
    Rule r;
    if (is_param(f, col)) r.mul = param_scale(c.t, col);
    return r;
  }
  if (name == "ANOVA") {
    const std::string source = text_at(c.object, c.row, "Source");
    if (col == "DF") return {};
    bool corrected = false;
    for (std::size_t r = 0; r < c.object.rows.size(); ++r)
      corrected |= text_at(c.object, r, "Source") == "Corrected Total";
    const bool uncorrected_model = source == "Model" && !corrected;
    if (source == "Uncorrected Total" && col == "SS") {
      Rule r;
      r.mul = 0;
      r.add = c.uncorrected_total;
      return r;
    }
    if (uncorrected_model && c.t.b != 0)
      return skip("the uncorrected model's sums change with b (checked as the total's)");
    if (col == "SS" || col == "MS") return sum_of_squares_rule(c);
    return {};
  }
  if (name == "ParameterEstimates") {
    const std::string p = text_at(c.object, c.row, "Parameter");
    if (c.row >= f.params.size()) {
      // An active bound's row: its Lagrange multiplier, the derivative of the
      // weighted sum of squares along the bounded parameter.
      if (col == "tValue" || col == "Probt" || col == "Alpha" || col == "DF") return {};
      if (col == "Label" && c.t.kind == Kind::parameter) return skip("the bound as rewritten");
      Rule r;
      r.mul = c.t.a * c.t.a * c.t.w * (f.bounds.empty() ? 1 : param_scale(c.t, f.bounds[0].param));
      return r;
    }
    if (reordered && (col.find("Boot") == 0 || col.find("BC") == 0 || col.find("Perc") == 0 || col.find("perc") == 0 ||
                      col.find("Normal") == 0))
      return skip("the bootstrap's draws");
    if (col == "tValue" || col == "Probt" || col == "PerBias" || col == "Skewness" || col == "Alpha" || col == "DF")
      return {};
    return parameter_rule(c, p);
  }
  if (name == "BootstrapCorr" || name == "BootstrapCov" || name == "BootstrapOutputStatistics") {
    if (reordered) return skip("the bootstrap's draws");
    if (name == "BootstrapCov" && is_param(f, col)) {
      Rule r;
      r.mul = 1 / (param_scale(c.t, col) * param_scale(c.t, text_at(c.object, c.row, "Row")));
      return r;
    }
    return {};
  }
  if (name == "data set o") {
    if (col == f.y) return response_rule(c, true);
    if (col == f.x) {
      Rule r;
      r.mul = c.t.c;
      r.add = c.t.d;
      return r;
    }
    if (col == f.weight || col == "wt_") {
      Rule r;
      r.mul = c.t.w;
      return r;
    }
    if (col == "p_" || col == "l95m_" || col == "u95m_" || col == "l95_" || col == "u95_" || col == "lclm_" ||
        col == "uclm_" || col == "lcl_" || col == "ucl_")
      return response_rule(c, true);
    if (col == "stdp_" || col == "r_" || col == "stdr_" || col == "stdi_" || col == "re_" || col == "pres_")
      return response_rule(c, false);
    if (col == "sse_") return sum_of_squares_rule(c);
    if (col == "lm_") {
      Rule r;
      r.magnitude = true;
      return r;
    }
    if (is_param(f, col)) return parameter_rule(c, col);
    if (col.rfind("DER_", 0) == 0 && is_param(f, col.substr(4))) {
      Rule r;
      r.mul = c.t.a * param_scale(c.t, col.substr(4));
      return r;
    }
    return {};
  }
  if (name == "data set e") {
    if (col == "_ITER_") return skip("the iterations' path");
    if (col == "_SSE_") return sum_of_squares_rule(c);
    if (is_param(f, col)) {
      if (text_at(c.object, c.row, "_TYPE_") == "COVB") {
        Rule r;
        r.mul = 1 / (param_scale(c.t, col) * param_scale(c.t, text_at(c.object, c.row, "_NAME_")));
        return r;
      }
      return parameter_rule(c, col);
    }
    return {};
  }
  if (name == "data set pr" || name == "data set b") {
    if (name == "data set b" && reordered) return skip("the bootstrap's draws");
    if (col == "_SSE_") return sum_of_squares_rule(c);
    if (is_param(f, col)) return parameter_rule(c, col);
    return {};
  }
  if (name == "OutputStatistics") {
    if (col == "Weight") {
      Rule r;
      r.mul = c.t.w;
      return r;
    }
    if (col == "Residual" || col == "ResidualExpectation" || col == "ProjectedResidual") return response_rule(c, false);
    if (col == "LMAX") {
      Rule r;
      r.magnitude = true;
      return r;
    }
    return {};
  }
  return skip(nullptr);  // no rule: reported
}

// ---------------------------------------------------------------------------
// The comparison.

// Rows of a base object in the order of the transformed step's: the same
// order, except that rows of observations follow the permutation. Such rows
// name their observation (OutputStatistics, the jackknife's rows), counted
// in the whole data set or within the BY group; OUTPUT= has one row per
// observation in data order.
std::vector<std::size_t> row_map(const Fixture& f, const Object& base, const Object& got, const Transform& t,
                                 std::string* why) {
  std::vector<std::size_t> map(got.rows.size());
  for (std::size_t i = 0; i < map.size(); ++i) map[i] = i;
  if (t.perm.empty()) return map;
  if (base.name == "data set o") {
    for (std::size_t i = 0; i < map.size(); ++i) map[i] = t.perm[i];
    return map;
  }
  const std::string obs_column = base.name == "OutputStatistics" ? "Observation" : "_OBS_INF_MEAS_";
  const std::size_t obs = column_index(got, obs_column);
  if (obs == got.columns.size()) return map;
  // The first row of each BY group in the data, and the largest group.
  std::map<std::string, std::size_t> start;
  std::size_t largest = 0;
  const std::size_t kby = std::find(f.columns.begin(), f.columns.end(), f.by) - f.columns.begin();
  for (std::size_t i = 0; i < f.rows.size(); ++i) {
    const std::string g = kby < f.columns.size() ? f.rows[i][kby] : "";
    if (start.count(g) == 0) start[g] = i;
    largest = std::max(largest, i - start[g] + 1);
  }
  const auto group_of = [&](const Object& o, std::size_t r) -> std::string {
    if (f.by.empty()) return "";
    if (!o.by.empty()) return o.by.substr(o.by.find('=') + 1);
    return num(value_at(o, r, f.by));
  };
  double top = 0;
  for (std::size_t r = 0; r < got.rows.size(); ++r)
    if (got.rows[r][obs].numeric && !got.rows[r][obs].missing) top = std::max(top, got.rows[r][obs].v);
  const bool within_group = top <= static_cast<double>(largest) && start.size() > 1;
  const auto key = [&](const Object& o, std::size_t r, double v) {
    return text_at(o, r, "_TYPE_") + "/" + group_of(o, r) + "/" + num(v);
  };
  std::map<std::string, std::size_t> where;
  for (std::size_t r = 0; r < base.rows.size(); ++r) {
    const Cell& c = base.rows[r][column_index(base, obs_column)];
    if (c.numeric && !c.missing) where[key(base, r, c.v)] = r;
  }
  for (std::size_t i = 0; i < map.size(); ++i) {
    const Cell& c = got.rows[i][obs];
    if (!c.numeric || c.missing) continue;
    const std::size_t first = within_group ? start[group_of(got, i)] : 0;
    const std::size_t moved = t.perm[first + static_cast<std::size_t>(c.v) - 1];
    const std::string k = key(got, i, static_cast<double>(moved - first + 1));
    const auto it = where.find(k);
    if (it == where.end()) {
      *why = "no base row for " + k;
      return {};
    }
    map[i] = it->second;
  }
  return map;
}

struct Findings {
  std::vector<std::string> lines;
  std::set<std::string> unruled;
  std::size_t compared = 0;
  void add(const std::string& line) {
    if (lines.size() < 25) lines.push_back(line);
    else if (lines.size() == 25) lines.push_back("...");
  }
};

// The sum w y^2 of the transformed step's data over the used observations
// of a BY group (all of them in these fixtures), as the uncorrected total's
// formula says. `by` is the group's BY line ("g=2"), empty for one group.
double uncorrected_total(const Fixture& f, const Transform& t, const std::string& by) {
  const std::size_t ky = std::find(f.columns.begin(), f.columns.end(), f.y) - f.columns.begin();
  const std::size_t kw = std::find(f.columns.begin(), f.columns.end(), f.weight) - f.columns.begin();
  const std::size_t kby = std::find(f.columns.begin(), f.columns.end(), f.by) - f.columns.begin();
  double sum = 0;
  for (const auto& row : f.rows) {
    if (!by.empty() && kby < row.size() && row[kby] != by.substr(by.find('=') + 1)) continue;
    const double y = t.a * std::stod(row[ky]) + t.b;
    sum += t.w * (kw < row.size() ? std::stod(row[kw]) : 1) * y * y;
  }
  return sum;
}

void compare(const Fixture& f, const Transform& t, const BaseFacts& base, double T, const std::vector<Object>& want,
             const std::vector<Object>& got, Findings& out) {
  // Objects are matched by name, BY group and occurrence; the iteration
  // history, whose path may differ, is left out.
  const auto keyed = [](const std::vector<Object>& objects) {
    std::map<std::string, const Object*> by_key;
    std::map<std::string, int> seen;
    for (const auto& o : objects) {
      if (o.name == "IterHistory") continue;
      const std::string key = o.name + " (" + o.by + ")";
      by_key[key + " #" + std::to_string(seen[key]++)] = &o;
    }
    return by_key;
  };
  const auto w = keyed(want), g = keyed(got);
  for (const auto& [key, o] : w)
    if (g.count(key) == 0) out.add(key + ": missing");
  for (const auto& [key, o] : g)
    if (w.count(key) == 0) out.add(key + ": not in the base step");
  for (const auto& [key, wo] : w) {
    if (g.count(key) == 0) continue;
    const Object& b = *wo;
    const Object& o = *g.at(key);
    const std::string where = o.name + (o.by.empty() ? "" : " (" + o.by + ")");
    if (b.name != o.name || b.columns != o.columns || b.rows.size() != o.rows.size()) {
      out.add(where + ": shape differs from the base's " + b.name + " (" + std::to_string(o.rows.size()) +
              " rows against " + std::to_string(b.rows.size()) + ")");
      continue;
    }
    std::string why;
    const std::vector<std::size_t> map = row_map(f, b, o, t, &why);
    if (map.empty() && !o.rows.empty()) {
      out.add(where + ": " + why);
      continue;
    }
    for (std::size_t col = 0; col < o.columns.size(); ++col) {
      // The column's scale in the step's units, for cells with no unit of their own.
      double column_scale = 0;
      std::vector<Rule> rules(o.rows.size());
      for (std::size_t r = 0; r < o.rows.size(); ++r) {
        rules[r] = rule_for({f, t, base, b, map[r], o.columns[col], uncorrected_total(f, t, b.by)});
        const Cell& bc = b.rows[map[r]][col];
        if (bc.numeric && !bc.missing && !rules[r].skip)
          column_scale = std::max(column_scale, std::fabs(rules[r].mul * bc.v + rules[r].add));
      }
      for (std::size_t r = 0; r < o.rows.size(); ++r) {
        const Cell& bc = b.rows[map[r]][col];
        const Cell& oc = o.rows[r][col];
        const Rule& rule = rules[r];
        const std::string at = where + " row " + std::to_string(r + 1) + " " + o.columns[col];
        if (rule.skip) {
          if (rule.why == nullptr && (bc.numeric || oc.numeric)) out.unruled.insert(o.name + "/" + o.columns[col]);
          continue;
        }
        if (!bc.numeric || !oc.numeric) {
          if (bc.text != oc.text) out.add(at + ": '" + oc.text + "' against '" + bc.text + "'");
          continue;
        }
        ++out.compared;
        if (bc.missing || oc.missing) {
          if (bc.missing != oc.missing)
            out.add(at + ": " + (oc.missing ? std::string("missing") : num(oc.v)) + " against " +
                    (bc.missing ? std::string("missing") : num(bc.v)));
          continue;
        }
        double want_v = rule.mul * bc.v + rule.add, got_v = oc.v;
        if (rule.magnitude) want_v = std::fabs(want_v), got_v = std::fabs(got_v);
        const double unit = std::isnan(rule.unit) ? std::max(std::fabs(want_v), 1e-3 * column_scale) : rule.unit;
        if (!(std::fabs(got_v - want_v) <= kAmplify * T * unit)) {
          std::ostringstream line;
          line.precision(10);
          line << at << ": " << got_v << ", rule says " << want_v << " (base " << bc.v << "; off by "
               << std::fabs(got_v - want_v) / unit << " units, tolerance " << kAmplify * T << ")";
          out.add(line.str());
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Classes of cases that fail on today's main for faults being fixed on other
// branches; each runs, and a failure in it is reported but does not fail the
// test. Remove an entry once its fix is merged.
struct KnownFailure {
  const char* reason;
  std::function<bool(const Fixture&, const Transform&)> applies;
  const char* object = "";  // the findings it covers begin with this (all when empty)
};

const std::vector<KnownFailure>& known_failures() {
  static const std::vector<KnownFailure> list = {};
  return list;
}

// ---------------------------------------------------------------------------

uint64_t fnv(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char ch : s) h = (h ^ ch) * 1099511628211ull;
  return h;
}

bool applies(const Fixture& f, Kind kind) {
  if (kind == Kind::order) return !f.order_matters;
  if (kind == Kind::rewrite) return !f.variants.empty();
  return true;
}

// Transformations per fixture for a kind: the test command's, or the share of
// KOV_INVARIANCE_TRANSFORMS.
std::size_t per_fixture(Kind kind, const Fixture& f, std::size_t fixtures_with_kind, std::size_t kinds) {
  if (const char* n = std::getenv("KOV_INVARIANCE_TRANSFORMS")) {
    const std::size_t total = std::strtoul(n, nullptr, 10);
    const std::size_t share = (total + kinds * fixtures_with_kind - 1) / (kinds * fixtures_with_kind);
    return kind == Kind::rewrite ? std::max(share, f.variants.size()) : std::max<std::size_t>(1, share);
  }
  if (kind == Kind::rewrite) return f.variants.size();
  return 4;
}

class Invariance : public kovdorv::testing::StepTest {
 protected:
  struct Run {
    kovdorv::testing::StepRunResult result;
    std::vector<Object> objects;
  };

  Run run_case(const Fixture& f, const Transform& t) {
    const Step s = make_step(f, t);
    write("d.csv", s.data);
    want_json_ = true;
    Run r;
    r.result = run(s.program);
    if (!r.result.json.empty()) r.objects = objects_of_json(r.result.json);
    for (const char* name : {"e", "o", "pr", "b"}) {
      Object o;
      o.name = std::string("data set ") + name;
      const auto rows = read_csv(name);
      std::filesystem::remove(dir_ / (std::string(name) + ".csv"));
      if (rows.empty()) continue;
      for (const auto& [col, v] : rows[0]) o.columns.push_back(col);
      for (const auto& row : rows) {
        // OUTEST='s rows of the iterations follow the iterations' path.
        if (row.count("_TYPE_") != 0 && row.at("_TYPE_") == "ITER") continue;
        std::vector<Cell> cells;
        for (const auto& col : o.columns) {
          Cell c;
          const std::string& v = row.at(col);
          char* end = nullptr;
          const double x = std::strtod(v.c_str(), &end);
          if (v.empty()) {
            c.numeric = c.missing = true;
          } else if (end != v.c_str() && *end == 0) {
            c.numeric = true;
            c.v = x;
          } else {
            c.text = v;
          }
          cells.push_back(c);
        }
        o.rows.push_back(cells);
      }
      r.objects.push_back(std::move(o));
    }
    return r;
  }

  void run_kind(Kind kind, const std::string& fixture) {
    const auto all = fixtures();
    std::string only_fixture;
    uint64_t only_seed = 0;
    bool only = false;
    if (const char* c = std::getenv("KOV_INVARIANCE_CASE")) {
      const std::string s = c;
      const std::size_t a = s.find('/'), b = s.rfind('/');
      ASSERT_TRUE(a != std::string::npos && b > a) << "KOV_INVARIANCE_CASE=kind/fixture/seed: " << s;
      if (s.substr(0, a) != kind_name(kind)) GTEST_SKIP() << "another kind";
      only = true;
      only_fixture = s.substr(a + 1, b - a - 1);
      only_seed = std::strtoull(s.c_str() + b + 1, nullptr, 10);
    }
    std::size_t with_kind = 0;
    for (const auto& f : all) with_kind += applies(f, kind);
    static const std::vector<KnownFailure> none;
    const std::vector<KnownFailure>& classes =
        std::getenv("KOV_INVARIANCE_STRICT") != nullptr ? none : known_failures();
    std::size_t runs = 0, known = 0, beyond = 0;
    std::vector<std::string> known_lines;
    for (const auto& f : all) {
      if (f.name != fixture) continue;
      if (only && f.name != only_fixture) GTEST_SKIP() << "another fixture";
      const Run base = run_case(f, Transform{});
      ASSERT_LE(base.result.rc, 4) << f.name << "\n" << base.result.log;
      const BaseFacts facts = base_facts(f, base.objects);
      if (std::getenv("KOV_INVARIANCE_DUMP") != nullptr)
        for (const auto& o : base.objects) {
          std::printf("%s [%s] %zu rows:", o.name.c_str(), o.by.c_str(), o.rows.size());
          for (const auto& c : o.columns) std::printf(" %s", c.c_str());
          std::printf("\n");
          if (o.columns.size() == 2 && o.columns[0] == "Label")
            for (const auto& row : o.rows) std::printf("  %s = %.10g\n", row[0].text.c_str(), row[1].v);
        }
      const std::size_t count = only ? 1 : per_fixture(kind, f, with_kind, 6);
      for (std::size_t i = 0; i < count; ++i) {
        const uint64_t seed = only ? only_seed : fnv(std::string(kind_name(kind)) + "/" + f.name) % 1000000 * 1000 + i;
        const Transform t = draw(f, kind, seed);
        if (resolution(f, t, facts) > kConverge / 10) {
          ++beyond;
          continue;
        }
        const Run got = run_case(f, t);
        ++runs;
        Findings findings;
        if (got.result.rc != base.result.rc)
          findings.add("return code " + std::to_string(got.result.rc) + " against " + std::to_string(base.result.rc));
        compare(f, t, facts, tolerance(f, t, facts), base.objects, got.objects, findings);
        for (const auto& u : findings.unruled) findings.add("no rule for " + u);
        const KnownFailure* k = nullptr;
        for (const auto& kf : classes)
          if (kf.applies(f, t) &&
              std::all_of(findings.lines.begin(), findings.lines.end(),
                          [&kf](const std::string& l) { return l.rfind(kf.object, 0) == 0 || l == "..."; }))
            k = &kf;
        if (findings.lines.empty()) {
          if (k != nullptr)
            known_lines.push_back(std::string("passes in a known failing class (") + k->reason +
                                  "): " + describe(f, t) + "\n");
          continue;
        }
        std::string report = describe(f, t) + "\n";
        for (const auto& l : findings.lines) report += "  " + l + "\n";
        if (k != nullptr && !only) {
          ++known;
          known_lines.push_back(std::string("known failure (") + k->reason + "): " + report);
          continue;
        }
        ADD_FAILURE() << report << "the step:\n" << make_step(f, t).program << "log:\n" << got.result.log;
      }
    }
    std::printf("%s: %zu transformations, %zu in known failing classes, %zu drawn beyond the data's resolution\n",
                kind_name(kind), runs, known, beyond);
    for (const auto& l : known_lines) std::printf("%s", l.c_str());
  }
};

// One test suite per kind and fixture, so that CTest runs them side by side:
// InvarianceResponse_Puromycin, InvarianceRewrites_APerGroup, ...
class InvarianceCase : public Invariance {
 public:
  InvarianceCase(Kind kind, std::string fixture) : kind_(kind), fixture_(std::move(fixture)) {}
  void TestBody() override { run_kind(kind_, fixture_); }

 private:
  Kind kind_;
  std::string fixture_;
};

std::string identifier(const std::string& name) {
  std::string out;
  bool upper = true;
  for (char ch : name) {
    if (std::isalnum(static_cast<unsigned char>(ch)) == 0) {
      upper = true;
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch;
    upper = false;
  }
  return out;
}

const bool registered = [] {
  const struct {
    Kind kind;
    const char* suite;
  } kinds[] = {{Kind::response, "InvarianceResponse"}, {Kind::regressor, "InvarianceRegressor"},
               {Kind::weights, "InvarianceWeights"},   {Kind::parameter, "InvarianceParameters"},
               {Kind::order, "InvarianceOrder"},       {Kind::rewrite, "InvarianceRewrites"}};
  for (const auto& k : kinds)
    for (const auto& f : fixtures()) {
      if (!applies(f, k.kind)) continue;
      const std::string suite = std::string(k.suite) + "_" + identifier(f.name);
      ::testing::RegisterTest(
          suite.c_str(), "SeededTransformations", nullptr, nullptr, __FILE__, __LINE__,
          [kind = k.kind, name = f.name]() -> Invariance* { return new InvarianceCase(kind, name); });
    }
  return true;
}();

}  // namespace
}  // namespace kovdorv::e2e::invariance
