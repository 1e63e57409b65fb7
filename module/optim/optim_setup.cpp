// Set-up of an optimiser state: defaults, work arrays, constraint lists.
#include <algorithm>
#include <cstring>
#include <new>

#include "module/abi/messages.h"
#include "module/optim/optimizer.h"

namespace kovdorv {
namespace {

// Prepares an optimiser state in three stages that share OptimState and its storage.
// alloc_constraint_tables fixes the constraint counts and sizes the lists, add_constraint fills
// those lists up to the counts, and init_optimizer derives the array sizes from the parameter and
// constraint counts. param_count must therefore be set before the first constraint is added. The
// vectors own the memory while raw pointers in the state view it, so each pointer is taken again
// whenever its vector is refilled.
template <class T>
T* zeroed(std::vector<T>& v, std::int64_t n) {
  // A negative n gives an empty vector. Assigning may move the buffer, so pointers from an earlier
  // call must be replaced by the returned one.
  v.assign(static_cast<std::size_t>(std::max<std::int64_t>(n, 0)), T{});
  return v.data();
}

// Work arrays kept when their recorded capacity is already large enough.
double* keep_or_grow(std::vector<double>& v, double* current, std::int32_t* capacity, std::int64_t n) {
  if (current != nullptr && *capacity >= n) return current;
  *capacity = static_cast<std::int32_t>(n);
  return zeroed(v, n);
}

}  // namespace

std::unique_ptr<InverseWork> create_inverse_workspace(int n, const InversePrintRequest* request, std::int64_t* size,
                                                      int want_svd_work) {
  if (n < 0) return nullptr;
  try {
    auto w = std::make_unique<InverseWork>();
    w->work = zeroed(w->work_store, 3 * static_cast<std::int64_t>(n));
    w->pivot_letters = zeroed(w->letters_store, n);
    w->capacity = n;
    w->tolerance = 1e-10;
    w->print_request = request;
    w->sweep_options[0] = ' ';
    w->sweep_options[1] = ' ';
    w->sweep_options[2] = 0;
    // 25 bytes per order are three doubles of work and one pivot letter. For n = 4 this gives 164,
    // and the SVD area of 2 * 16 doubles adds 256.
    std::int64_t bytes = 64 + 25 * static_cast<std::int64_t>(n);
    if (want_svd_work != 0) {
      w->svd_work = zeroed(w->svd_store, 2 * static_cast<std::int64_t>(n) * n);
      bytes += 16 * static_cast<std::int64_t>(n) * n;
      w->svd_switch = true;
    }
    if (size != nullptr) *size = bytes;
    return w;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

int alloc_constraint_tables(int equalities, int inequalities, OptimState* s) {
  if (equalities < 0 || inequalities < 0) return 1;
  try {
    s->inequality_count = inequalities;
    s->constraint_count = equalities + inequalities;
    if (s->active_set == nullptr) {
      s->storage.active_set = std::make_unique<ActiveSetWork>();
      s->active_set = s->storage.active_set.get();
    }
    // Without constraints the list pointers are left untouched, but the active-set area already
    // exists for code that reads its counts.
    if (equalities == 0 && inequalities == 0) return 0;
    // Room for every inequality as well as the equalities, since all of them may be active at
    // once.
    s->active_list = zeroed(s->storage.active_list, equalities + inequalities);
    if (inequalities > 0) s->inequality_list = zeroed(s->storage.inequality_list, inequalities);
    return 0;
  } catch (const std::bad_alloc&) {
    return 1;
  }
}

// All checks come before the first change, so a return of 1 leaves the state as it was.
// Coefficients, value slot, name and symbol are kept as pointers, not copied values, and must
// outlive the constraint.
int add_constraint(const std::int32_t* term_params, const double* const* term_coefs, int term_count, double* value_slot,
                   int inequality, const std::int32_t* entry_rows, const std::int32_t* entry_columns,
                   const double* const* entry_coefs, int entry_count, const char* name, const void* symbol,
                   OptimState* s) {
  ActiveSetWork* as = s->active_set;
  if (as == nullptr || term_count < 0) return 1;
  const int p = s->param_count;
  for (int t = 0; t < term_count; ++t)
    if (term_params[t] < 0 || term_params[t] >= p) return 1;
  // Second-derivative entries must name parameters inside the problem.
  for (int e = 0; e < entry_count; ++e)
    if (entry_rows[e] < 0 || entry_rows[e] >= p || entry_columns[e] < 0 || entry_columns[e] >= p) return 1;
  if (inequality != 0) {
    if (as->inequality_entries >= s->inequality_count) return 1;
  } else if (as->equality_count >= s->constraint_count - s->inequality_count) {
    // Equalities occupy the head of the active list; the inequalities need
    // the rest of its capacity when they become active.
    return 1;
  }
  try {
    auto c = std::make_unique<OptimConstraint>();
    c->term_coefs.assign(term_coefs, term_coefs + term_count);
    c->term_params.assign(term_params, term_params + term_count);
    c->value_slot = value_slot;
    c->term_count = term_count;
    c->name = name;
    c->symbol = symbol;
    if (entry_count > 0) {
      auto h = std::make_unique<ConstraintHessian>();
      h->column_start.assign(static_cast<std::size_t>(p) + 1, 0);
      h->entry_rows.assign(static_cast<std::size_t>(entry_count), 0);
      h->entry_coefs.assign(static_cast<std::size_t>(entry_count), nullptr);
      // Counting sort by column: the counts become running sums, so each slot first holds the end
      // of its column. With p = 3 and columns {1, 0, 1} the counts {1, 2, 0, 0} become {1, 3, 3,
      // 3}.
      for (int e = 0; e < entry_count; ++e) ++h->column_start[entry_columns[e]];
      for (int j = 1; j <= p; ++j) h->column_start[j] += h->column_start[j - 1];
      // Each column's entries are placed from the end of its range backwards.
      for (int e = 0; e < entry_count; ++e) {
        // Decrementing before the write turns each end into the column's start, here {0, 1, 3, 3}.
        // The last slot is never decremented, because columns are below p, and keeps the total.
        const int pos = --h->column_start[entry_columns[e]];
        h->entry_rows[pos] = entry_rows[e];
        h->entry_coefs[pos] = entry_coefs[e];
      }
      h->entry_count = entry_count;
      c->hessian_block = std::move(h);
      ++as->hessian_constraints;
    }
    // The lists hold plain pointers. They stay valid when the owning vector grows, because only
    // the unique_ptrs move, not the constraints.
    OptimConstraint* raw = c.get();
    s->storage.constraints.push_back(std::move(c));
    if (inequality != 0) s->inequality_list[as->inequality_entries++] = raw;
    else s->active_list[as->equality_count++] = raw;
    return 0;
  } catch (const std::bad_alloc&) {
    return 2;
  }
}

// Mirrors the sizes used in init_optimizer and must be changed along with them. For p = 3, c = 0
// the terms are 20 + 10 + 20 + 12 + 12 = 74 doubles, or 592 bytes.
std::int64_t optimizer_work_bytes(std::int64_t p, std::int64_t c, bool eigen_inverse) {
  const std::int64_t m = std::max(p, c) + 1, order = p + c + 1, n = m + c;
  const auto packed = [](std::int64_t k) { return k * (k + 1) / 2; };
  std::int64_t doubles = 2 * packed(order) + packed(m) + 5 * m + 3 * n + 4 * p + 4 * c;
  if (c > 0) doubles += 2 * c * p + 2 * p * p;
  if (eigen_inverse) doubles += 2 * n * n;
  return 8 * doubles;
}

int init_optimizer(OptimState* s) {
  // Defaults only where the field is still exactly zero (a NaN stays).
  if (s->constraint_tol == 0.0) s->constraint_tol = 1e-10;
  if (s->multiplier_tol == 0.0) s->multiplier_tol = 0.1;
  if (s->print_width == 0) s->print_width = 7;
  if (s->print_decimals == 0) s->print_decimals = 99;
  if (s->active_set == nullptr && alloc_constraint_tables(0, 0, s) != 0) return 1;

  try {
    auto& st = s->storage;
    ActiveSetWork* as = s->active_set;
    const std::int64_t p = s->param_count;
    const std::int64_t c = s->constraint_count;
    const std::int64_t m = std::max(p, c) + 1;
    // Order of the cross products bordered by the constraints and one more row: p = 3 and c = 3
    // give 7, hence 28 packed elements.
    const std::int64_t order = p + c + 1;

    s->base_params = zeroed(st.base_params, p);
    s->params = zeroed(st.params, p);
    s->grad_row = zeroed(st.grad_row, p + 1);
    as->step_vector = zeroed(as->step_store, p + c + 2);
    s->xpx = zeroed(st.xpx, packed_size(order));
    s->xpx_bytes = static_cast<std::int32_t>(packed_size(order) * 8);
    as->saved_xpx = zeroed(as->saved_store, packed_size(order));
    s->work_packed = keep_or_grow(st.work_packed, s->work_packed, &s->work_packed_capacity, packed_size(m));
    s->work_a = keep_or_grow(st.work_a, s->work_a, &s->work_a_capacity, 2 * m);
    s->work_b = keep_or_grow(st.work_b, s->work_b, &s->work_b_capacity, m);
    s->work_c = keep_or_grow(st.work_c, s->work_c, &s->work_c_capacity, m);
    as->sweep_letters = zeroed(as->sweep_letters_store, m);

    // The workspace keeps the address of this request, so it lives in the state's storage. The
    // print defaults must be filled in before it is built.
    st.print_request = InversePrintRequest{kOptimCatalogue, optim_msg::kInverseTitle, s->param_names, s->print_width,
                                           s->print_decimals};
    std::int64_t size = 0;
    st.inverse_work = create_inverse_workspace(static_cast<int>(m + c), &st.print_request, &size, s->eigen_inverse);
    if (!st.inverse_work) return 1;
    // The assignment above freed any earlier workspace, so both views into it are renewed here.
    s->inverse_work = st.inverse_work.get();
    as->inverse_letters = s->inverse_work->pivot_letters;
    // Replaces the workspace's own default, even when singular_tol is zero.
    s->inverse_work->tolerance = s->singular_tol;
    // Creation turns the switch on when SVD work is requested; the memory stays but the switch
    // starts off.
    s->inverse_work->svd_switch = false;

    as->multipliers = zeroed(as->mult_store, c);
    s->active_values = zeroed(st.active_values, c);
    as->second_multipliers = zeroed(as->mult2_store, c);
    std::memset(s->caption_label, ' ', 8);
    s->caption_label[8] = 0;

    if (c > 0) {
      as->active_letters = zeroed(as->active_letters_store, c);
      as->reflectors = zeroed(as->refl_store, packed_size(p));
      as->reflector_scales = zeroed(as->scale_store, c);
      zeroed(as->grad_block, c * p);
      zeroed(as->factor_block, c * p);
      // Row pointers into one contiguous block: with p = 3, row 2 starts at element 6. They are
      // rebuilt after the block is sized, as it may have moved.
      as->grad_ptrs.assign(static_cast<std::size_t>(c), nullptr);
      as->factor_ptrs.assign(static_cast<std::size_t>(c), nullptr);
      for (std::int64_t j = 0; j < c; ++j) {
        as->grad_ptrs[j] = as->grad_block.data() + j * p;
        as->factor_ptrs[j] = as->factor_block.data() + j * p;
      }
      as->active_gradients = as->grad_ptrs.data();
      as->factor_rows = as->factor_ptrs.data();
      zeroed(as->q_block, p * p);
      as->q_ptrs.assign(static_cast<std::size_t>(p), nullptr);
      for (std::int64_t i = 0; i < p; ++i) as->q_ptrs[i] = as->q_block.data() + i * p;
      as->q_rows = as->q_ptrs.data();
      // Only the pointer slots are made here; they stay null until a basis is set.
      as->null_ptrs.assign(static_cast<std::size_t>(p), nullptr);
      as->null_basis = as->null_ptrs.data();
      as->correction_step = zeroed(as->corr_store, std::max(p, c));
      as->correction_gradient = zeroed(as->corr_grad_store, p);
      s->param_index = zeroed(st.param_index, p);
      for (std::int64_t i = 0; i < p; ++i) s->param_index[i] = static_cast<std::int32_t>(i);
    }

    LineSearchControl& ls = s->line_search;
    ls.mode = s->search_mode;
    ls.step = 1.0;
    ls.prev_step = 1.0;
    // Shares the gradient row instead of copying it, so this must follow the allocation of
    // grad_row.
    ls.gradient = s->grad_row;
    ls.user = s;
    return 0;
  } catch (const std::bad_alloc&) {
    return 1;
  }
}

}  // namespace kovdorv
