#include "platform/runtime/runtime.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <new>
#include <optional>

#include "platform/core/large_stack.h"
#include "platform/data/data_services.h"
#include "platform/data/library.h"
#include "platform/output/install.h"
#include "platform/runtime/install_all.h"
#include "platform/runtime/memory_policy.h"

namespace kov {
namespace {

template <class T>
T read_at(const void* base, std::size_t offset) {
  T v;
  std::memcpy(&v, static_cast<const unsigned char*>(base) + offset, sizeof v);
  return v;
}

std::string fixed_text(const void* base, std::size_t offset, std::size_t width) {
  const char* p = static_cast<const char*>(base) + offset;
  std::size_t n = 0;
  while (n < width && p[n] != '\0') ++n;
  return std::string(p, n);
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  std::size_t b = 0;
  while (b < s.size() && s[b] == ' ') ++b;
  return s.substr(b);
}

std::string safe_c_text(const char* p) {
  if (!p) return {};
  // Version texts are short; a missing terminator stops at a generous bound.
  std::size_t n = 0;
  while (n < 512 && p[n] != '\0') ++n;
  return std::string(p, n);
}

}  // namespace

bool read_image_information(const void* record, ModuleImage* image, std::string* error) {
  if (!record) {
    *error = "mcn_main returned no image-information record";
    return false;
  }
  if (fixed_text(record, 0, 24) != "KOV_Image_Information=" || read_at<uint32_t>(record, 24) != kImageTag) {
    *error = "mcn_main returned a record without the image-information marker";
    return false;
  }
  image->release = fixed_text(record, 32, 6);
  image->release_id = fixed_text(record, 38, 20);
  image->build_date = fixed_text(record, 58, 30);
  image->notice = safe_c_text(read_at<const char*>(record, 96));
  auto list = read_at<const void* const*>(record, 88);
  const void* descriptor = list ? list[0] : nullptr;
  if (!descriptor) {
    *error = "the module names no procedure";
    return false;
  }
  if (read_at<uint32_t>(descriptor, 0) != 0xFFFF0000u) {
    *error = "the module's procedure descriptor is not valid";
    return false;
  }
  image->procedure = trim(fixed_text(descriptor, 12, 8));
  image->entry = read_at<ProcedureEntryFn>(descriptor, 24);
  if (!image->entry) {
    *error = "the procedure descriptor has no entry";
    return false;
  }
  return true;
}

Runtime::Runtime() : host_(std::make_unique<Host>()) {
  keep_freed_memory();
  install_platform(*host_);
  // A run keeps of its steps' output only what its listing and reports need.
  keep_documents(*host_, false);
}

Runtime::~Runtime() {
  host_.reset();
  // The module's code must outlive every use of the host; close it last.
  if (library_) dlclose(library_);
}

bool Runtime::load_module(const std::string& path, std::string* error) {
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = dlerror();
    *error = "cannot load the module " + path + ": " + (why ? why : "unknown reason");
    return false;
  }
  ModuleExports e;
  e.mcn_main = reinterpret_cast<McnMainFn>(dlsym(lib, "mcn_main"));
  e.qzsalbk1 = reinterpret_cast<VersionFn>(dlsym(lib, "qzsalbk1"));
  if (!e.mcn_main || !e.qzsalbk1) {
    *error = path + " is not a procedure module: it does not export mcn_main and qzsalbk1";
    dlclose(lib);
    return false;
  }
  if (library_) dlclose(library_);
  library_ = lib;
  exports_ = e;
  bound_ = false;
  return true;
}

void Runtime::use_module(ModuleExports exports) {
  exports_ = exports;
  bound_ = false;
}

bool Runtime::bind(std::string* error) {
  if (!exports_.mcn_main) {
    *error = "no module is loaded";
    return false;
  }
  void* record = exports_.mcn_main(host_->context(), nullptr);
  ModuleImage image;
  if (!read_image_information(record, &image, error)) return false;
  image_ = image;
  bound_ = true;
  return true;
}

bool Runtime::version_lines(std::vector<std::string>* lines, std::string* error) {
  if (!exports_.qzsalbk1) {
    *error = "no module is loaded";
    return false;
  }
  alignas(8) unsigned char buffer[kVersionRecordSize + 16];
  std::memset(buffer, 0xA5, sizeof buffer);
  if (exports_.qzsalbk1(buffer) != 0) {
    *error = "the module's version query failed";
    return false;
  }
  auto text = [&](std::size_t off) { return trim(safe_c_text(read_at<const char*>(buffer, off))); };
  auto marker_value = [&](std::size_t off) {
    std::string t = text(off);
    auto eq = t.find('=');
    return eq == std::string::npos ? t : trim(t.substr(eq + 1));
  };
  struct Field {
    const char* label;
    std::string value;
  };
  const Field fields[] = {
      {"release", text(0)},
      {"branch", text(8)},
      {"build label", text(40)},
      {"build", text(56)},
      {"build tag", text(104)},
      {"hot fix", marker_value(96)},
      {"description", marker_value(112)},
      {"platform", text(120)},
      {"built", text(128)},
  };
  lines->clear();
  for (const auto& f : fields)
    if (!f.value.empty()) lines->push_back(std::string(f.label) + ": " + f.value);
  char word[32];
  std::snprintf(word, sizeof word, "0x%016llX", static_cast<unsigned long long>(read_at<uint64_t>(buffer, 24)));
  lines->push_back(std::string("build attributes: ") + word);
  return true;
}

