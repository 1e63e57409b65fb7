// kov: runs the DORV procedure steps of a program file on CSV data.
//
// Exit status: 0 every step succeeded (return code 0, or 4 with warnings);
// 1 a step failed (return code above 4; a data set the step reads that is
// missing or no file is its failure, 3000), or the listing, the log, a report
// or a graph file could not be written whole; 2 the command could not run
// and no step started (bad options, a --data-dir that is no folder, a
// missing, oversized or malformed program, a module that cannot be loaded, a
// report that cannot be written or would replace another file of the run);
// 3 internal errors were reported (the host or the module broke its rules);
// 130 (Ctrl-C, SIGINT), 143 (SIGTERM), 129 (SIGHUP: the terminal or the
// session went away), 131 (SIGQUIT, Ctrl-\) or 152 (SIGXCPU: the CPU time
// limit of `ulimit -t`) the run was interrupted: the step in progress ends at
// its next safe point with its output data sets closed (their temporary files
// removed), and no further step runs; a wait for the reader of a named pipe
// ends too. A second signal within two seconds ends the process at once (not
// SIGXCPU, which the kernel repeats each second until the hard limit ends the
// process). A write that SIGPIPE (the reader of the listing went away) or
// SIGXFSZ (the file size limit of `ulimit -f`) would end is a failed write
// instead: the run goes on, says which result was lost and why, and exits
// with status 1.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/run_files.h"
#include "platform/core/safe_files.h"
#include "platform/lang/statement.h"
#include "platform/lang/step.h"
#include "platform/output/graph_scene.h"
#include "platform/output/install.h"
#include "platform/output/output_system.h"
#include "platform/runtime/global_statements.h"
#include "platform/runtime/runtime.h"

namespace {

using kov::cli::CommandLine;
using kov::cli::kExitInternal;
using kov::cli::kExitInterrupted;
using kov::cli::kExitOk;
using kov::cli::kExitStepFailed;
using kov::cli::kExitUsage;

// Memory that runs out while the process starts (the command-line library
// makes its validators before main, the module's objects are made as it is
// loaded) has nobody to catch it: until the module is bound, an exception
// that would end the process for want of memory ends the run with status 1
// and says why, rather than with the abort of an uncaught exception.
constexpr char kNoMemory[] = "kov: memory is not available; the run ends here.\n";
void say_no_memory() noexcept {
  const ssize_t written = ::write(2, kNoMemory, sizeof kNoMemory - 1);
  static_cast<void>(written);
}
std::terminate_handler g_usual_terminate = nullptr;
[[noreturn]] void end_start_up() noexcept {
  if (std::exception_ptr e = std::current_exception()) try {
      std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
      say_no_memory();
      ::_exit(kExitStepFailed);
    } catch (...) {}
  if (g_usual_terminate != nullptr) g_usual_terminate();
  std::abort();
}
struct StartUpGuard {
  StartUpGuard() { g_usual_terminate = std::set_terminate(&end_start_up); }
};
// Before every object of the program without a priority of its own.
StartUpGuard g_start_up_guard __attribute__((init_priority(101)));
// From the module's binding on, failures of memory are the run's to report.
void start_up_done() { std::set_terminate(g_usual_terminate); }

// Ctrl-C (SIGINT), SIGTERM, SIGHUP, SIGQUIT and SIGXCPU only set flags here;
// the host hands the interrupt to the running step at its next safe point,
// so its output data sets are closed (their temporary files removed) before
// the process ends.
volatile sig_atomic_t g_interrupted = 0;     // the signal's number, 0 for none
volatile sig_atomic_t g_last_interrupt = 0;  // seconds on the monotonic clock

void on_interrupt(int signal_number) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // A second signal soon after the first is a user who will not wait; the
  // kernel repeats SIGXCPU on its own.
  if (g_interrupted != 0 && now.tv_sec - g_last_interrupt < 2 && signal_number != SIGXCPU)
    _exit(kExitInterrupted + signal_number);
  g_interrupted = signal_number;
  g_last_interrupt = static_cast<sig_atomic_t>(now.tv_sec);
  kov::Host::request_interrupt();
}

void install_interrupt_handler() {
  struct sigaction sa {};
  sa.sa_handler = &on_interrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXCPU}) sigaction(signal_number, &sa, nullptr);
  // A reader that went away (`kov p.kov | head`) or a file grown past
  // `ulimit -f` fails the write (EPIPE, EFBIG), which the run reports, rather
  // than ending the process in the middle of a step with its temporary files
  // left behind.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  sigaction(SIGXFSZ, &ignore, nullptr);
}

