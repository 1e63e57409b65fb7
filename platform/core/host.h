// The host: the records handed to the module at load, the kernel-service
// table, memory pools, options, messages and the state of the running step.
//
// One Host serves the module at a time: the service functions, which the
// module calls without a context argument, find it through Host::current().
// Areas of the platform add their services with their install function (see
// platform/runtime/runtime.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "module/abi/host_records.h"
#include "platform/core/catalogue.h"
#include "platform/core/log.h"
#include "platform/core/nv_store.h"
#include "platform/core/pool.h"
#include "platform/core/step_state.h"
#include "platform/core/system_info.h"

namespace kovdorv {
struct ProcOptions;
}  // namespace kovdorv

namespace kov {

class ServiceTable;

// The text of the procedure step being run, for the statement parser: from
// the procedure statement to its "run;", with where it came from.
struct StepSource {
  std::string text;
  std::string file;    // program file name, for messages
  int first_line = 1;  // line of the file where `text` starts
  int index = 0;       // 1-based number of the step in the program
};

// A memory pool as the module sees it (the MemoryPool entries) with our
// tracked pool behind it.
struct HostPool : kovdorv::MemoryPool {
  HostPool(std::string name, PoolEvents events);
  Pool pool;
};

// Factories of host extensions by name. A factory returns a new extension
// whose release entry frees it; null means it cannot be made.
class ExtensionRegistry {
 public:
  using Factory = std::function<kovdorv::HostExtension*()>;
  void add(std::string_view name, Factory factory);
  void disable(std::string_view name);  // loads of this name fail (failure-path tests, --disable-ext)
  void enable(std::string_view name);
  bool has(std::string_view name) const;
  // Null when the name is unknown, disabled, or its factory fails.
  kovdorv::HostExtension* load(std::string_view name) const;

 private:
  static std::string key(std::string_view name);
  std::map<std::string, Factory> factories_;
  std::map<std::string, bool> disabled_;
};

// The places where the host looks at a pending interrupt and, when there is
// one, hands it to the step's interrupt handler: at each of them the host has
// nothing half done, so the handler may abandon the work in progress.
enum class SafePoint {
  Pass,       // a pass over the observations of a BY group starts (data-set rewind)
  SweepStep,  // the kernel's poll service: after each sweep step of the numerical library, at each grid point
};

// What happens when module code raises a floating-point fault or its own
// exception through the raise service.
enum class RaisePolicy { Continue, Escalate };

// Known structured-exception codes.
inline constexpr uint32_t kRaiseOverflow = 0xC0000091u;
inline constexpr uint32_t kRaiseDivideByZero = 0xC000008Eu;
inline constexpr uint32_t kRaiseInvalid = 0xC0000090u;
inline constexpr uint32_t kRaisePow = 0xE0000001u;
const char* raise_code_text(uint32_t code);

// Where a run reads and writes: set by the command, read by the areas.
struct RunSettings {
  std::string data_dir = ".";  // CSV data sets are looked up here
  std::string out_dir = ".";   // output data sets are written here
  std::string listing_path;    // empty: standard output
  std::string log_path;        // empty: standard error
  std::string html_path;       // empty: no HTML document
  std::string json_path;       // empty: no JSON document
};

// The value of one BY variable in the BY group being read, with the
// variable's format (empty name and zero width: none), for the BY line that
// heads the group's output.
struct ByValue {
  std::string name;
  bool numeric = true;
  double number = 0;
  std::string text;    // character values, trailing blanks removed
  std::string format;  // format name as the variable carries it ("F", "BEST", "PVALUE6.4"), or empty
  int16_t format_width = 0;
  int16_t format_decimals = 0;
};

// Titles and footnotes set by global statements of the program, by line
// number (1 to 10); the output area shows them with each step's output.
struct GlobalTitles {
  std::map<int, std::string> titles;
  std::map<int, std::string> footnotes;
};

class Host {
 public:
  Host();
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // The host whose services are installed (set by install_core), or null.
  static Host* current();
  static void set_current(Host* host);

