// The guard of a thread's entry and of a module boundary: nothing that the
// code it runs throws goes past it, and what did is told apart. Memory that
// ran out (std::bad_alloc, or std::length_error: a size that cannot be had)
// is the step's memory error, for the caller to report with its return
// code; anything else is an internal error with its message, never taken
// for an ordinary outcome (a failed refit, a task done).
#pragma once

#include <cstdio>
#include <exception>
#include <new>
#include <stdexcept>
#include <utility>

namespace kov {

// `unwound`: not an exception of the C++ library's kind: the procedure's
// jump to its recovery point, which the host starts when it escalates a
// fault, a failed allocation of its pools or an interrupt (and has said
// which).
enum class Escaped { nothing, memory, other, unwound };

// What escaped, and the text of an exception other than a memory failure
// (kept without allocating: memory may be what is missing).
struct GuardOutcome {
  Escaped escaped = Escaped::nothing;
  char what[200] = {};
};

template <class F>
GuardOutcome guarded(F&& f) noexcept {
  GuardOutcome out;
  try {
    std::forward<F>(f)();
  } catch (const std::bad_alloc&) {
    out.escaped = Escaped::memory;
  } catch (const std::length_error&) {
    out.escaped = Escaped::memory;
  } catch (const std::exception& e) {
    out.escaped = Escaped::other;
    std::snprintf(out.what, sizeof out.what, "%s", e.what());
  } catch (...) {
    out.escaped = Escaped::unwound;
  }
  return out;
}

}  // namespace kov