bool interrupted() { return g_interrupted != 0; }
// The exit status of a run that a signal interrupted.
int interrupted_status() { return kExitInterrupted + g_interrupted; }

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

// The files of the run checked before anything is written: the data folder
// is a folder, no report replaces the program, an input data set, another
// report or a graph file, at most one result shares a standard stream with
// the text outputs, and the graphs go to a folder. -1 when they pass, else
// the exit status after saying why.
int check_files(const CommandLine& c, const kov::lang::ProgramSplit& split) {
  if (c.graphs_dir == "-") {
    std::cerr << "kov: --graphs needs a folder; the graphs cannot go to the standard output\n";
    return kExitUsage;
  }
  const std::vector<kov::cli::ReportFile> reports = c.reports();
  if (c.version) return -1;
  // A data folder that is not there is a mistyped option, not a data set
  // that one step lacks: every step would fail on it.
  if (const std::string why = kov::cli::data_folder_problem(c.data_dir); !why.empty()) {
    std::cerr << "kov: the data folder " << c.data_dir << " (--data-dir) " << why << "\n";
    return kExitUsage;
  }
  // The listing guards the inputs from the reports: when memory runs out
  // while it is made, nothing is opened for writing.
  std::vector<std::pair<std::string, std::filesystem::path>> inputs;
  try {
    inputs = kov::cli::program_inputs(split, c.program_path, c.data_dir);
  } catch (const std::bad_alloc&) {
    inputs = {};
    std::cerr << "kov: memory is not available to list the data sets that the program reads; the run ends before "
                 "anything is written.\n";
    return kExitStepFailed;
  }
  for (const std::string& conflict :
       {kov::cli::report_conflict(reports, c.program_path, inputs), kov::cli::standard_stream_conflict(reports),
        kov::cli::graph_file_conflict(reports, c.graphs_dir)})
    if (!conflict.empty()) {
      std::cerr << "kov: " << conflict << "\n";
      return kExitUsage;
    }
  return -1;
}

// Where the listing, the log and the reports go, open for the whole run.
struct Destinations {
  kov::ResultFile listing_file, log_file;
  std::unique_ptr<kov::DescriptorBuffer> listing_buffer, log_buffer;
  std::unique_ptr<std::ostream> listing_stream, log_stream;  // null: the standard stream
  std::shared_ptr<kov::ResultFile> html_file = std::make_shared<kov::ResultFile>();
  std::shared_ptr<kov::ResultFile> json_file = std::make_shared<kov::ResultFile>();
};

// Opens the destinations before anything is written; a named pipe that the
// listing or the log goes to is opened now, waiting for its reader, and one
// that a report goes to when the report is written. A missing folder is
// made, as for --out-dir. False after saying why.
bool open_destinations(const CommandLine& c, Destinations* d) {
  std::string error;
  for (kov::ResultFile* file : {&d->listing_file, &d->log_file, d->html_file.get(), d->json_file.get()})
    file->wait_for_readers(&interrupted);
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
  if (!open_text(c.listing_path, &d->listing_file, &d->listing_buffer, &d->listing_stream)) return false;
  if (!open_text(c.log_path, &d->log_file, &d->log_buffer, &d->log_stream)) return false;
  if (c.log_path == "-") d->log_stream.reset(new std::ostream(std::cout.rdbuf()));
  // The reports are written after each step: a place they cannot go is
  // refused now, before any step runs.
  for (auto [report, file] : {std::pair{&c.html_path, d->html_file.get()}, std::pair{&c.json_path, d->json_file.get()}})
    if (!report->empty() && !kov::cli::open_report(*report, file, &error)) {
      std::cerr << "kov: cannot write " << *report << ": " << error << "\n";
      return false;
    }
  return true;
}

