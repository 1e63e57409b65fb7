// The pivoted sweep of packed symmetric matrices.
//
// A pivot-status string holds one letter per pivot: '0' not swept, '1'
// swept; a step turns '1' into '0' and any other letter into '1' (the
// generalised inverse marks excluded pivots '2'; they count as not swept and
// are never chosen). After the pivots S are swept, the packed triangle holds
// inv(M_SS) on S x S, the Schur complement M_UU - M_US inv(M_SS) M_SU on the
// unswept U x U, and v = M_US inv(M_SS) on the cross terms, stored as v at
// (i, j) when i > j and as -v when i < j (i unswept, j swept). Sweeping a
// pivot twice undoes it.
#pragma once

#include <cstdint>

#include "module/numeric/packed.h"

namespace kovdorv {

struct SweepWorkItem {
  std::int64_t first_row;
  std::int64_t end_row;
  std::int64_t order;
  std::int64_t pivot;
  double* matrix;
  double* scaled_row;
  double* row_copy;
};

// One serial sweep step of pivot k on the packed matrix A of order n (work:
// n doubles), run in place of the host's serial sweep service and its
// interrupt poll. Callers off the procedure's thread give one of their own
// through SweepControl::step.
using SweepStepFn = void (*)(double* A, std::int64_t k, std::int64_t n, char* status, double* work, double step_tol);

struct SweepControl {
  void* extension;  // the loaded thread-pool extension, or null
  void* pool;       // the pool made from it, or null
  int threads;      // work items (one band of rows each)
  std::int64_t order;
  SweepWorkItem* items;
  double* work;          // serial: n doubles; threaded: row copy then scaled row (2n)
  unsigned char serial;  // nonzero: every step goes to the host's serial sweep
  double wall_time;      // elapsed time of the threaded steps, seconds
  SweepStepFn step;      // serial steps: this function instead of the host's service (null: the service)
};

// Sweeps the candidate pivots first..last of the packed matrix A (order n),
// always the '0' pivot whose score (diagonal over |diag[j]|, or the raw
// diagonal without diag; its magnitude when tol < 0) is largest, until none
// beats |tol|; later candidates must beat the best by more than 1.05e-8.
// Returns the number of steps started.
//   diag    per-pivot scale (may be null; option 'd' fills it, and without
//           it 'd' is ignored)
//   work    n doubles
//   logdet  receives the sum of ln of the chosen pivots, or null
//   options '0' reset status; 'd' copy the diagonal into diag; 'f' with 'd',
//           store |values| <= 2^-53 as 0; 'z' zero row and column of every
//           pivot in range left at '0'
//   control a SweepControl set up by the caller, or null; a serial control
//           with a step function runs its steps on `work`
//   threads threads for orders above 250 (negative: the host's processor
//           count); only used without a control
// The threads of sweep_pivots for a `threads` argument: negative, the host's
// processors (numhost::processors); else `threads` within 1 and the most
// threads of a pool.
int sweep_threads(int threads);
std::int64_t sweep_pivots(double* A, std::int64_t first, std::int64_t last, std::int64_t n, char* status, double* diag,
                          double* work, double tol, double* logdet, const char* options, SweepControl* control,
                          int threads);

// A sweep control, zero-filled, from the host's second pool (null when the
// pool cannot give it), and its return to the pool (null does nothing).
SweepControl* new_sweep_control();
void delete_sweep_control(SweepControl* control);

// Sets up control for sweeps of order n (min_order 0 means 250): serial when
// threads < 2 or n < min_order (unless force), else threaded with one band
// per thread on the host's thread pool. Its arrays come zero-filled from the
// host's second pool. Returns 0, or 1 when the pool could not give them
// (free_parallel_sweep then gives back what it did give).
int init_parallel_sweep(int threads, std::int64_t n, std::int64_t min_order, int force, SweepControl* control);
// One sweep step on pivot k through control.
void sweep(double* A, std::int64_t k, char* status, double step_tol, SweepControl* control);
// Releases what init_parallel_sweep made (not the control itself): the
// arrays go back to the pool, the thread pool is closed.
void free_parallel_sweep(SweepControl* control);

// The pool's worker: updates the rows of one band; returns its row count.
// Runs its AVX2 or its generic build, chosen once (module/host/code_paths.h).
int run_sweep_item(void* ignored, void* item);
int run_sweep_item_generic(void* ignored, void* item);
int run_sweep_item_avx(void* ignored, void* item);
// The same band update with the work item as its only argument, in both
// builds; nothing calls them.
int update_sweep_band_generic(const SweepWorkItem* item);
int update_sweep_band_avx(const SweepWorkItem* item);

}  // namespace kovdorv
