// The contract's operations (module/abi/refit_engine.h) on an engine
// (engine.h): creation, the parameters and variables bound in its program,
// submission of tasks, run, wait, collect and release, and the extension
// object the host registers as "qzmarn".
#include "platform/refit/refit_engine.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "module/abi/thread_count.h"
#include "platform/core/host.h"
#include "platform/ext/thread_pool.h"
#include "platform/refit/engine.h"
#include "platform/refit/engine_counters.h"

namespace kov {
namespace {

using kovdorv::RefitResult;
using kovdorv::RefitTask;
using refit::Engine;

Engine& as_engine(kovdorv::RefitEngine* e) { return *static_cast<Engine*>(e); }

// What the engine could not get for want of memory, as its own error in the
// host's log (the procedure then ends its refits without naming it): memory
// for its program, its records, its tasks, to start its threads, or for the
// work of a refit. Returns `code` (also when the error itself cannot be
// written for want of memory).
enum class Shortfall { Program, Records, Tasks, Threads, Refit };
std::int32_t no_memory(Shortfall what, std::int32_t threads, std::int32_t code = kovdorv::kRefitNoMemory) noexcept {
  Host* h = Host::current();
  if (h == nullptr) return code;
  // Made without allocating: memory is what is missing, and an error that
  // could not be written would leave the step failing without a word.
  const char* need = "for the work of its refits";
  switch (what) {
    case Shortfall::Program: need = "for its program"; break;
    case Shortfall::Records: need = "for the records of its observations"; break;
    case Shortfall::Tasks: need = "for its tasks"; break;
    case Shortfall::Threads: need = nullptr; break;
    case Shortfall::Refit: break;
  }
  char text[160];
  if (need != nullptr) std::snprintf(text, sizeof text, "The refit engine had no memory %s.", need);
  else if (threads == 1) std::snprintf(text, sizeof text, "The refit engine had no memory to start its thread.");
  else
    std::snprintf(text, sizeof text, "The refit engine had no memory to start its %d threads.",
                  static_cast<int>(threads));
  try {
    h->log().write(LogKind::Error, text);
  } catch (const std::exception&) {
    // The procedure still ends its refits with its own error.
  }
  return code;
}

// A result whose memory ran short passed on with its error; any other as it is.
std::int32_t named(std::int32_t st, Shortfall what, std::int32_t threads) {
  return st == kovdorv::kRefitNoMemory ? no_memory(what, threads) : st;
}

std::int32_t set_parameters(kovdorv::RefitEngine* self, std::int64_t, const kovdorv::RefitParameterRecord* r,
                            std::int32_t count) {
  Engine& e = as_engine(self);
  try {
    return named(e.compiled.set_parameters(r, count, e.description.parameter_count), Shortfall::Program, e.threads);
  } catch (const std::bad_alloc&) {
    return no_memory(Shortfall::Program, e.threads);
  }
}

std::int32_t set_variables(kovdorv::RefitEngine* self, std::int64_t, const kovdorv::RefitVariableRecord* r,
                           std::int32_t count) {
  Engine& e = as_engine(self);
  try {
    return named(e.compiled.set_variables(r, count, e.description, e.provider.record_size), Shortfall::Program,
                 e.threads);
  } catch (const std::bad_alloc&) {
    return no_memory(Shortfall::Program, e.threads);
  }
}

std::int32_t attach_provider(kovdorv::RefitEngine* self, std::int64_t, const kovdorv::RefitDataProvider* p,
                             std::int32_t, std::int64_t) {
  Engine& e = as_engine(self);
  if (p == nullptr || e.busy()) return kovdorv::kRefitRefused;
  try {
    e.take_provider(*p);
  } catch (const std::bad_alloc&) {
    return no_memory(Shortfall::Records, e.threads);
  }
  return 0;
}

std::int32_t submit_tasks(kovdorv::RefitEngine* self, std::int64_t, const RefitTask* t, std::int32_t count) {
  Engine& e = as_engine(self);
  if (count < 0 || (count > 0 && t == nullptr)) return kovdorv::kRefitRefused;
  const std::size_t p = static_cast<std::size_t>(e.description.parameter_count);
  const std::size_t mask_bytes = static_cast<std::size_t>((std::max(e.provider.record_count, 0) + 7) / 8);
  try {
    std::vector<refit::TaskCopy>& tasks = e.filling_batch().tasks;
    for (std::int32_t i = 0; i < count; ++i) {
      refit::TaskCopy c;
      if (!refit::copy_task(t[i], p, mask_bytes, e.description.second_derivatives != 0, c))
        return kovdorv::kRefitRefused;
      tasks.push_back(std::move(c));
    }
  } catch (const std::bad_alloc&) {
    return no_memory(Shortfall::Tasks, e.threads);
  }
  return 0;
}

// Queues the slots' items on the pool. When the pool refuses one, the tasks
// these slots would have taken are taken by the items already queued, or
// here, on the first slot, when this run queued none.
void queue_items(Engine& e, const std::vector<refit::WorkerSlot*>& slots) {
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (e.pool->vodrelEnque(e.pool, slots[i], 0, 0, 0) == 0) continue;
    {
      std::lock_guard<std::mutex> lock(e.mutex);
      for (std::size_t j = i == 0 ? 1 : i; j < slots.size(); ++j) {
        slots[j]->queued = false;
        --e.active;
      }
    }
    if (i == 0) e.run_tasks(*slots[0]);
    break;
  }
}

std::int32_t run(kovdorv::RefitEngine* self, std::int64_t) {
  Engine& e = as_engine(self);
  if (const std::int32_t st = e.compiled.finish(); st != 0) return named(st, Shortfall::Program, e.threads);
  if (!e.records_loaded) {
    if (const std::int32_t st = e.load_records(); st != 0) return named(st, Shortfall::Records, e.threads);
  }
  if (!e.open_pool()) return no_memory(Shortfall::Threads, e.threads, kovdorv::kRefitNoThreads);
  std::unique_ptr<refit::Batch> batch;
  std::vector<refit::WorkerSlot*> slots;
  try {
    e.filling_batch();
    batch = std::move(e.filling);
    batch->outcomes.assign(batch->tasks.size(), refit::TaskOutcome{});
    slots.reserve(e.workers.size());
  } catch (const std::bad_alloc&) {
    return no_memory(Shortfall::Tasks, e.threads);
  }
  {
    std::lock_guard<std::mutex> lock(e.mutex);
    try {
      e.queued.push_back(std::move(batch));
    } catch (const std::bad_alloc&) {
      return no_memory(Shortfall::Tasks, e.threads);
    }
    if (e.queued.size() == 1) {
      e.caller_cpu0 = refit::thread_cpu_ns();
      e.wall0 = refit::wall_ns();
    }
    e.slots_to_queue(slots);
  }
  queue_items(e, slots);
  std::lock_guard<std::mutex> lock(e.mutex);
  if (e.active == 0) e.fail_untaken_tasks();  // no slot could run them
  return 0;
}

std::int32_t wait(kovdorv::RefitEngine* self, std::int64_t) {
  Engine& e = as_engine(self);
  std::unique_lock<std::mutex> lock(e.mutex);
  if (e.queued.empty()) return 0;
  e.changed.wait(lock, [&] { return e.queued.front()->done(); });
  e.collected = std::move(e.queued.front());
  e.queued.pop_front();
  const bool last = e.queued.empty();
  refit::add_batch(last, last ? refit::thread_cpu_ns() - e.caller_cpu0 : 0, last ? refit::wall_ns() - e.wall0 : 0);
  return 0;
}

std::int32_t collect(kovdorv::RefitEngine* self, std::int64_t, std::int64_t, std::int32_t, const RefitResult** slots) {
  Engine& e = as_engine(self);
  if (slots == nullptr) return kovdorv::kRefitRefused;
  if (e.collected == nullptr) return 0;
  bool untaken = false, short_of_memory = false;
  for (std::size_t t = 0; t < e.collected->outcomes.size(); ++t) {
    refit::TaskOutcome& o = e.collected->outcomes[t];
    o.result.estimates = o.estimates.empty() ? nullptr : o.estimates.data();
    o.result.sse = &o.sse;
    slots[t] = &o.result;
    untaken = untaken || o.result.status == kovdorv::kRefitNoWorker;
    short_of_memory = short_of_memory || o.result.status == kovdorv::kRefitNoMemoryForTask;
  }
  // Tasks no thread could take: none could make its instance of the program.
  if (untaken) no_memory(Shortfall::Threads, e.threads);
  // Refits that ran out of memory: their results are not those of the data.
  if (short_of_memory) no_memory(Shortfall::Refit, e.threads);
  return 0;
}

void release(kovdorv::RefitEngine* self) {
  if (self == nullptr) return;
  Engine& e = as_engine(self);
  {
    // A batch still queued is given up: no task of it starts, a running one
    // stops at its next pass, and the items end.
    std::unique_lock<std::mutex> lock(e.mutex);
    e.stopping.store(true, std::memory_order_relaxed);
    e.stop_untaken_tasks();
    e.changed.wait(lock, [&] { return e.active == 0; });
  }
  if (e.pool != nullptr) {
    // Until every item has left the pool's hands too.
    DrainSignal drained;
    if (e.pool->signal_when_drained(e.pool, &drained) == 0) drained.wait();
    e.pool->reset(e.pool);
  }
  delete &e;
}

bool acceptable(const kovdorv::RefitEngineDescription* d) {
  if (d == nullptr || d->program_text == nullptr || d->program_length <= 0 || d->parameter_count < 0 ||
      d->carried_count < 0 || d->variable_count < 0 || d->optimizer == nullptr || d->optimizer->minimise == nullptr)
    return false;
  return d->objective_name != nullptr &&
         std::string_view(d->objective_name, static_cast<std::size_t>(std::max(d->objective_length, 0))) ==
             kovdorv::kRefitObjectiveName;
}

// An engine for an acceptable description, or null when its program does
// not compile; std::bad_alloc passes.
kovdorv::RefitEngine* make_engine(const kovdorv::RefitEngineDescription& d) {
  auto e = std::make_unique<Engine>();
  e->description = d;
  e->text.assign(d.program_text, static_cast<std::size_t>(d.program_length));
  e->description.program_text = e->text.c_str();
  e->description.objective_name = kovdorv::kRefitObjectiveName;
  e->description.refusal = nullptr;
  e->take_provider(d.provider);
  e->compiled.want_second = d.second_derivatives != 0;
  // The procedure decided the count (NTHREADS=, within 1 and the
  // processors); the same rule keeps a direct caller's count in range.
  e->threads = kovdorv::threads_within(d.thread_count, d.cpu_count);
  try {
    const lang::InterruptsIgnoredWhileCompiling refits_stop_themselves;
    e->compiled.program = lang::Program::parse(e->text, "refit");
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    return nullptr;
  }
  e->set_parameters = &set_parameters;
  e->set_variables = &set_variables;
  e->attach_provider = &attach_provider;
  e->submit_tasks = &submit_tasks;
  e->run = &run;
  e->wait = &wait;
  e->collect = &collect;
  e->release = &release;
  return e.release();
}

kovdorv::RefitEngine* create_engine(kovdorv::RefitExtension*, std::int64_t, const kovdorv::RefitEngineDescription* d) {
  if (d != nullptr && d->refusal != nullptr) *d->refusal = kovdorv::kRefitRefused;
  if (!acceptable(d)) return nullptr;
  try {
    kovdorv::RefitEngine* e = make_engine(*d);
    if (e != nullptr && d->refusal != nullptr) *d->refusal = 0;
    return e;
  } catch (const std::bad_alloc&) {
    if (d->refusal != nullptr) *d->refusal = no_memory(Shortfall::Program, d->thread_count);
    return nullptr;
  }
}

void release_extension(kovdorv::HostExtension* self) { delete static_cast<kovdorv::RefitExtension*>(self); }

}  // namespace

kovdorv::HostExtension* make_refit_extension() {
  auto* ext = new kovdorv::RefitExtension();
  ext->release = &release_extension;
  ext->name = u"qzmarn";
  ext->create_engine = &create_engine;
  return ext;
}

}  // namespace kov
