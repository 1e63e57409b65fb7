// kov: runs the DORV procedure steps of a program file on CSV data.
//
// Exit status: 0 every step succeeded (return code 0, or 4 with warnings);
// 1 a step failed (return code above 4), or the listing, the log or a report
// could not be written whole; 2 the command could not run (bad options, a
// missing, oversized or malformed program, a module that cannot be loaded, a
// report that cannot be written or would replace another file of the run);
// 3 internal errors were reported (the host or the module broke its rules);
// 130 (Ctrl-C, SIGINT), 143 (SIGTERM) or 129 (SIGHUP: the terminal or the
// session went away) the run was interrupted: the step in progress ends at its
// next safe point with its output data sets closed (their temporary files
// removed), and no further step runs. A second signal within two seconds ends
// the process at once.
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli/run_files.h"
#include "platform/core/safe_files.h"
#include "platform/lang/step.h"
#include "platform/output/graph_scene.h"
#include "platform/output/install.h"
#include "platform/output/output_system.h"
#include "platform/runtime/global_statements.h"
#include "platform/runtime/runtime.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitStepFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInternal = 3;
constexpr int kExitInterrupted = 128;  // plus the signal's number: 130 for SIGINT, 143 for SIGTERM, 129 for SIGHUP

// Ctrl-C (SIGINT), SIGTERM and SIGHUP only set flags here; the host hands the
// interrupt to the running step at its next safe point, so its output data
// sets are closed (their temporary files removed) before the process ends.
volatile sig_atomic_t g_interrupted = 0;     // the signal's number, 0 for none
volatile sig_atomic_t g_last_interrupt = 0;  // seconds on the monotonic clock

void on_interrupt(int signal_number) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (g_interrupted != 0 && now.tv_sec - g_last_interrupt < 2) _exit(kExitInterrupted + signal_number);
  g_interrupted = signal_number;
  g_last_interrupt = static_cast<sig_atomic_t>(now.tv_sec);
  kov::Host::request_interrupt();
}

void install_interrupt_handler() {
  struct sigaction sa {};
  sa.sa_handler = &on_interrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
}

std::filesystem::path executable_dir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::filesystem::current_path();
  buf[n] = '\0';
  return std::filesystem::path(buf).parent_path();
}

// The module next to the command: the build tree keeps it in ../module, an
// installation in ../lib or beside the command.
std::string default_module_path() {
  std::filesystem::path dir = executable_dir();
  for (const auto& candidate :
       {dir / ".." / "module" / "libkovdorv.so", dir / ".." / "lib" / "libkovdorv.so", dir / "libkovdorv.so"}) {
    std::error_code ec;
    if (std::filesystem::exists(candidate, ec)) return std::filesystem::weakly_canonical(candidate, ec).string();
  }
  return (dir / ".." / "module" / "libkovdorv.so").lexically_normal().string();
}

// Reads the program file and splits it into its steps and global statements;
// false after saying why.
bool load_program(const std::string& program_path, kov::lang::ProgramSplit* split) {
  std::string text, error;
  if (!kov::cli::read_program(program_path, &text, &error)) {
    std::cerr << "kov: " << error << "\n";
    return false;
  }
  *split = kov::lang::split_program(text, program_path);
  if (!split->ok) {
    std::cerr << split->error;
    return false;
  }
  return true;
}

// The files of the run checked before anything is written: no report
// replaces the program, an input data set or another report, at most one
// result shares the standard output with the listing, and the graphs go to a
// folder. False after saying why.
bool check_files(bool version, const std::string& program_path, const std::string& data_dir,
                 const kov::lang::ProgramSplit& split, const std::vector<kov::cli::ReportFile>& reports,
                 const std::string& graphs_dir) {
  if (!version) {
    const std::string conflict =
        kov::cli::report_conflict(reports, program_path, kov::cli::program_inputs(split, program_path, data_dir));
    if (!conflict.empty()) {
      std::cerr << "kov: " << conflict << "\n";
      return false;
    }
  }
  // "-" is the standard output; a device or a named pipe is written through,
  // never replaced.
  const std::string stdout_conflict = kov::cli::standard_output_conflict(reports);
  if (!version && !stdout_conflict.empty()) {
    std::cerr << "kov: " << stdout_conflict << "\n";
    return false;
  }
  if (graphs_dir == "-") {
    std::cerr << "kov: --graphs needs a folder; the graphs cannot go to the standard output\n";
    return false;
  }
  return true;
}

// Where the listing, the log and the reports go, open for the whole run.
struct Destinations {
  kov::ResultFile listing_file, log_file;
  std::unique_ptr<kov::DescriptorBuffer> listing_buffer, log_buffer;
  std::unique_ptr<std::ostream> listing_stream, log_stream;  // null: the standard stream
  std::shared_ptr<kov::ResultFile> html_file = std::make_shared<kov::ResultFile>();
  std::shared_ptr<kov::ResultFile> json_file = std::make_shared<kov::ResultFile>();
};