DataLibraryOptions step_data_options(Host& h) {
  DataLibraryOptions data_options;
  data_options.data_dir = h.settings().data_dir;
  data_options.out_dir = h.settings().out_dir;
  data_options.processors = static_cast<unsigned>(std::max<int64_t>(h.nv().cpu_count(), 1));
  for (const auto& [what, file] : {std::pair{"program file", h.step_source().file},
                                   {"listing file", h.settings().listing_path},
                                   {"log file", h.settings().log_path},
                                   {"HTML report", h.settings().html_path},
                                   {"JSON report", h.settings().json_path}})
    if (!file.empty()) data_options.reserved.emplace_back(what, file);
  return data_options;
}

StepResult Runtime::run_step(StepSource source) {
  StepResult r;
  Host& h = *host_;
  if (!bound_) {
    h.internal_error("a procedure step was run before the module was bound");
    r.rc = h.set_rc(kFailedStatusRc);
    return r;
  }
  const int first_line = source.first_line;
  std::string where;  // the step's place, once there was memory for it
  // Memory the step needed could not be had: the step's memory error, not
  // a fault of the host or the module. Said at the step's place when there
  // is memory for the sentence.
  auto out_of_memory = [&]() noexcept {
    h.set_rc(kMemoryErrorRc);
    try {
      if (!where.empty()) {
        h.log().write(LogKind::Error, where + ": the DORV step that starts here ran out of memory.");
        return;
      }
    } catch (const std::bad_alloc&) {}
    h.log().write(LogKind::Error, "A DORV step ran out of memory.");
  };
  // The step runs on a thread with a large stack: the model program's
  // compiler recurses as deep as the program nests (within its limits).
  auto step = [&] {
    int64_t errors_before = h.internal_error_count();
    HostDataReporter data_reporter(h);
    std::optional<DataLibrary> library;
    DataLibrary* previous_library = DataLibrary::current();
    // The step's set-up; without the memory for it the step does not run.
    bool set_up = false;
    try {
      where = source.file + ":" + std::to_string(first_line);
      h.begin_step();
      output_step_begin(h);
      h.nv().set_int("host.step.number", source.index);
      h.set_step_source(std::move(source));
      // The step's text is also offered as name-value options, for modules and
      // tools that read it without the statement parser: read from the host's
      // own copy when asked, so a long program is not held twice more (its
      // UTF-16 units) while the step runs.
      h.nv().set_text_of("host.step.text", &h.step_source().text);
      // The step's data library: the statement parser opens the data sets the
      // step names in it; output data sets not closed by the step are saved at
      // its end.
      library.emplace(step_data_options(h), data_reporter);
      DataLibrary::set_current(&*library);
      set_up = true;
    } catch (const std::bad_alloc&) {
      out_of_memory();
    }
    if (set_up) try {
        r.entry_result = image_.entry();
      } catch (const std::bad_alloc&) {
        out_of_memory();
      } catch (const std::exception& e) {
        h.internal_error(std::string("the procedure ended with an exception: ") + e.what());
        h.set_rc(kFailedStatusRc);
      } catch (...) {
        h.internal_error("the procedure ended with an exception");
        h.set_rc(kFailedStatusRc);
      }
    try {
      r.rc = h.end_step();
    } catch (const std::bad_alloc&) {
      out_of_memory();
    } catch (...) {
      h.internal_error("the termination callback ended with an exception");
      r.rc = h.set_rc(kFailedStatusRc);
    }
    if (library) try {
        library->close_all(h.rc().value(), h.step_interrupted());
      } catch (const std::bad_alloc&) {
        out_of_memory();
      }
    // A data set that could not be saved at the step's end fails the step.
    r.rc = h.rc().value();
    DataLibrary::set_current(previous_library);
    try {
      r.macros = h.macros().all();
    } catch (const std::bad_alloc&) {
      out_of_memory();
      r.rc = h.rc().value();
    }
    r.internal_errors = h.internal_error_count() - errors_before;
  };
  // Handed over by reference: no memory is taken for the call itself.
  run_on_large_stack(std::ref(step), step_stack_bytes());
  return r;
}

}  // namespace kov
