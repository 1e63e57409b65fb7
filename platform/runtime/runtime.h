// Runs the procedure module on our host: builds the host, loads the module
// (a shared library opened at run time, or entry points linked in), binds it
// through mcn_main and the records it returns, and runs procedure steps. Its
// output keeps only what the listing and the reports need (see
// OutputOptions::keep_documents; keep_documents() turns keeping on).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "module/abi/host_records.h"
#include "platform/core/host.h"

namespace kov {

// The two exports of the module.
using McnMainFn = void* (*)(kovdorv::HostContext* context, void* data);
using VersionFn = int32_t (*)(void* buffer);
using ProcedureEntryFn = int32_t (*)();

struct ModuleExports {
  McnMainFn mcn_main = nullptr;
  VersionFn qzsalbk1 = nullptr;
};

// What the module's image-information record and procedure descriptor say.
struct ModuleImage {
  std::string release;     // host release number
  std::string release_id;  // host release identifier
  std::string build_date;
  std::string notice;
  std::string procedure;  // module name of the procedure descriptor, blanks trimmed
  ProcedureEntryFn entry = nullptr;
};

struct StepResult {
  int32_t rc = 0;                                           // the step's return code (largest code; failures dominate)
  int32_t entry_result = 0;                                 // what the procedure entry returned
  std::vector<std::pair<std::string, std::string>> macros;  // macro variables the step set
  int64_t internal_errors = 0;                              // internal errors during the step
};

// Sizes and markers of the module's exported records.
inline constexpr std::size_t kVersionRecordSize = 208;
inline constexpr std::size_t kImageInformationSize = 128;
inline constexpr uint32_t kImageTag = 0xB0BDEBEDu;

class Runtime {
 public:
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Host& host() { return *host_; }

  // Opens the module's shared library and finds its two exports.
  bool load_module(const std::string& path, std::string* error);
  // Uses entry points linked into the program (tests).
  void use_module(ModuleExports exports);

  // Calls mcn_main and reads the records it returns; false with `error` when
  // the records are not what a module returns.
  bool bind(std::string* error);
  const ModuleImage& image() const { return image_; }

  // The version record (through qzsalbk1) as "label: value" lines.
  bool version_lines(std::vector<std::string>* lines, std::string* error);

  // Runs one procedure step: the entry named by the procedure descriptor,
  // then the termination callback.
  StepResult run_step(StepSource source);

 private:
  std::unique_ptr<Host> host_;
  void* library_ = nullptr;
  ModuleExports exports_;
  ModuleImage image_;
  bool bound_ = false;
};

struct DataLibraryOptions;  // platform/data/library.h

// The data library options of a step on `h`: its folders, the files no
// output data set may replace, and the host's processor count for the spool
// writers.
DataLibraryOptions step_data_options(Host& h);

// Reads a module's image-information record (exposed for tests).
bool read_image_information(const void* record, ModuleImage* image, std::string* error);

}  // namespace kov