  // ---- records handed to the module ----
  kovdorv::HostContext* context() { return &context_; }
  kovdorv::KernelServices* kernel() { return &kernel_; }
  kovdorv::HostSession* session() { return &session_; }
  kovdorv::StepRecord* step_record() { return &step_record_; }
  kovdorv::HostOwner* owner() { return &owner_; }
  ServiceTable& services() { return *services_; }
  uint32_t cpu_feature_word() const { return feature_word_; }
  // Overrides the feature word (e.g. 0 to force the generic code paths).
  void set_cpu_feature_word(uint32_t word);

  // ---- parts of the host ----
  NameValueStore& nv() { return nv_; }
  SystemOptions& options() { return options_; }
  MacroVariables& macros() { return macros_; }
  TextObjects& texts() { return texts_; }
  Log& log() { return log_; }
  const Catalogue& catalogue() const { return *catalogue_; }
  ExtensionRegistry& extensions() { return extensions_; }
  RunSettings& settings() { return settings_; }
  GlobalTitles& titles() { return titles_; }
  HostPool* main_pool() { return &main_pool_; }
  HostPool* second_pool() { return &second_pool_; }

  // ---- pools made by host_mem_pool_create ----
  HostPool* create_pool(std::string name);
  bool destroy_pool(kovdorv::MemoryPool* pool);  // false when the pool is not one of ours
  std::size_t created_pool_count() const { return created_pools_.size(); }

  // ---- the running step ----
  // Starts a step: clears the return code, macro variables, shortfall,
  // handlers and the termination callback.
  void begin_step();
  // Ends a step: calls the termination callback (once), then destroys the
  // pools made during the step. Returns the step's return code.
  int32_t end_step();
  bool in_step() const { return in_step_; }
  void set_step_source(StepSource source) { step_source_ = std::move(source); }
  const StepSource& step_source() const { return step_source_; }
  ReturnCode& rc() { return rc_; }
  int32_t set_rc(int32_t code) { return rc_.set(code); }
  int32_t shortfall() const { return shortfall_.load(std::memory_order_relaxed); }
  void set_termination_callback(kovdorv::TermCallback cb) { term_callback_ = cb; }
  kovdorv::TermCallback termination_callback() const { return term_callback_; }
  void set_handler(int32_t kind, kovdorv::InterruptHandler h);
  kovdorv::InterruptHandler handler(int32_t kind) const;

  // ---- BY groups ----
  // The procedure's input data set (DATA=) of the running step, as the
  // parser handed it to the procedure in the step's statements; null when
  // there is none (yet). Only this data set's BY groups head the output.
  kovdorv::DataSet* step_input() const;
  // Whether the running step has BY variables; true outside a step and
  // before its statements are known, where a message cannot tell.
  bool step_has_by() const;
  // The BY group of the step's input data set that starts (empty: none, or
  // no BY variables). The listener (the output area) makes the BY line of it.
  void set_by_group(std::vector<ByValue> values);
  const std::vector<ByValue>& by_group() const { return by_group_; }
  void set_by_group_listener(std::function<void(const std::vector<ByValue>&)> listener) {
    by_group_listener_ = std::move(listener);
  }

  // ---- interrupts ----
  // Asks for the running step to be interrupted (Ctrl-C). Only sets a flag:
  // safe to call from a signal handler or another thread.
  static void request_interrupt();
  static bool interrupt_pending();
  static void clear_interrupt();
  // The interrupts requested since the process began, those handed to a
  // step included (never cleared): work beside the step (the graphs'
  // conversion on the drawing threads) stops once one has come since it began.
  static std::uint64_t interrupt_requests();
  // A safe point: calls the test hook, then, when an interrupt is pending and
  // the step has installed its interrupt handler, clears the request and calls
  // the handler on this thread (it normally does not return: it unwinds to the
  // procedure's recovery point). Without a handler the request stays pending.
  void poll_interrupt(SafePoint where);
  // Whether the running (or last) step was handed an interrupt: its work was
  // cut short even when it went on and ended with warnings only.
  bool step_interrupted() const { return step_interrupted_.load(std::memory_order_relaxed); }
  // Test hook: called at every safe point before the request is looked at; it
  // may call request_interrupt() to interrupt the step exactly there.
  void set_safe_point_hook(std::function<void(SafePoint)> hook) { safe_point_hook_ = std::move(hook); }