// The host set up for the run: where the listing, the log, the reports, the
// data sets and the graphs go, and the options of the command line. False
// after saying why (a graphs folder that cannot be made).
bool configure_host(kov::Host& host, const CommandLine& c, const Destinations& dest) {
  if (dest.listing_stream) host.log().set_listing_stream(dest.listing_stream.get());
  if (dest.log_stream) host.log().set_log_stream(dest.log_stream.get());
  kov::RunSettings& s = host.settings();
  s.data_dir = c.data_dir;
  s.out_dir = c.out_dir;
  // The files of the run that no output data set may replace ("-" is none).
  auto file_of = [](const std::string& path) { return path == "-" ? std::string() : path; };
  s.listing_path = file_of(c.listing_path);
  s.log_path = file_of(c.log_path);
  s.html_path = file_of(c.html_path);
  s.json_path = file_of(c.json_path);
  // The graphs folder, made now: one that cannot be is refused before any step runs.
  std::string error;
  if (!c.graphs_dir.empty() && !kov::graph::prepare_graphs_folder(c.graphs_dir, &error)) {
    std::cerr << "kov: " << error << "\n";
    return false;
  }
  kov::OutputOptions oo = kov::output_system(host).options();
  oo.graphics = !c.no_graphics;
  oo.graphs_dir = c.graphs_dir;
  oo.graphs_format = c.graphs_format;
  oo.drawing_threads = static_cast<int>(c.threads);  // --threads, else the machine's (0)
  oo.html_path = c.html_path;
  oo.json_path = c.json_path;
  if (!c.html_path.empty()) oo.html_file = dest.html_file;
  if (!c.json_path.empty()) oo.json_file = dest.json_file;
  kov::configure_output(host, oo);
  host.nv().set_cpu_count(c.threads);  // --threads, else the machine's (0: not given)
  for (const auto& o : c.options) {
    host.options().set(o);
    if (!kov::SystemOptions::known(o))
      host.log().write(kov::LogKind::Warning, "--option " + o + " is not a system option kov reads (it reads " +
                                                  kov::SystemOptions::kKnown + "); it changes nothing.");
  }
  for (const auto& e : c.disabled_extensions) host.extensions().disable(e);
  if (c.cpu_features >= 0) host.set_cpu_feature_word(static_cast<uint32_t>(c.cpu_features));
  for (const auto& nv : c.nvs) {
    auto eq = nv.find('=');
    host.nv().set_text(nv.substr(0, eq), nv.substr(eq + 1));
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
  bool lost = false;  // a result (listing, log, report, graph file) could not be written whole
};

// The end of a step in the log: its macro variables and how it ended.
void log_step_end(kov::Log& log, const kov::lang::ProgramPiece& p, const kov::StepResult& r) {
  const std::string where =
      "DORV step " + std::to_string(p.step_number) + " (line " + std::to_string(p.first_line) + ")";
  for (const auto& [name, value] : r.macros) log.write(kov::LogKind::Note, "Macro variable " + name + " = " + value);
  if (r.rc == 0) log.write(kov::LogKind::Note, where + " ended with return code 0.");
  else if (r.rc <= 4)
    log.write(kov::LogKind::Warning, where + " ended with warnings (return code " + std::to_string(r.rc) + ").");
  else log.write(kov::LogKind::Error, where + " failed with return code " + std::to_string(r.rc) + ".");
}

// Runs the program's steps and global statements in order, each step's
// reports and graphs written at its end, until the last or an interrupt;
// then the reports that go to a stream.
// A step's text is handed to the host, which holds it while the step runs:
// the split keeps no copy beside it.
RunOutcome run_steps(kov::Runtime& runtime, kov::lang::ProgramSplit& split, const std::string& program_path) {
  kov::Host& host = runtime.host();
  RunOutcome outcome;
  std::string error;
  for (auto& p : split.pieces) {
    if (interrupted()) {
      host.log().write(kov::LogKind::Error, "The run was interrupted; the remaining steps are not run.");
      break;
    }
    try {
      if (!p.is_step) {
        kov::global_statements(host, p.text, p.first_line, program_path, true, &error);
        continue;
      }
      kov::StepResult r =
          runtime.run_step(kov::StepSource{std::move(p.text), program_path, p.first_line, p.step_number});
      // The step's output is complete: the HTML and JSON reports are written now.
      if (!kov::output_step_end(host)) outcome.lost = true;
      log_step_end(host.log(), p, r);
      outcome.worst = std::max(outcome.worst, r.rc);
    } catch (const std::bad_alloc&) {
      // Around a step (its text handed over, the end said): the step, or
      // the statements, failed for want of memory; the run goes on.
      host.log().write(kov::LogKind::Error, "Memory is not available for the statements at line " +
                                                std::to_string(p.first_line) + " of " + program_path + ".");
      outcome.worst = std::max(outcome.worst, kov::kMemoryErrorRc);
    }
  }
  // Reports that go to a stream are written once, now.
  std::cout.flush();
  if (!kov::output_run_end(host)) outcome.lost = true;
  return outcome;
}

// The listing and the log are the run's results: one that could not be
// written whole (a full device) fails the run, wherever it goes. False after
// saying which.
bool results_written(const Destinations& d, const kov::Log& log, const std::string& listing_path,
                     const std::string& log_path) {
  bool whole = true;
  // `earlier`: why a write failed before (0: none did, or it is not known).
  auto check_written = [&](std::ostream& out, int earlier, const std::string& what) {
    const bool was_good = out.good();
    errno = 0;
    out.flush();
    if (out.good()) return;
    const int error = was_good && errno != 0 ? errno : earlier;
    std::cerr << "kov: the " << what << " could not be written whole"
              << (error != 0 ? std::string(": ") + std::strerror(error) : std::string()) << "\n";
    whole = false;
  };
  check_written(d.listing_stream ? *d.listing_stream : std::cout, log.listing_write_error(),
                listing_path.empty() || listing_path == "-" ? "listing (standard output)" : "listing " + listing_path);
  check_written(d.log_stream ? *d.log_stream : std::cerr, log.log_write_error(),
                log_path.empty()  ? "log (standard error)"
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
  if (interrupted()) return interrupted_status();
  // A note, warning or error that the reports could not keep is a result
  // lost, as a report that could not be written.
  if (const int64_t missing = host.log().lines_not_kept(); missing > 0) {
    host.log().write(kov::LogKind::Error, std::to_string(missing) +
                                              " message(s) of the log are missing from the reports: memory was not "
                                              "available to keep them.");
    return kExitStepFailed;
  }
  return outcome.worst > 4 || outcome.lost ? kExitStepFailed : kExitOk;
}

// The run after the command line: the program read and checked, the
// destinations opened, the host set up and the module bound, the steps run.
int run(const CommandLine& c) {
  kov::lang::ProgramSplit split;
  try {
    if (!c.version && !load_program(c.program_path, &split)) return kExitUsage;
    if (const int status = check_files(c, split); status >= 0) return status;
  } catch (const kov::cli::ProgramUnreadable& e) {
    // A statement past the limits of the expressions: refused before any
    // step runs, as the program is read.
    std::cerr << e.what();
    return kExitUsage;
  } catch (const kov::lang::StepMemoryError& e) {
    // The statements of a step are read to find the data sets it reads.
    split = {};
    std::cerr << c.program_path << ":" << e.place().line << ":" << e.place().column
              << ": error: the program does not fit in memory: its statements could not be read beyond this one\n";
    return kExitUsage;
  } catch (const std::bad_alloc&) {
    // The text is held once as read and once as its steps: a program that
    // does not fit is refused, never an abort.
    split = {};
    std::cerr << "kov: " << c.program_path << ": error: the program does not fit in memory\n";
    return kExitUsage;
  }
  Destinations dest;
  if (!open_destinations(c, &dest)) return interrupted() ? interrupted_status() : kExitUsage;

  kov::Runtime runtime;
  if (!configure_host(runtime.host(), c, dest)) return kExitUsage;
  std::string error;
  if (!runtime.load_module(c.module_path, &error) || !runtime.bind(&error)) {
    std::cerr << "kov: " << error << "\n";
    return kExitUsage;
  }
  start_up_done();
  if (c.version) return print_version(runtime, c.module_path);
  if (!check_program(runtime.host(), split, c.program_path)) return kExitUsage;
  RunOutcome outcome = run_steps(runtime, split, c.program_path);
  if (!results_written(dest, runtime.host().log(), c.listing_path, c.log_path)) outcome.lost = true;
  return exit_status(runtime.host(), outcome);
}

}  // namespace

int main(int argc, char** argv) {
  // Memory that runs out where nothing nearer could take it (reading the
  // command line, setting the host up, between steps) ends the run with
  // status 1 and says so, never an abort; a step that runs out ends with its
  // memory error and the run goes on.
  try {
    CommandLine c;
    if (const int status = kov::cli::parse_command_line(argc, argv, &c); status >= 0) return status;
    // Before any file is opened: a wait for the reader of a named pipe ends
    // with the signal's exit status too.
    install_interrupt_handler();
    return run(c);
  } catch (const std::bad_alloc&) {
    say_no_memory();
    return kExitStepFailed;
  }
}
