// Helpers shared by the numerical library's tests: a fake host that serves
// the sweep, the clock, the raise service and the thread-pool extension, a
// few LAPACK entry points, and dense/packed conversions.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "module/host/host_test_double.h"
#include "platform/ext/num_sweep.h"
#include "platform/ext/thread_pool.h"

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

// A FakeHost that serves what the numerical library asks of its host.
struct NumericHost : FakeHost {
  int64_t cpu_count = 0;  // 0: the processor-count query fails
  bool pool_available = true;
  std::vector<int32_t> rcs;
  std::vector<uint32_t> raised;
  int64_t polls = 0;

  NumericHost() {
    on<KOV_SVC_host_num_sweep>([](double* a, int32_t k, int32_t n, char* st, double* w, double tol) {
      return kov::num_sweep_step(a, k, n, st, w, tol);
    });
    on<KOV_SVC_host_time_now>([] { return 0.0; });
    on<KOV_SVC_host_kernel_v0_slot211>([this] {
      ++polls;
      return 0;
    });
    on<KOV_SVC_host_rc_set>([this](int32_t code, int32_t) {
      rcs.push_back(code);
      return code;
    });
    on<KOV_SVC_host_kernel_wait_init>(&kov::drain_wait_init);
    on<KOV_SVC_host_kernel_wait>(&kov::drain_wait);
    services.host_kernel_event_create = &kov::drain_event_create;
    services.qzExtensionLoad = [](KernelServices*, const char16_t* name, int32_t len, int64_t) -> HostExtension* {
      if (!self()->pool_available || std::u16string(name, len) != u"qzfent") return nullptr;
      return kov::make_thread_pool_extension();
    };
    services.qzNameValueGet = [](KernelServices*, const char16_t* name, int32_t len, int32_t type, void* value,
                                 int64_t* size) -> int32_t {
      if (self()->cpu_count <= 0 || std::u16string(name, len) != u"host.cpucount" || type != NV_TYPE_INT64) {
        return NV_STATUS_NOT_SET;
      }
      *static_cast<int64_t*>(value) = self()->cpu_count;
      *size = 8;
      return 0;
    };
    raise_service.host_kernel_raise = [](uint32_t code, uint32_t, uint32_t, const uint64_t*, uint64_t) {
      self()->raised.push_back(code);
    };
    services.raise = &raise_service;
    instance() = this;
  }
  ~NumericHost() { instance() = nullptr; }
  static NumericHost*& instance() {
    static NumericHost* p = nullptr;
    return p;
  }
  static NumericHost* self() { return instance(); }
  RaiseService raise_service{};
};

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