// Opens the destinations before anything is written. A missing folder is
// made, as for --out-dir. False after saying why.
bool open_destinations(const std::string& listing_path, const std::string& log_path, const std::string& html_path,
                       const std::string& json_path, Destinations* d) {
  std::string error;
  auto open_text = [&error](const std::string& path, kov::ResultFile* file,
                            std::unique_ptr<kov::DescriptorBuffer>* buffer, std::unique_ptr<std::ostream>* stream) {
    if (path.empty() || path == "-") return true;
    if (!kov::cli::open_text_output(path, file, &error)) {
      std::cerr << "kov: cannot write " << path << ": " << error << "\n";
      return false;
    }
    buffer->reset(new kov::DescriptorBuffer(file->fd()));
    stream->reset(new std::ostream(buffer->get()));
    return true;
  };
  if (!open_text(listing_path, &d->listing_file, &d->listing_buffer, &d->listing_stream)) return false;
  if (!open_text(log_path, &d->log_file, &d->log_buffer, &d->log_stream)) return false;
  if (log_path == "-") d->log_stream.reset(new std::ostream(std::cout.rdbuf()));
  // The reports are written after each step: a place they cannot go is
  // refused now, before any step runs.
  for (auto [report, file] : {std::pair{&html_path, d->html_file.get()}, std::pair{&json_path, d->json_file.get()}})
    if (!report->empty() && !kov::cli::open_report(*report, file, &error)) {
      std::cerr << "kov: cannot write " << *report << ": " << error << "\n";
      return false;
    }
  return true;
}

// kov --version: the version records of the module.
int print_version(kov::Runtime& runtime, const std::string& module_path) {
  const kov::ModuleImage& im = runtime.image();
  std::cout << "kov " << KOV_VERSION << "\n"
            << "module: " << module_path << "\n"
            << "procedure: " << im.procedure << "\n";
  if (!im.release.empty())
    std::cout << "host release: " << im.release << (im.release_id.empty() ? "" : " (" + im.release_id + ")") << "\n";
  if (!im.build_date.empty()) std::cout << "build date: " << im.build_date << "\n";
  std::vector<std::string> lines;
  std::string error;
  if (!runtime.version_lines(&lines, &error)) {
    std::cerr << "kov: " << error << "\n";
    return kExitUsage;
  }
  for (const auto& l : lines) std::cout << l << "\n";
  if (!im.notice.empty()) std::cout << im.notice << "\n";
  return kExitOk;
}

// The whole program is checked before any step runs: its global statements,
// a run; ending each step, and at least one step. False after saying why.
bool check_program(kov::Host& host, const kov::lang::ProgramSplit& split, const std::string& program_path) {
  std::string error;
  bool bad = false;
  int steps = 0;
  for (const auto& p : split.pieces) {
    if (!p.is_step) {
      if (!kov::global_statements(host, p.text, p.first_line, program_path, false, &error)) {
        std::cerr << error << "\n";
        bad = true;
      }
    } else {
      ++steps;
      if (p.unended_line > 0) {
        std::cerr << program_path << ":" << p.unended_line << ":" << p.unended_column
                  << ": error: the statement that starts here has no ';' before run; (line " << p.last_line
                  << "), so the DORV step that starts at line " << p.first_line << " has no run; statement\n";
        bad = true;
      } else if (!p.ended_by_run) {
        std::cerr << program_path << ":" << p.first_line << ": error: the DORV step that starts here has no run; "
                  << "statement (it ends at line " << p.last_line << ")\n";
        bad = true;
      }
    }
  }
  if (!bad && steps == 0) {
    std::cerr << program_path << ": error: no DORV step (proc dorv ...; ... run;) in the program\n";
    bad = true;
  }
  return !bad;
}

struct RunOutcome {
  int32_t worst = 0;  // the highest return code of a step
  bool lost = false;  // a result (listing, log, report) could not be written whole
};