  // ---- messages ----
  // Issues a catalogue message to the log. Unknown numbers and argument
  // mismatches are internal errors; the text is still written as well as it can be.
  void issue(int32_t catalogue, int32_t number, const kovdorv::HostArg* args, int32_t count);
  // Formats a catalogue message; false (after an internal error) when it is unknown.
  // In a step without BY variables a message with a text of its own for
  // that case (CatalogueEntry::text_without_by) takes it.
  bool message_text(int32_t catalogue, int32_t number, const kovdorv::HostArg* args, int32_t count, std::string* out,
                    const CatalogueEntry** entry = nullptr);
  // Formats `format` with the arguments, reporting a mismatch as an internal
  // error naming `where`.
  std::string format(std::string_view where, std::string_view format, const kovdorv::HostArg* args, int32_t count);
  void internal_error(std::string_view text);
  int64_t internal_error_count() const { return log_.count(LogKind::Internal); }

  // ---- faults ----
  void set_raise_policy(RaisePolicy p) { raise_policy_ = p; }
  RaisePolicy raise_policy() const { return raise_policy_; }
  // Called when a fault (its code) or an allocation failure (code 0) is
  // escalated; it may not return (it jumps to a recovery point). Without it,
  // escalation only logs.
  void set_escalation(std::function<void(uint32_t code)> f) { escalate_ = std::move(f); }
  void raise(uint32_t code);
  int64_t raise_count(uint32_t code) const;

  // Allocation failure inside the pools: counted, logged, and in a step the
  // return code becomes at least 1016; escalated when an escalation is set.
  void on_shortfall(const std::string& pool, std::size_t bytes);

 private:
  void fill_kernel();
  // The running step's procedure options (its first statement); null
  // before the statements are known.
  const kovdorv::ProcOptions* step_proc() const;

  kovdorv::HostContext context_{};
  kovdorv::HostSession session_{};
  kovdorv::StepRecord step_record_{};
  kovdorv::HostOwner owner_{};
  kovdorv::HostTextHandling text_handling_{};
  kovdorv::HostProcessorInfo processor_{};
  uint32_t feature_word_ = 0;
  uint8_t upcase_[256] = {};

  kovdorv::KernelServices kernel_{};
  kovdorv::MessageInterface messages_{};
  kovdorv::Transcoder transcoder_{};
  kovdorv::RaiseService raise_service_{};

  std::unique_ptr<ServiceTable> services_;

  Log log_;
  NameValueStore nv_;
  SystemOptions options_;
  MacroVariables macros_;
  TextObjects texts_;
  const Catalogue* catalogue_;
  ExtensionRegistry extensions_;
  RunSettings settings_;
  GlobalTitles titles_;
  HostPool main_pool_;
  HostPool second_pool_;
  std::list<std::unique_ptr<HostPool>> created_pools_;

  ReturnCode rc_;
  bool in_step_ = false;
  std::atomic<bool> step_interrupted_{false};
  StepSource step_source_;
  // Bytes asked for and not had in this step (saturating); refit workers add
  // to it together.
  std::atomic<int32_t> shortfall_{0};
  kovdorv::TermCallback term_callback_ = nullptr;
  std::map<int32_t, kovdorv::InterruptHandler> handlers_;
  std::function<void(SafePoint)> safe_point_hook_;
  std::vector<ByValue> by_group_;
  std::function<void(const std::vector<ByValue>&)> by_group_listener_;
  static std::atomic<bool> interrupt_requested_;
  static std::atomic<std::uint64_t> interrupt_requests_;

  RaisePolicy raise_policy_ = RaisePolicy::Continue;
  std::function<void(uint32_t)> escalate_;
  std::map<uint32_t, int64_t> raise_counts_;
};

}  // namespace kov
