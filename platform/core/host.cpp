#include "platform/core/host.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <new>

#include "module/abi/statement_records.h"
#include "platform/core/format.h"
#include "platform/core/service_table.h"

namespace kov {

using namespace kovdorv;

namespace {

std::atomic<Host*> g_current{nullptr};

// ---- memory pool entries ----
void* pool_allocate(MemoryPool* p, int64_t size, uint32_t flags) {
  auto* hp = static_cast<HostPool*>(p);
  if (size < 0) {
    if (Host* h = Host::current()) h->internal_error("a negative size was asked of pool '" + hp->pool.name() + "'");
    return nullptr;
  }
  return hp->pool.allocate(static_cast<std::size_t>(size), flags);
}

void pool_free(MemoryPool* p, void* block, int32_t, int32_t) { static_cast<HostPool*>(p)->pool.release(block); }

// ---- kernel-service entries ----
HostExtension* k_extension_load(KernelServices*, const char16_t* name, int32_t length, int64_t) {
  Host* h = Host::current();
  if (!h || !name) return nullptr;
  std::size_t n = 0;
  if (length > 0) n = static_cast<std::size_t>(length);
  else
    while (name[n]) ++n;
  std::string text = utf16_to_utf8(std::u16string_view(name, n));
  HostExtension* ext = h->extensions().load(text);
  if (!ext) h->log().write(LogKind::Info, "Extension '" + text + "' is not available.");
  return ext;
}

const HostSelfInfo* k_self_info(KernelServices*) {
  static const HostSelfInfo info{static_cast<uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ULL ^
                                 static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
  return &info;
}

std::u16string_view wide_name(const char16_t* name, int32_t length) {
  if (!name) return {};
  std::size_t n = 0;
  if (length > 0) n = static_cast<std::size_t>(length);
  else
    while (name[n]) ++n;
  return {name, n};
}

uint8_t k_opt_is_set(KernelServices*, const char16_t* name, int32_t length) {
  Host* h = Host::current();
  return h && name && h->nv().is_set(wide_name(name, length)) ? 1 : 0;
}

int32_t k_nv_get(KernelServices*, const char16_t* name, int32_t length, int32_t type, void* value, int64_t* size) {
  Host* h = Host::current();
  if (!h || !name || !size) return static_cast<int32_t>(kNvBadRequest);
  uint64_t stored = 0;
  uint32_t st =
      h->nv().get(wide_name(name, length), type, value, *size > 0 ? static_cast<uint64_t>(*size) : 0, &stored);
  *size = static_cast<int64_t>(stored);
  return static_cast<int32_t>(st);
}

int32_t k_nv_set(KernelServices*, const char16_t* name, int32_t length, int32_t, int32_t type, const void* value,
                 int64_t size, int64_t, int64_t) {
  Host* h = Host::current();
  if (!h || !name || size < 0) return static_cast<int32_t>(kNvBadRequest);
  return static_cast<int32_t>(h->nv().set(wide_name(name, length), type, value, static_cast<uint64_t>(size)));
}

int32_t k_query(int64_t, void* record, uint32_t code) {
  Host* h = Host::current();
  if (!record) return 1;
  switch (code) {
    case QUERY_CLOCK: {
      auto* r = static_cast<HostClockPair*>(record);
      r->reading = steady_seconds();
      r->origin = 0.0;
      return 0;
    }
    case QUERY_SYSTEM: {
      auto* r = static_cast<HostSystemRecord*>(record);
      *r = HostSystemRecord{};
      r->host_words[0] = static_cast<uint64_t>(::getpid());
      r->system_value = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
                        (static_cast<uint64_t>(::getpid()) << 32);
      return 0;
    }
    case QUERY_CPU: {
      static const HostCpuBlock block = [] {
        CpuFeatures f = detect_cpu_features();
        HostCpuBlock b;
        b.status = 0;
        b.has_rdrand = f.rdrand ? 1 : 0;
        b.has_avx = f.avx ? 1 : 0;
        return b;
      }();
      static_cast<HostCpuRecord*>(record)->features = &block;
      return 0;
    }
    default:
      if (h) h->internal_error("unknown kernel query code " + std::to_string(code));
      return 1;
  }
}

std::u16string_view wide_text(const char16_t* f, int64_t length) {
  if (!f) return {};
  std::size_t n = 0;
  if (length >= 0) n = static_cast<std::size_t>(length);
  else
    while (f[n]) ++n;
  return {f, n};
}

// Copies at most capacity-1 units, so that the caller's terminator at the
// returned length stays inside its buffer.
void copy_wide(const std::u16string& text, char16_t* buffer, int64_t capacity, int64_t* length) {
  int64_t n = 0;
  if (buffer && capacity > 0) {
    n = std::min<int64_t>(static_cast<int64_t>(text.size()), capacity - 1);
    if (n > 0) std::memcpy(buffer, text.data(), static_cast<std::size_t>(n) * 2);
    buffer[n] = u'\0';
  }
  if (length) *length = n;
}

constexpr int32_t kFormatFailed = static_cast<int32_t>(0x8C7F0F02u);

bool format_wide(Host* h, const char* where, const char16_t* format, int64_t format_length, const HostArg* args,
                 int32_t count, std::u16string* out) {
  std::string err;
  bool ok = format_host16(wide_text(format, format_length), args, count, out, &err);
  if (!ok)
    h->internal_error(std::string(where) + ": " + err + " in \"" + utf16_to_utf8(wide_text(format, format_length)) +
                      "\"");
  return ok;
}

int32_t m_vformat(MessageInterface*, const char16_t* format, int64_t, char16_t* buffer, int64_t capacity,
                  int64_t* length, const HostArg* args, int32_t count) {
  Host* h = Host::current();
  if (!h) return kFormatFailed;
  std::u16string out;
  bool ok = format_wide(h, "message format", format, -1, args, count, &out);
  copy_wide(out, buffer, capacity, length);
  return ok ? 0 : kFormatFailed;
}

LogKind kind_of_severity(int32_t severity) {
  if (severity <= 1) return LogKind::Info;
  if (severity == 2) return LogKind::Note;
  if (severity == 3) return LogKind::Warning;
  return LogKind::Error;
}

int32_t m_vprint(MessageInterface*, int32_t severity, const char16_t* format, int64_t, const HostArg* args,
                 int32_t count) {
  Host* h = Host::current();
  if (!h) return kFormatFailed;
  std::u16string out;
  bool ok = format_wide(h, "message line", format, -1, args, count, &out);
  std::string text = utf16_to_utf8(out);
  if (severity == SEVERITY_LISTING) h->log().listing(text, true);
  else h->log().write(kind_of_severity(severity), text);
  return ok ? 0 : kFormatFailed;
}

int32_t m_vreport(MessageInterface*, int32_t severity, int32_t code, const HostArg* args, int32_t count) {
  Host* h = Host::current();
  if (!h) return kFormatFailed;
  auto ucode = static_cast<uint32_t>(code);
  const CatalogueEntry* e = h->catalogue().find_status(ucode);
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", ucode);
  if (!e) {
    h->log().write(kind_of_severity(severity), std::string("Status ") + hex + ".");
    return 0;
  }
  std::string text = h->format(std::string("status ") + hex, e->text, args, count);
  h->log().write(kind_of_severity(severity), text);
  return 0;
}

int32_t k_transcode(Transcoder*, const char* text, int64_t length, char16_t* buffer, int64_t capacity_bytes,
                    int64_t* out_bytes, int64_t) {
  if (out_bytes) *out_bytes = 0;
  if (!text || length < 0 || !buffer) return static_cast<int32_t>(kNvBadRequest);
  std::u16string w = utf8_to_utf16(std::string_view(text, static_cast<std::size_t>(length)));
  int64_t bytes = static_cast<int64_t>(w.size()) * 2;
  if (bytes > capacity_bytes) return static_cast<int32_t>(kNvBadRequest);
  if (bytes) std::memcpy(buffer, w.data(), static_cast<std::size_t>(bytes));
  if (out_bytes) *out_bytes = bytes;
  return 0;
}

void k_raise(uint32_t code, uint32_t, uint32_t, const uint64_t*, uint64_t) {
  if (Host* h = Host::current()) h->raise(code);
}

int32_t k_vformat(KernelServices*, const WideFormatRecord*, const char16_t* format, int64_t format_length,
                  char16_t* buffer, int64_t capacity, int64_t* length, int64_t, const HostArg* args, int32_t count) {
  Host* h = Host::current();
  if (!h) return kFormatFailed;
  std::u16string out;
  bool ok = format_wide(h, "wide format", format, format_length > 0 ? format_length : -1, args, count, &out);
  copy_wide(out, buffer, capacity, length);
  return ok ? 0 : kFormatFailed;
}

std::string_view read_text_object(const void* handle) {
  Host* h = Host::current();
  if (!h) return {};
  auto t = h->texts().read(static_cast<const HostText*>(handle));
  if (!t) {
    h->internal_error("a text argument is not a text object of this host");
    return "<?>";
  }
  return *t;
}

}  // namespace

const char* raise_code_text(uint32_t code) {
  switch (code) {
    case kRaiseOverflow: return "floating-point overflow";
    case kRaiseDivideByZero: return "floating-point division by zero";
    case kRaiseInvalid: return "invalid floating-point operation";
    case kRaisePow: return "power of a negative base with a non-integer or huge exponent";
    default: return "exception";
  }
}

HostPool::HostPool(std::string name, PoolEvents events) : pool(std::move(name), std::move(events)) {
  allocate = &pool_allocate;
  free = &pool_free;
}

// ---- extensions ----
std::string ExtensionRegistry::key(std::string_view name) {
  std::string k(name);
  for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return k;
}
void ExtensionRegistry::add(std::string_view name, Factory factory) { factories_[key(name)] = std::move(factory); }
void ExtensionRegistry::disable(std::string_view name) { disabled_[key(name)] = true; }
void ExtensionRegistry::enable(std::string_view name) { disabled_.erase(key(name)); }
bool ExtensionRegistry::has(std::string_view name) const { return factories_.count(key(name)) != 0; }
HostExtension* ExtensionRegistry::load(std::string_view name) const {
  std::string k = key(name);
  if (disabled_.count(k)) return nullptr;
  auto it = factories_.find(k);
  if (it == factories_.end() || !it->second) return nullptr;
  return it->second();
}

// ---- the host ----
namespace {
PoolEvents pool_events(Host* h, std::string name) {
  PoolEvents e;
  e.shortfall = [h, name](std::size_t bytes) { h->on_shortfall(name, bytes); };
  e.misuse = [h](const std::string& what) { h->internal_error(what); };
  return e;
}
}  // namespace

Host::Host()
    : services_(std::make_unique<ServiceTable>()),
      catalogue_(&Catalogue::builtin()),
      main_pool_("main", pool_events(this, "main")),
      second_pool_("second", pool_events(this, "second")) {
  for (int b = 0; b < 256; ++b) upcase_[b] = static_cast<uint8_t>(std::toupper(b));
  feature_word_ = detect_cpu_features().feature_word();
  processor_.feature_word = &feature_word_;
  owner_.pool = &second_pool_;
  owner_.services = &kernel_;
  session_.handler_owner = &session_;
  session_.step = &step_record_;
  session_.owner = &owner_;
  services_->attach(context_);
  context_.session = &session_;
  context_.second_pool = &second_pool_;
  context_.upcase_table = upcase_;
  context_.text_handling = &text_handling_;
  context_.main_pool = &main_pool_;
  context_.handler_owner_record = nullptr;
  context_.processor = &processor_;
  context_.kernel_services = &kernel_;
  context_.no_session = 0;
  fill_kernel();
}

Host::~Host() {
  if (current() == this) {
    set_current(nullptr);
    set_not_served_reporter(nullptr);
  }
}

Host* Host::current() { return g_current.load(); }

void Host::set_current(Host* host) {
  g_current.store(host);
  set_text_object_reader(host ? &read_text_object : nullptr);
}

void Host::set_cpu_feature_word(uint32_t word) { feature_word_ = word; }

void Host::fill_kernel() {
  kernel_.host_kernel_event_create = nullptr;  // served by the thread-pool extension's area
  kernel_.qzExtensionLoad = &k_extension_load;
  kernel_.host_kernel_self_info = &k_self_info;
  kernel_.host_opt_is_set = &k_opt_is_set;
  kernel_.qzNameValueGet = &k_nv_get;
  kernel_.qzNameValueSet = &k_nv_set;
  messages_.host_log_vformat = &m_vformat;
  messages_.host_log_vprint = &m_vprint;
  messages_.host_log_vreport = &m_vreport;
  kernel_.messages = &messages_;
  kernel_.case_map = nullptr;  // the module's own case tables decide
  kernel_.host_kernel_query = &k_query;
  transcoder_.host_kernel_transcode = &k_transcode;
  kernel_.transcoder = &transcoder_;
  raise_service_.host_kernel_raise = &k_raise;
  kernel_.raise = &raise_service_;
  kernel_.host_kernel_vformat = &k_vformat;
}

HostPool* Host::create_pool(std::string name) {
  std::string n = name.empty() ? "pool " + std::to_string(created_pools_.size() + 1) : std::move(name);
  created_pools_.push_back(std::make_unique<HostPool>(n, pool_events(this, n)));
  return created_pools_.back().get();
}

bool Host::destroy_pool(MemoryPool* pool) {
  for (auto it = created_pools_.begin(); it != created_pools_.end(); ++it)
    if (it->get() == pool) {
      created_pools_.erase(it);
      return true;
    }
  return false;
}

void Host::begin_step() {
  rc_.reset();
  log_.start_journal();
  macros_.clear();
  shortfall_.store(0, std::memory_order_relaxed);
  term_callback_ = nullptr;
  handlers_.clear();
  raise_counts_.clear();
  step_record_ = StepRecord{};
  set_by_group({});
  step_interrupted_.store(false, std::memory_order_relaxed);
  in_step_ = true;
}

int32_t Host::end_step() {
  kovdorv::TermCallback cb = term_callback_;
  term_callback_ = nullptr;
  if (cb) cb();
  // Pools made during the step go with it. The main and second pools are
  // the host's: what is left in them stays until the host ends.
  created_pools_.clear();
  handlers_.clear();
  step_record_ = StepRecord{};
  // The next step starts without a BY line.
  set_by_group({});
  in_step_ = false;
  return rc_.value();
}

const ProcOptions* Host::step_proc() const {
  const CallRecord* call = step_record_.call_record;
  const StatementNode* first = call != nullptr ? call->first_statement : nullptr;
  return first != nullptr ? first->as<ProcOptions>() : nullptr;
}

kovdorv::DataSet* Host::step_input() const {
  const ProcOptions* proc = step_proc();
  return proc != nullptr && proc->data.given ? proc->data.data_set : nullptr;
}

void Host::set_by_group(std::vector<ByValue> values) {
  if (values.empty() && by_group_.empty()) return;
  by_group_ = std::move(values);
  if (by_group_listener_) by_group_listener_(by_group_);
}

void Host::set_handler(int32_t kind, InterruptHandler h) {
  if (h) handlers_[kind] = h;
  else handlers_.erase(kind);
}

InterruptHandler Host::handler(int32_t kind) const {
  auto it = handlers_.find(kind);
  return it == handlers_.end() ? nullptr : it->second;
}

std::atomic<bool> Host::interrupt_requested_{false};

std::atomic<std::uint64_t> Host::interrupt_requests_{0};
// Called from signal handlers: both stores take no lock.
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<std::uint64_t>::is_always_lock_free);

void Host::request_interrupt() {
  interrupt_requests_.fetch_add(1, std::memory_order_relaxed);
  interrupt_requested_.store(true, std::memory_order_relaxed);
}
std::uint64_t Host::interrupt_requests() { return interrupt_requests_.load(std::memory_order_relaxed); }
bool Host::interrupt_pending() { return interrupt_requested_.load(std::memory_order_relaxed); }
void Host::clear_interrupt() { interrupt_requested_.store(false, std::memory_order_relaxed); }

void Host::poll_interrupt(SafePoint where) {
  if (safe_point_hook_) safe_point_hook_(where);
  if (!interrupt_requested_.load(std::memory_order_relaxed) || !in_step_) return;
  InterruptHandler h = handler(kovdorv::HANDLER_KIND_INTERRUPT);
  if (h == nullptr) return;
  interrupt_requested_.store(false, std::memory_order_relaxed);
  step_interrupted_.store(true, std::memory_order_relaxed);
  h(nullptr, nullptr, nullptr, nullptr);
}

void Host::internal_error(std::string_view text) { log_.write(LogKind::Internal, text); }

std::string Host::format(std::string_view where, std::string_view fmt, const HostArg* args, int32_t count) {
  std::string out, err;
  if (!format_host(fmt, args, count, &out, &err))
    internal_error(std::string(where) + ": " + err + " in \"" + std::string(fmt) + "\"");
  return out;
}

bool Host::message_text(int32_t catalogue, int32_t number, const HostArg* args, int32_t count, std::string* out,
                        const CatalogueEntry** entry) {
  const CatalogueEntry* e = catalogue_->find(catalogue, static_cast<uint32_t>(number));
  if (entry) *entry = e;
  if (!e) {
    internal_error("message " + std::to_string(catalogue) + "/" + std::to_string(number) + " is not in the catalogue");
    out->clear();
    return false;
  }
  const std::string& text = e->text_without_by.empty() || step_has_by() ? e->text : e->text_without_by;
  *out = format("message " + std::to_string(catalogue) + "/" + std::to_string(number), text, args, count);
  return true;
}

bool Host::step_has_by() const {
  if (!in_step_) return true;
  const ProcOptions* proc = step_proc();
  return proc == nullptr || !proc->by.empty();
}

void Host::issue(int32_t catalogue, int32_t number, const HostArg* args, int32_t count) {
  std::string text;
  const CatalogueEntry* e = nullptr;
  if (!message_text(catalogue, number, args, count, &text, &e)) {
    log_.write(LogKind::Plain, "Message " + std::to_string(catalogue) + "/" + std::to_string(number) + ".");
    return;
  }
  LogKind kind = LogKind::Plain;
  switch (e->severity) {
    case Severity::Note: kind = LogKind::Note; break;
    case Severity::Warning: kind = LogKind::Warning; break;
    case Severity::Error: kind = LogKind::Error; break;
    case Severity::Info: kind = LogKind::Info; break;
    case Severity::Text: kind = LogKind::Plain; break;
  }
  log_.write(kind, text, catalogue, number);
}

void Host::raise(uint32_t code) {
  int64_t n = ++raise_counts_[code];
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", code);
  if (raise_policy_ == RaisePolicy::Escalate) {
    log_.write(LogKind::Error, std::string("Arithmetic fault ") + hex + " (" + raise_code_text(code) + ").");
    if (escalate_) escalate_(code);
    return;
  }
  // Continue: the raising code goes on with the value its contract defines.
  if (n == 1)
    log_.write(LogKind::Info, std::string("Arithmetic fault ") + hex + " (" + raise_code_text(code) +
                                  "); the computation continues. Later faults of this kind are counted only.");
}

int64_t Host::raise_count(uint32_t code) const {
  auto it = raise_counts_.find(code);
  return it == raise_counts_.end() ? 0 : it->second;
}

void Host::on_shortfall(const std::string& pool, std::size_t bytes) {
  const auto add = static_cast<int64_t>(std::min<std::size_t>(bytes, INT32_MAX));
  int32_t seen = shortfall_.load(std::memory_order_relaxed);
  while (!shortfall_.compare_exchange_weak(seen, static_cast<int32_t>(std::min<int64_t>(seen + add, INT32_MAX)),
                                           std::memory_order_relaxed)) {}
  if (in_step_) rc_.set(kMemoryErrorRc);
  // The pool's caller gets null whether or not the sentence can be made.
  try {
    log_.write(LogKind::Error,
               "A memory request of " + std::to_string(bytes) + " bytes (pool '" + pool + "') could not be met.");
  } catch (const std::bad_alloc&) {
    log_.write(LogKind::Error, "A memory request could not be met.");
  }
  if (escalate_ && in_step_) escalate_(0);
}

}  // namespace kov
