// Helpers shared by the numerical library's tests: a few LAPACK entry points
// and dense/packed conversions. The host they run under is
// platform/runtime/numeric_test_host.h.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

extern "C" {
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info);
void dpotri_(const char* uplo, const int* n, double* a, const int* lda, int* info);
void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
void dgetri_(const int* n, double* a, const int* lda, const int* ipiv, double* work, const int* lwork, int* info);
void dsyev_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w, double* work,
            const int* lwork, int* info);
void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a, const int* lda, double* s,
             double* u, const int* ldu, double* vt, const int* ldvt, double* work, const int* lwork, int* info);
void dgeqp3_(const int* m, const int* n, double* a, const int* lda, int* jpvt, double* tau, double* work,
             const int* lwork, int* info);
}

namespace kovdorv::testing {

inline std::vector<double> to_packed(const std::vector<double>& full, int64_t n) {
  std::vector<double> p;
  for (int64_t i = 0; i < n; ++i)
    for (int64_t j = 0; j <= i; ++j) p.push_back(full[i * n + j]);
  return p;
}
inline std::vector<double> to_full(const std::vector<double>& packed, int64_t n) {
  std::vector<double> f(n * n);
  for (int64_t i = 0; i < n; ++i)
    for (int64_t j = 0; j <= i; ++j) f[i * n + j] = f[j * n + i] = packed[i * (i + 1) / 2 + j];
  return f;
}
// Random symmetric positive definite matrix (full, row-major): random
// off-diagonal entries in (-1, 1) and a diagonal that dominates each row by
// shift times the order.
inline std::vector<double> random_spd(int64_t n, unsigned seed, double shift = 1.0) {
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> d(-1.0, 1.0);
  std::vector<double> a(n * n, 0.0);
  for (int64_t i = 0; i < n; ++i)
    for (int64_t j = 0; j < i; ++j) a[i * n + j] = a[j * n + i] = d(g);
  for (int64_t i = 0; i < n; ++i) {
    double s = 0;
    for (int64_t j = 0; j < n; ++j) s += std::fabs(a[i * n + j]);
    a[i * n + i] = s + shift * static_cast<double>(n) * (1.5 + d(g));
  }
  return a;
}
// General inverse by LAPACK (row- or column-major alike for symmetric input).
inline std::vector<double> lapack_inverse(std::vector<double> a, int n) {
  std::vector<int> ipiv(n);
  int info = 0;
  dgetrf_(&n, &n, a.data(), &n, ipiv.data(), &info);
  int lwork = 64 * n;
  std::vector<double> work(lwork);
  dgetri_(&n, a.data(), &n, ipiv.data(), work.data(), &lwork, &info);
  return a;
}
inline double max_abs(const std::vector<double>& v) {
  double m = 0;
  for (double x : v) m = std::fmax(m, std::fabs(x));
  return m;
}

}  // namespace kovdorv::testing
