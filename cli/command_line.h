// The command line of kov: its options, read and checked, with the defaults
// that depend on other options (the data folder, the module) filled in; and
// the exit statuses of the command.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/run_files.h"

namespace kov::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitStepFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitInternal = 3;
inline constexpr int kExitInterrupted =
    128;  // plus the signal's number: 130 for SIGINT, 143 for SIGTERM, 129 for SIGHUP

struct CommandLine {
  std::string program_path, module_path, data_dir, out_dir = ".";
  std::string listing_path, log_path, html_path, json_path;  // empty: not asked for
  std::string graphs_dir, graphs_format = "svg";
  bool no_graphics = false;
  bool version = false;
  std::vector<std::string> options, nvs, disabled_extensions;
  int64_t cpu_features = -1;  // -1: the processor's own
  int threads = 0;            // 0: the processor count

  // The listing, the log and the reports with the options that name them.
  std::vector<ReportFile> reports() const {
    return {{"--listing", &listing_path}, {"--log", &log_path}, {"--html", &html_path}, {"--json", &json_path}};
  }
};

// Reads the command line into `c`: -1 to go on, else the exit status (help
// was asked for, or an option is wrong: said on the standard error).
int parse_command_line(int argc, char** argv, CommandLine* c);

}  // namespace kov::cli
