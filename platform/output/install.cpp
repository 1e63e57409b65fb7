#include "platform/output/install.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "module/abi/host_services.h"
#include "platform/core/host.h"
#include "platform/core/service_table.h"
#include "platform/output/by_line.h"
#include "platform/output/number_format.h"
#include "platform/output/output_system.h"

namespace kov {

namespace {

using namespace kovdorv;

std::mutex g_mutex;
std::map<const Host*, std::unique_ptr<OutputSystem>>& systems() {
  static std::map<const Host*, std::unique_ptr<OutputSystem>> m;
  return m;
}

OutputSystem* current() {
  Host* h = Host::current();
  if (h == nullptr) return nullptr;
  std::lock_guard lock(g_mutex);
  auto it = systems().find(h);
  return it == systems().end() ? nullptr : it->second.get();
}

void listing_writer(Host* hp, std::string_view text, bool end_line);

std::unique_ptr<OutputSystem> make_system(Host& host) {
  Host* hp = &host;
  auto sys = std::make_unique<OutputSystem>(
      [hp](const void* handle) -> std::optional<std::string> {
        auto t = hp->texts().read(static_cast<const HostText*>(handle));
        if (!t) return std::nullopt;
        return std::string(*t);
      },
      [hp](const std::string& problem) { hp->internal_error(problem); },
      // Rendered lines go where the host's listing goes (its stream, its
      // capture); our own writer steps aside while they pass.
      [hp](const std::string& line) {
        hp->log().set_listing_writer(nullptr);
        hp->log().listing(line, true);
        hp->log().set_listing_writer([hp](std::string_view t, bool e) { listing_writer(hp, t, e); });
      });
  // Memory that the step's output could not have is the step's memory error.
  sys->set_memory_reporter([hp](const std::string& message) {
    if (hp->in_step()) hp->set_rc(kMemoryErrorRc);
    hp->log().write(LogKind::Error, message);
  });
  sys->set_interrupt_count(&Host::interrupt_requests);
  return sys;
}

// Runs `serve` for a service of the output system (OutputSystem::serve):
// `failed` when it fails, memory included.
template <class Serve>
int32_t served(OutputSystem& s, int32_t failed, Serve serve) noexcept {
  return s.serve(failed, failed, serve);
}

// Listing text of the core's services (messages printed to the listing)
// joins the listing engine's current line.
void listing_writer(Host* hp, std::string_view text, bool end_line) {
  OutputSystem& s = output_system(*hp);
  served(s, 0, [&] {
    s.listing().put(text.data(), static_cast<int64_t>(text.size()), 0);
    if (end_line) s.listing().newline();
    return 0;
  });
}

char rule_char_of(Host& host, char fallback) {
  const std::string* fc = host.options().value("FORMCHAR");
  return fc != nullptr && fc->size() >= 2 ? (*fc)[1] : fallback;
}

// Exactly `width` characters into buffer (never more; a width below 1 writes nothing).
void copy_field(const std::string& s, int32_t width, char* buffer) {
  if (buffer == nullptr || width < 1) return;
  std::string f = s;
  if (static_cast<int32_t>(f.size()) < width) f.insert(0, static_cast<size_t>(width) - f.size(), ' ');
  std::memcpy(buffer, f.data(), static_cast<size_t>(width));
}

// ---- services ----

int32_t root_object(OutputObject** object, HostOwner*) {
  OutputSystem* s = current();
  if (object == nullptr) return OBJ_STATUS_BAD_ARGUMENT;
  *object = s != nullptr ? s->root() : nullptr;
  return s != nullptr ? 0 : OBJ_STATUS_NO_HANDLER;
}

ListingLayout* list_layout(HostOwner*, ListingLayout** slot) {
  OutputSystem* s = current();
  ListingLayout* l = s != nullptr ? s->listing().layout() : nullptr;
  if (slot != nullptr) *slot = l;
  return l;
}

// The listing services: text joins the listing engine's lines, which go into
// the document (and so to the listing and the reports).
int32_t list_put(int64_t, const char* text, int64_t length, int32_t position) {
  OutputSystem* s = current();
  if (s == nullptr) return 0;
  return served(*s, -1, [&] {
    s->listing().put(text, length, position);
    return 0;
  });
}

int32_t list_put_field(int64_t, const char* text, int64_t length, int32_t width, int32_t) {
  OutputSystem* s = current();
  if (s == nullptr) return 0;
  return served(*s, -1, [&] {
    s->listing().put_field(text, length, width);
    return 0;
  });
}

int32_t list_put_repeated(int64_t, const char* text, int32_t length, int32_t count, int32_t) {
  OutputSystem* s = current();
  if (s == nullptr || text == nullptr || length <= 0) return 0;
  return served(*s, -1, [&] {
    s->listing().put_repeated(text[0], count);
    return 0;
  });
}

int32_t list_printf(const char* format, const HostArg* args, int32_t count) {
  OutputSystem* s = current();
  if (s == nullptr || format == nullptr) return -1;
  return served(*s, -1, [&] {
    std::string error;
    if (!s->listing().printf(format, args, count, &error)) {
      if (Host* h = Host::current()) h->internal_error("host_list_printf: " + error);
      return -1;
    }
    return 0;
  });
}

int32_t list_newline(int64_t) {
  OutputSystem* s = current();
  if (s == nullptr) return 0;
  return served(*s, -1, [&] {
    s->listing().newline();
    return 0;
  });
}

int32_t list_skip_lines(int32_t n) {
  OutputSystem* s = current();
  if (s == nullptr) return 0;
  return served(*s, -1, [&] {
    s->listing().skip_lines(n);
    return 0;
  });
}

int32_t list_new_page(int64_t) {
  OutputSystem* s = current();
  if (s == nullptr) return 0;
  return served(*s, -1, [&] {
    s->listing().new_page();
    return 0;
  });
}

int32_t format_number_service(FormatRequest* r) {
  if (r == nullptr || r->value == nullptr || r->buffer == nullptr || r->width < 1) return -1;
  copy_field(format_number(*r->value, r->width, r->decimals), r->width, r->buffer);
  return 0;
}

int32_t format_missing_service(FormatRequest* r) {
  if (r == nullptr || r->value == nullptr || r->buffer == nullptr || r->width < 1) return -1;
  copy_field(format_missing(*r->value, r->width), r->width, r->buffer);
  return 0;
}

int32_t format_fixed_service(double value, int32_t width, int32_t decimals, char* buffer) {
  copy_field(format_fixed(value, width, decimals), width, buffer);
  return 0;
}

int32_t format_int_service(int32_t value, int32_t width, char* buffer) {
  if (buffer == nullptr || width < 1) return -1;
  // Left-aligned, blank-padded (the refit engine's length statements).
  std::string s = std::to_string(value);
  if (static_cast<int32_t>(s.size()) > width) s = std::string(static_cast<size_t>(width), '*');
  s.resize(static_cast<size_t>(width), ' ');
  std::memcpy(buffer, s.data(), static_cast<size_t>(width));
  return 0;
}

int32_t format_int_field_service(int32_t value, int32_t width, char* buffer) {
  copy_field(format_integer(value, width), width, buffer);
  return 0;
}

int32_t num_decimals(double magnitude, int32_t width) { return choose_decimals(magnitude, width); }

}  // namespace

OutputSystem& output_system(Host& host) {
  std::lock_guard lock(g_mutex);
  auto& slot = systems()[&host];
  if (!slot) slot = make_system(host);
  return *slot;
}

void configure_output(Host& host, const OutputOptions& options) {
  OutputOptions o = options;
  o.rule_char = rule_char_of(host, options.rule_char);
  output_system(host).configure(o);
}

void install_output(Host& host) {
  {
    std::lock_guard lock(g_mutex);
    systems()[&host] = make_system(host);
  }
  OutputSystem& sys = output_system(host);
  OutputOptions o;
  o.rule_char = rule_char_of(host, '-');
  sys.configure(o);

  ServiceTable& t = host.services();
  t.serve<KOV_SVC_host_kernel_root_object>(&root_object);
  t.serve<KOV_SVC_host_list_layout>(&list_layout);
  t.serve<KOV_SVC_host_list_put>(&list_put);
  t.serve<KOV_SVC_host_list_put_field>(&list_put_field);
  t.serve<KOV_SVC_host_list_put_repeated>(&list_put_repeated);
  t.serve<KOV_SVC_host_list_printf>(&list_printf);
  t.serve<KOV_SVC_host_list_newline>(&list_newline);
  t.serve<KOV_SVC_host_list_skip_lines>(&list_skip_lines);
  t.serve<KOV_SVC_host_list_new_page>(&list_new_page);
  t.serve<KOV_SVC_host_text_format_number>(&format_number_service);
  t.serve<KOV_SVC_host_text_format_missing>(&format_missing_service);
  t.serve<KOV_SVC_host_text_format_fixed>(&format_fixed_service);
  t.serve<KOV_SVC_host_text_format_int>(&format_int_service);
  t.serve<KOV_SVC_host_text_format_int_field>(&format_int_field_service);
  t.serve<KOV_SVC_host_num_decimals>(&num_decimals);

  Host* hp = &host;
  sys.set_title_source([hp] {
    // Lines up to the last one set; a gap shows as an empty line.
    std::vector<std::string> lines;
    for (const auto& [n, text] : hp->titles().titles) {
      if (n < 1 || n > 10) continue;
      lines.resize(static_cast<size_t>(n));
      lines[static_cast<size_t>(n - 1)] = text;
    }
    return lines;
  });
  host.log().set_listing_writer([hp](std::string_view text, bool end) { listing_writer(hp, text, end); });
  // The data layer reports each BY group of the step's input data set.
  host.set_by_group_listener([hp](const std::vector<ByValue>& values) {
    OutputSystem& s = output_system(*hp);
    served(s, 0, [&] {
      ByValues pairs;
      for (const ByValue& v : values) pairs.push_back({v.name, v.numeric ? Cell(v.number) : Cell(v.text)});
      s.set_by_line(by_line_text(values), std::move(pairs));
      return 0;
    });
  });
}

namespace {

// The reports the run's settings name and the options do not.
void take_report_paths(Host& host) {
  OutputSystem& sys = output_system(host);
  const RunSettings& rs = host.settings();
  if ((sys.options().html_path.empty() && !rs.html_path.empty()) ||
      (sys.options().json_path.empty() && !rs.json_path.empty())) {
    OutputOptions o = sys.options();
    if (o.html_path.empty()) o.html_path = rs.html_path;
    if (o.json_path.empty()) o.json_path = rs.json_path;
    sys.configure(o);
  }
}

}  // namespace

void keep_documents(Host& host, bool keep) {
  OutputOptions o = output_system(host).options();
  o.keep_documents = keep;
  output_system(host).configure(o);
}

void output_step_begin(Host& host) {
  take_report_paths(host);
  output_system(host).begin_step();
  output_system(host).clear_earlier_graphs();
}

namespace {

// The end of a step's output: its status, its document finished, the reports
// and graph files written.
bool write_step_end(Host& host) {
  OutputSystem& sys = output_system(host);
  take_report_paths(host);
  // How the step ended: its return code and what it said.
  StepStatus status;
  status.known = true;
  status.rc = host.rc().value();
  for (const JournalEntry& e : host.log().journal()) {
    const char* level = e.kind == LogKind::Note      ? "note"
                        : e.kind == LogKind::Warning ? "warning"
                        : e.kind == LogKind::Error   ? "error"
                                                     : "internal";
    status.messages.push_back({level, e.text, e.catalogue, e.number});
  }
  status.messages_left_out = host.log().journal_dropped();
  // A step whose start had no memory for a document of its own says nothing
  // in the one before.
  if (!sys.document_ended()) sys.document().set_status(std::move(status));
  sys.end_step();
  const std::vector<std::string> failures = sys.take_write_failures();
  for (const std::string& f : failures) host.log().write(LogKind::Error, f);
  return failures.empty();
}

}  // namespace

bool output_step_end(Host& host) {
  try {
    return write_step_end(host);
  } catch (const std::bad_alloc&) {
    // Not even the step's status could be had: the reports stay as they were.
  }
  try {
    host.log().write(LogKind::Error, "The reports of the step could not be made: memory is not available.");
  } catch (...) {}
  return false;
}

bool output_run_end(Host& host) {
  OutputSystem& sys = output_system(host);
  sys.end_run();
  const std::vector<std::string> failures = sys.take_write_failures();
  for (const std::string& f : failures) host.log().write(LogKind::Error, f);
  return failures.empty();
}

}  // namespace kov
