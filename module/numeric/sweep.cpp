/*
 * Applies the sweep operator to a symmetric matrix kept as a packed lower triangle, one pivot at a
 * time, serially or in row bands on a thread pool. sweep_pivots picks the pivots and normally
 * passes each to sweep, which rewrites the pivot row and column itself, queues one item per band
 * and waits for them all. A SweepControl carries the order, scratch arrays, items and pool between
 * steps, so init_parallel_sweep must come before the first step and free_parallel_sweep after the
 * last. The status array, '1' for a swept index, decides the signs used in each step.
 */
#include "module/numeric/sweep.h"

#include <cmath>
#include <cstring>
#include <new>

#include "module/abi/thread_count.h"
#include "module/host/code_paths.h"
#include "module/numeric/numeric_host.h"

namespace kovdorv {
namespace {

constexpr std::int64_t kDefaultMinOrder = 250;
constexpr int kRcFailed = 1012;

// Row i follows rows of 1, 2, ..., i elements, so row 3 starts at offset 6. Only columns up to i
// exist in it.
double* packed_row(double* A, std::int64_t i) { return A + i * (i + 1) / 2; }

bool has_letter(const char* options, char c) { return options != nullptr && std::strchr(options, c) != nullptr; }

void report_pool_failure(const char* text) {
  numhost::internal_error(text);
  numhost::set_rc(kRcFailed);
}

}  // namespace

namespace {

// The band update: every row of the band except the pivot's loses s times
// the pivot row's copy, elementwise (no sums, so every build gives the same
// bits).
KOV_BODY int update_band_body(const SweepWorkItem* item) {
  const std::int64_t k = item->pivot;
  const double* copy = item->row_copy;
  for (std::int64_t i = item->first_row; i < item->end_row; ++i) {
    if (i == k) continue;
    double* row = packed_row(item->matrix, i);
    const double s = item->scaled_row[i];
    // Column k was written by the calling thread: two runs around it.
    const std::int64_t first_end = k < i ? k : i + 1;
    for (std::int64_t m = 0; m < first_end; ++m) row[m] -= copy[m] * s;
    for (std::int64_t m = k + 1; m <= i; ++m) row[m] -= copy[m] * s;
  }
  return static_cast<int>(item->end_row - item->first_row);
}

}  // namespace

int update_sweep_band_generic(const SweepWorkItem* item) { return update_band_body(item); }
KOV_WIDE_TARGET int update_sweep_band_avx(const SweepWorkItem* item) { return update_band_body(item); }

int run_sweep_item_generic(void* /*ignored*/, void* arg) {
  return update_band_body(static_cast<const SweepWorkItem*>(arg));
}
KOV_WIDE_TARGET int run_sweep_item_avx(void* /*ignored*/, void* arg) {
  return update_band_body(static_cast<const SweepWorkItem*>(arg));
}

int run_sweep_item(void* ignored, void* arg) {
  // The static is initialised once, even with several workers arriving together, so all bands use
  // the same build.
  static int (*const chosen)(void*, void*) = use_wide_builds() ? &run_sweep_item_avx : &run_sweep_item_generic;
  return chosen(ignored, arg);
}

SweepControl* new_sweep_control() {
  void* block = numhost::pool_block(static_cast<std::int64_t>(sizeof(SweepControl)));
  return block != nullptr ? new (block) SweepControl{} : nullptr;
}

void delete_sweep_control(SweepControl* control) { numhost::give_back(control); }

// Returns 1 when an array cannot be had, and the caller must still release the control. A 0 may
// also mean serial mode: for a small order, too few threads or a pool that did not open. A
// min_order of 0 selects the default.
int init_parallel_sweep(int threads, std::int64_t n, std::int64_t min_order, int force, SweepControl* control) {
  if (min_order == 0) min_order = kDefaultMinOrder;
  control->order = n;
  control->wall_time = 0;
  const std::int64_t len = n > 0 ? n : 1;
  auto doubles = [](std::int64_t count) {
    return static_cast<double*>(numhost::pool_block(count * static_cast<std::int64_t>(sizeof(double))));
  };
  if ((threads < 2 || n < min_order) && !force) {
    control->serial = 1;
    control->work = doubles(len);
    return control->work != nullptr ? 0 : 1;
  }
  if (threads < 1) threads = 1;
  control->serial = 0;
  control->threads = threads;
  control->items =
      static_cast<SweepWorkItem*>(numhost::pool_block(threads * static_cast<std::int64_t>(sizeof(SweepWorkItem))));
  // Two arrays of n share this block: the pivot row's copy first, then the scaled pivot column.
  control->work = doubles(2 * len);
  if (control->items == nullptr || control->work == nullptr) return 1;
  // Bands of about equal numbers of packed elements: rows 0..e-1 hold e(e+1)/2.
  const auto step = static_cast<std::int64_t>(std::sqrt(1.0 / threads) * static_cast<double>(n));
  std::int64_t end = 0;
  for (int i = 0; i < threads; ++i) {
    SweepWorkItem& it = control->items[i];
    it.first_row = end;
    // For n = 1000 and 4 threads, step is 500 and the bands end at 500, 707, 866 and 1000, each
    // holding about 125000 elements.
    end = static_cast<std::int64_t>(std::sqrt(i + 1.0) * static_cast<double>(step));
    it.end_row = end;
    it.order = n;
  }
  // Truncation can leave the last band short: 3 threads and n = 1000 give step 577 and an end of
  // 999, so row 999 would miss its update.
  control->items[threads - 1].end_row = n;
  const int rc = numhost::open_pool(&control->extension, &control->pool, threads, &run_sweep_item);
  if (rc != 0) {
    report_pool_failure(rc == 1 ? "qzExtensionLoad failed in zvodi" : "tvdlCreate failed in zvodi");
    // Without a pool every step goes to the serial service.
    numhost::close_pool(&control->extension, &control->pool);
    control->serial = 1;
  }
  return 0;
}

void free_parallel_sweep(SweepControl* control) {
  numhost::give_back(control->work);
  control->work = nullptr;
  numhost::give_back(control->items);
  control->items = nullptr;
  numhost::close_pool(&control->extension, &control->pool);
}

void sweep(double* A, std::int64_t k, char* status, double step_tol, SweepControl* control) {
  const std::int64_t n = control->order;
  if (control->serial) {
    if (control->step != nullptr) {
      control->step(A, k, n, status, control->work, step_tol);
      return;
    }
    numhost::serial_sweep(A, k, n, status, control->work, step_tol);
    numhost::poll();
    return;
  }
  if (k < 0 || k >= n) {
    numhost::internal_error_int("sweep: invalid k: %i", k);
    return;
  }
  double* row_k = packed_row(A, k);
  const double d = row_k[k];
  // A negative step_tol compares magnitudes, otherwise the signed pivot must exceed it. A NaN
  // pivot fails either test, and the step ends with A and status untouched.
  if (step_tol >= 0 ? !std::isgreater(d, step_tol) : !std::isgreater(std::fabs(d), -step_tol)) return;
  const double c = 1 / d;
  row_k[k] = c;
  const bool was = status[k] == '1';
  status[k] = was ? '0' : '1';
  // Mirrored elements are equal when both indices have the same status and opposite when they
  // differ. Only the lower triangle is stored, so reading across the diagonal needs this test,
  // made against the pivot's status before the flip.
  auto same = [&](std::int64_t j) { return (status[j] == '1') == was; };
  double* row_copy = control->work;
  double* scaled_row = control->work + n;
  for (std::int64_t j = 0; j < k; ++j) {
    const double f = row_k[j];
    row_copy[j] = f;
    scaled_row[j] = same(j) ? f * c : -f * c;
    row_k[j] = -f * c;
  }
  row_copy[k] = 0;
  scaled_row[k] = 0;
  for (std::int64_t j = k + 1; j < n; ++j) {
    double* p = packed_row(A, j) + k;
    const double f = *p;
    row_copy[j] = same(j) ? f : -f;
    *p = f * c;
    // Take rows (4) and (2, 5). Sweeping 0 stores 0.25 and 0.5, and the band update makes the last
    // element 5 - 2 * 0.5 = 4. Sweeping 0 again finds differing statuses, copies -0.5, and
    // restores 4, 2 and 5.
    scaled_row[j] = f * c;
  }

  const double t0 = numhost::time_now();
  bool queued = false;
  for (int i = 0; i < control->threads; ++i) {
    SweepWorkItem& it = control->items[i];
    it.pivot = k;
    it.matrix = A;
    it.scaled_row = scaled_row;
    it.row_copy = row_copy;
    if (numhost::enqueue(control->pool, &it) != 0) {
      // A band left without its update would corrupt the matrix: do it here.
      report_pool_failure("vodrelEnque failed");
      run_sweep_item(nullptr, &it);
    } else {
      queued = true;
    }
  }
  if (queued && numhost::wait_drained(control->pool) != 0) {
    report_pool_failure("zvodlwt failed");
    // Never return while a worker may still write into A.
    while (numhost::wait_drained(control->pool) != 0) {}
  }
  control->wall_time += numhost::time_now() - t0;
  numhost::poll();
}

int sweep_threads(int threads) { return threads < 0 ? numhost::processors() : threads_within(threads, 0); }

// Sweeps the best remaining pivot among first to last, both included, until none passes tol, and
// returns the number of steps. In options, '0' resets status, 'd' records the diagonal in diag,
// 'f' zeroes negligible entries there, and 'z' clears what stays unswept.
std::int64_t sweep_pivots(double* A, std::int64_t first, std::int64_t last, std::int64_t n, char* status, double* diag,
                          double* work, double tol, double* logdet, const char* options, SweepControl* control,
                          int threads) {
  // A threaded control of this call's own; when the pool cannot give it or
  // its arrays, the steps go to the serial service.
  SweepControl* own = nullptr;
  if (control == nullptr && n > kDefaultMinOrder) {
    threads = sweep_threads(threads);
    if (threads > 1) own = new_sweep_control();
    if (own != nullptr && init_parallel_sweep(threads, n, 0, 0, own) != 0) {
      free_parallel_sweep(own);
      delete_sweep_control(own);
      own = nullptr;
    }
  }
  SweepControl* ctl = control != nullptr ? control : own;

  const bool opt_z = has_letter(options, 'z');
  const bool opt_d = has_letter(options, 'd') && diag != nullptr;
  const bool opt_f = has_letter(options, 'f');
  const double bar0 = std::fabs(tol);
  // The sign of step_tol tells sweep whether to judge the pivot's value or its magnitude, matching
  // the choice tol makes for the scores below.
  const double step_tol = tol >= 0 ? (tol < kDblMin ? tol : kDblMin) : -kDblMin;
  if (logdet != nullptr) *logdet = 0;
  if (has_letter(options, '0')) {
    for (std::int64_t j = 0; j < n; ++j) status[j] = '0';
  }
  if (opt_d) {
    for (std::int64_t j = 0; j < n; ++j) {
      const double v = packed_row(A, j)[j];
      diag[j] = opt_f && !std::isgreater(std::fabs(v), kRelPrec) && !std::isnan(v) ? 0.0 : v;
    }
  }

  std::int64_t count = 0;
  // round only limits the number of steps. The candidates are scanned afresh each time because a
  // sweep changes the remaining diagonal.
  for (std::int64_t round = first; round <= last; ++round) {
    std::int64_t best = -1;
    double bar = bar0;
    for (std::int64_t j = first; j <= last; ++j) {
      if (status[j] != '0') continue;
      double score = packed_row(A, j)[j];
      if (diag != nullptr) {
        const double s = std::fabs(diag[j]);
        if (s == 0) continue;
        // The score is the share of the reference diagonal still left: 0.4 remaining of 4 scores
        // 0.1. A zero reference rules the index out.
        score /= s;
      }
      if (tol < 0) score = std::fabs(score);
      if (std::isgreater(score, bar)) {
        best = j;
        // A later index must win by more than the margin, so near ties go to the lowest index
        // whatever the rounding.
        bar = score + kTieMargin;
      }
    }
    if (best < 0) break;
    // The logarithm must be taken before the step, which replaces the pivot by its reciprocal.
    // Pivots 5 and 3.2 add up to log 16, the log determinant of the matrix with rows (4) and (2,
    // 5).
    if (logdet != nullptr) *logdet += std::log(packed_row(A, best)[best]);
    if (ctl != nullptr && ctl->serial && ctl->step != nullptr) {
      ctl->step(A, best, n, status, work, step_tol);
    } else if (ctl != nullptr) {
      sweep(A, best, status, step_tol, ctl);
    } else {
      numhost::serial_sweep(A, best, n, status, work, step_tol);
      numhost::poll();
    }
    ++count;
  }

  if (opt_z) {
    for (std::int64_t t = first; t <= last; ++t) {
      if (status[t] != '0') continue;
      double* row_t = packed_row(A, t);
      for (std::int64_t j = 0; j < t; ++j) row_t[j] = 0;
      for (std::int64_t i = t; i < n; ++i) packed_row(A, i)[t] = 0;
    }
  }
  // Only the control made in this call is released; one passed in stays open for the caller's next
  // steps.
  if (own != nullptr) {
    free_parallel_sweep(own);
    delete_sweep_control(own);
  }
  return count;
}

}  // namespace kovdorv