// Runs the program's steps and global statements in order, each step's
// reports written at its end, until the last or an interrupt; then the
// reports that go to a stream.
RunOutcome run_steps(kov::Runtime& runtime, const kov::lang::ProgramSplit& split, const std::string& program_path) {
  kov::Host& host = runtime.host();
  RunOutcome outcome;
  std::string error;
  install_interrupt_handler();
  for (const auto& p : split.pieces) {
    if (g_interrupted != 0) {
      host.log().write(kov::LogKind::Error, "The run was interrupted; the remaining steps are not run.");
      break;
    }
    if (!p.is_step) {
      kov::global_statements(host, p.text, p.first_line, program_path, true, &error);
      continue;
    }
    kov::StepSource src{p.text, program_path, p.first_line, p.step_number};
    kov::StepResult r = runtime.run_step(src);
    // The step's output is complete: the HTML and JSON reports are written now.
    if (!kov::output_step_end(host)) outcome.lost = true;
    kov::Log& log = host.log();
    std::string where = "DORV step " + std::to_string(p.step_number) + " (line " + std::to_string(p.first_line) + ")";
    for (const auto& [name, value] : r.macros) log.write(kov::LogKind::Note, "Macro variable " + name + " = " + value);
    if (r.rc == 0) log.write(kov::LogKind::Note, where + " ended with return code 0.");
    else if (r.rc <= 4)
      log.write(kov::LogKind::Warning, where + " ended with warnings (return code " + std::to_string(r.rc) + ").");
    else log.write(kov::LogKind::Error, where + " failed with return code " + std::to_string(r.rc) + ".");
    outcome.worst = std::max(outcome.worst, r.rc);
  }
  // Reports that go to a stream are written once, now.
  std::cout.flush();
  if (!kov::output_run_end(host)) outcome.lost = true;
  return outcome;
}

// The listing and the log are the run's results: one that could not be
// written whole (a full device) fails the run, wherever it goes. False after
// saying which.
bool results_written(const Destinations& d, const std::string& listing_path, const std::string& log_path) {
  bool whole = true;
  auto check_written = [&](std::ostream& out, const std::string& what) {
    errno = 0;
    out.flush();
    if (out.good()) return;
    std::cerr << "kov: the " << what << " could not be written whole"
              << (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string()) << "\n";
    whole = false;
  };
  check_written(d.listing_stream ? *d.listing_stream : std::cout,
                listing_path.empty() || listing_path == "-" ? "listing (standard output)" : "listing " + listing_path);
  check_written(d.log_stream ? *d.log_stream : std::cerr, log_path.empty()  ? "log (standard error)"
                                                          : log_path == "-" ? "log (standard output)"
                                                                            : "log " + log_path);
  return whole;
}

