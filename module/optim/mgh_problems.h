// Least-squares test problems of More, Garbow and Hillstrom, "Testing
// unconstrained optimization software", ACM TOMS 7 (1981) 17-41, with their
// standard starting points, as residual functions with analytic Jacobians.
// Minima: the published values, refined in testdata/mgh_reference.txt.
#pragma once

#include <cmath>

#include "module/optim/optim_harness.h"

namespace kovdorv::testing {

// As in the problems below, the braces give name, parameter count, residual count and start; the
// two callables are filled in afterwards. Both residuals vanish at (1, 1); at the start they are
// -4.4 and 2.2, a sum of squares of 24.2.
inline LsqProblem rosenbrock() {
  LsqProblem p{"Rosenbrock", 2, 2, {-1.2, 1.0}, {}, {}};
  p.residuals = [](const double* x, double* e) {
    e[0] = 10 * (x[1] - x[0] * x[0]);
    e[1] = 1 - x[0];
  };
  // The Jacobian is stored by rows, entry (i, k) at j[i * p + k], with the sign of the residual as
  // coded.
  p.jacobian = [](const double* x, double* j) {
    j[0] = -20 * x[0], j[1] = 10;
    j[2] = -1, j[3] = 0;
  };
  return p;
}

inline LsqProblem powell_singular() {
  LsqProblem p{"PowellSingular", 4, 4, {3, -1, 0, 1}, {}, {}};
  const double r5 = std::sqrt(5.0), r10 = std::sqrt(10.0);
  // The roots are captured by value because the callable outlives this function's locals.
  p.residuals = [=](const double* x, double* e) {
    e[0] = x[0] + 10 * x[1];
    e[1] = r5 * (x[2] - x[3]);
    e[2] = (x[1] - 2 * x[2]) * (x[1] - 2 * x[2]);
    e[3] = r10 * (x[0] - x[3]) * (x[0] - x[3]);
  };
  p.jacobian = [=](const double* x, double* j) {
    // Only 8 of the 16 entries are set below, so the rest must be cleared first. Rows 2 and 3
    // vanish at the solution, the origin, which leaves rank 2 there.
    for (int i = 0; i < 16; ++i) j[i] = 0;
    j[0] = 1, j[1] = 10;
    j[6] = r5, j[7] = -r5;
    j[9] = 2 * (x[1] - 2 * x[2]), j[10] = -4 * (x[1] - 2 * x[2]);
    j[12] = 2 * r10 * (x[0] - x[3]), j[15] = -2 * r10 * (x[0] - x[3]);
  };
  return p;
}

// Both residuals are zero at (5, 4). The rows of the Jacobian coincide at x[1] = (8 - sqrt(352)) /
// 12, about -0.897, where a search can settle on a local minimum that is not zero.
inline LsqProblem freudenstein_roth() {
  LsqProblem p{"FreudensteinRoth", 2, 2, {0.5, -2}, {}, {}};
  p.residuals = [](const double* x, double* e) {
    e[0] = -13 + x[0] + ((5 - x[1]) * x[1] - 2) * x[1];
    e[1] = -29 + x[0] + ((x[1] + 1) * x[1] - 14) * x[1];
  };
  p.jacobian = [](const double* x, double* j) {
    j[0] = 1, j[1] = 10 * x[1] - 3 * x[1] * x[1] - 2;
    j[2] = 1, j[3] = 3 * x[1] * x[1] + 2 * x[1] - 14;
  };
  return p;
}

// The residuals vanish at (1, 10, 1), but also wherever x[0] equals x[1] and x[2] is 0, so a zero
// sum does not identify the point.
inline LsqProblem box3d() {
  LsqProblem p{"Box3D", 3, 10, {0, 10, 20}, {}, {}};
  p.residuals = [](const double* x, double* e) {
    for (int i = 0; i < 10; ++i) {
      const double t = 0.1 * (i + 1);
      e[i] = std::exp(-t * x[0]) - std::exp(-t * x[1]) - x[2] * (std::exp(-t) - std::exp(-10 * t));
    }
  };
  p.jacobian = [](const double* x, double* j) {
    for (int i = 0; i < 10; ++i) {
      const double t = 0.1 * (i + 1);
      j[3 * i] = -t * std::exp(-t * x[0]);
      j[3 * i + 1] = t * std::exp(-t * x[1]);
      j[3 * i + 2] = -(std::exp(-t) - std::exp(-10 * t));
    }
  };
  return p;
}

inline LsqProblem meyer() {
  // Static storage lets the callables read the table without a capture after the function has
  // returned.
  static const double y[16] = {34780, 28610, 23650, 19630, 16370, 13720, 11540, 9744,
                               8261,  7030,  6005,  5147,  4427,  3820,  3307,  2872};
  LsqProblem p{"Meyer", 3, 16, {0.02, 4000, 250}, {}, {}};
  p.residuals = [](const double* x, double* e) {
    for (int i = 0; i < 16; ++i) {
      const double t = 45 + 5 * (i + 1);
      e[i] = x[0] * std::exp(x[1] / (t + x[2])) - y[i];
    }
  };
  p.jacobian = [](const double* x, double* j) {
    for (int i = 0; i < 16; ++i) {
      const double t = 45 + 5 * (i + 1), ex = std::exp(x[1] / (t + x[2]));
      j[3 * i] = ex;
      // The columns differ greatly in scale: in the first row at the start, t + x[2] is 300, and
      // the entries are about 617000, 41 and -549.
      j[3 * i + 1] = x[0] * ex / (t + x[2]);
      j[3 * i + 2] = -x[0] * ex * x[1] / ((t + x[2]) * (t + x[2]));
    }
  };
  return p;
}

inline LsqProblem bard() {
  static const double y[15] = {.14, .18, .22, .25, .29, .32, .35, .39, .37, .58, .73, .96, 1.34, 2.10, 4.39};
  LsqProblem p{"Bard", 3, 15, {1, 1, 1}, {}, {}};
  p.residuals = [](const double* x, double* e) {
    for (int i = 0; i < 15; ++i) {
      // u runs up from 1 to 15 while v runs down from 15 to 1, so w climbs to 8 at i = 7 and falls
      // again. From there on w equals v, and the last two Jacobian columns agree; only the earlier
      // rows tell x[1] and x[2] apart.
      const double u = i + 1, v = 15 - i, w = std::min(u, v);
      e[i] = y[i] - (x[0] + u / (v * x[1] + w * x[2]));
    }
  };
  p.jacobian = [](const double* x, double* j) {
    for (int i = 0; i < 15; ++i) {
      const double u = i + 1, v = 15 - i, w = std::min(u, v), den = v * x[1] + w * x[2];
      j[3 * i] = -1;
      // Positive because the model is subtracted from y and its quotient falls as den grows.
      j[3 * i + 1] = u * v / (den * den);
      j[3 * i + 2] = u * w / (den * den);
    }
  };
  return p;
}

inline LsqProblem kowalik_osborne() {
  static const double y[11] = {.1957, .1947, .1735, .1600, .0844, .0627, .0456, .0342, .0323, .0235, .0246};
  static const double u[11] = {4, 2, 1, .5, .25, .167, .125, .1, .0833, .0714, .0625};
  LsqProblem p{"KowalikOsborne", 4, 11, {0.25, 0.39, 0.415, 0.39}, {}, {}};
  p.residuals = [](const double* x, double* e) {
    for (int i = 0; i < 11; ++i) e[i] = y[i] - x[0] * (u[i] * u[i] + u[i] * x[1]) / (u[i] * u[i] + u[i] * x[2] + x[3]);
  };
  p.jacobian = [](const double* x, double* j) {
    for (int i = 0; i < 11; ++i) {
      const double num = u[i] * u[i] + u[i] * x[1], den = u[i] * u[i] + u[i] * x[2] + x[3];
      // The first two entries differentiate the numerator side, hence the minus; the last two come
      // through den, whose second minus cancels it.
      j[4 * i] = -num / den;
      j[4 * i + 1] = -x[0] * u[i] / den;
      j[4 * i + 2] = x[0] * num * u[i] / (den * den);
      j[4 * i + 3] = x[0] * num / (den * den);
    }
  };
  return p;
}

}  // namespace kovdorv::testing