// The exit status of the run (see the top of this file).
int exit_status(kov::Host& host, const RunOutcome& outcome) {
  if (host.internal_error_count() > 0) {
    host.log().write(kov::LogKind::Error,
                     std::to_string(host.internal_error_count()) + " internal error(s) were reported.");
    return kExitInternal;
  }
  if (g_interrupted != 0) return kExitInterrupted + g_interrupted;
  return outcome.worst > 4 || outcome.lost ? kExitStepFailed : kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "kov: fits nonlinear regression models with the DORV procedure.\n"
      "Runs the procedure steps (proc dorv ...; ... run;) of PROGRAM on CSV data."};
  app.footer(
      "Exit status: 0 success (return code 0, or 4 with warnings); 1 a step failed, or the listing,\n"
      "the log or a report could not be written whole; 2 the command could not run; 3 internal errors\n"
      "were reported; 130 (Ctrl-C), 143 (SIGTERM) or 129 (SIGHUP) the run was interrupted.");
  std::string program_path, module_path, data_dir, out_dir = ".", listing_path, log_path, html_path, json_path;
  std::string graphs_dir, graphs_format = "svg";
  bool no_graphics = false;
  std::vector<std::string> options, nvs, disabled_extensions;
  int64_t cpu_features = -1;
  int threads = 0;
  bool version = false;
  app.add_option("program", program_path, "Program file with DORV procedure steps");
  app.add_flag("--version", version, "Print the version records of the module and exit");
  app.add_option("--module", module_path, "The procedure module (default: libkovdorv.so of this build)");
  app.add_option("--data-dir", data_dir, "Folder of the CSV data sets (default: the program file's folder)");
  app.add_option("--out-dir", out_dir, "Folder for output data sets")->capture_default_str();
  app.add_option("--listing", listing_path, "Write the listing to FILE instead of the standard output");
  app.add_option("--log", log_path, "Write the log to FILE instead of the standard error");
  app.add_option("--html", html_path, "Write the results as an HTML document to FILE");
  app.add_option("--json", json_path, "Write the results as a JSON document to FILE");
  app.add_option("--graphs", graphs_dir, "Write each graph as a file into the folder DIR (NNN-Name.svg)");
  app.add_option("--graphs-format", graphs_format, "Format of the graph files: svg (default) or png")
      ->check(CLI::IsMember({"svg", "png"}));
  app.add_flag("--no-graphics", no_graphics, "Draw no graphs (the procedure then makes no graph requests)");
  app.add_option("--option", options, "System option NAME or NAME=VALUE (e.g. STIMER, FORMCHAR=...); repeatable")
      ->allow_extra_args(false);
  app.add_option("--nv", nvs, "Name-value option NAME=VALUE (e.g. OSENV.KOV_RNG_MESSAGES=ALL); repeatable")
      ->allow_extra_args(false);
  app.add_option("--disable-ext", disabled_extensions,
                 "Make the host extension NAME unavailable (tests of failure paths)")
      ->allow_extra_args(false);
  app.add_option("--cpu-features", cpu_features, "Processor-feature word handed to the module (0: generic code paths)")
      ->check(CLI::Range(int64_t{0}, int64_t{0xFFFFFFFF}));
  app.add_option("--threads", threads, "Number of threads (default: the processor count)")
      ->check(CLI::Validator(
          [](const std::string& text) {
            long long v = 0;
            std::size_t used = 0;
            try {
              v = std::stoll(text, &used);
            } catch (const std::exception&) {
              used = 0;
            }
            if (used != text.size() || v < 1 || v > 65536)
              return std::string("--threads must be a whole number from 1 to 65536: " + text);
            return std::string();
          },
          "INT in 1..65536"));
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "kov: " << e.what() << "\nRun 'kov --help' for the options.\n";
    return kExitUsage;
  }
  if (!version && program_path.empty()) {
    std::cerr << "kov: no program file given\nRun 'kov --help' for the options.\n";
    return kExitUsage;
  }
  for (const auto& nv : nvs)
    if (nv.find('=') == std::string::npos || nv.front() == '=') {
      std::cerr << "kov: --nv needs NAME=VALUE, got '" << nv << "'\n";
      return kExitUsage;
    }

  // The program first: the reports are checked against the files it reads
  // before any of them is opened for writing.
  std::string error;
  kov::lang::ProgramSplit split;
  if (!version && !load_program(program_path, &split)) return kExitUsage;
  if (data_dir.empty() && !program_path.empty()) {
    std::filesystem::path folder = std::filesystem::path(program_path).parent_path();
    data_dir = folder.empty() ? "." : folder.string();
  }
  if (data_dir.empty()) data_dir = ".";
  const std::vector<kov::cli::ReportFile> reports = {
      {"--listing", &listing_path}, {"--log", &log_path}, {"--html", &html_path}, {"--json", &json_path}};
  if (!check_files(version, program_path, data_dir, split, reports, graphs_dir)) return kExitUsage;
  Destinations dest;
  if (!open_destinations(listing_path, log_path, html_path, json_path, &dest)) return kExitUsage;

  kov::Runtime runtime;
  kov::Host& host = runtime.host();
  if (dest.listing_stream) host.log().set_listing_stream(dest.listing_stream.get());
  if (dest.log_stream) host.log().set_log_stream(dest.log_stream.get());
  kov::RunSettings& s = host.settings();
  s.data_dir = data_dir;
  s.out_dir = out_dir;
  // The files of the run that no output data set may replace ("-" is none).
  auto file_of = [](const std::string& path) { return path == "-" ? std::string() : path; };
  s.listing_path = file_of(listing_path);
  s.log_path = file_of(log_path);
  s.html_path = file_of(html_path);
  s.json_path = file_of(json_path);
  // The graphs folder, made now: one that cannot be is refused before any step runs.
  if (!graphs_dir.empty() && !kov::graph::prepare_graphs_folder(graphs_dir, &error)) {
    std::cerr << "kov: " << error << "\n";
    return kExitUsage;
  }
  {
    kov::OutputOptions oo = kov::output_system(host).options();
    oo.graphics = !no_graphics;
    oo.graphs_dir = graphs_dir;
    oo.graphs_format = graphs_format;
    oo.html_path = html_path;
    oo.json_path = json_path;
    if (!html_path.empty()) oo.html_file = dest.html_file;
    if (!json_path.empty()) oo.json_file = dest.json_file;
    kov::configure_output(host, oo);
  }
  host.nv().set_cpu_count(threads);  // --threads, else the machine's (0: not given)
  for (const auto& o : options) host.options().set(o);
  for (const auto& e : disabled_extensions) host.extensions().disable(e);
  if (cpu_features >= 0) host.set_cpu_feature_word(static_cast<uint32_t>(cpu_features));
  for (const auto& nv : nvs) {
    auto eq = nv.find('=');
    host.nv().set_text(nv.substr(0, eq), nv.substr(eq + 1));
  }

  if (module_path.empty()) module_path = default_module_path();
  if (!runtime.load_module(module_path, &error) || !runtime.bind(&error)) {
    std::cerr << "kov: " << error << "\n";
    return kExitUsage;
  }
  if (version) return print_version(runtime, module_path);
  if (!check_program(host, split, program_path)) return kExitUsage;
  RunOutcome outcome = run_steps(runtime, split, program_path);
  if (!results_written(dest, listing_path, log_path)) outcome.lost = true;
  return exit_status(host, outcome);
}
