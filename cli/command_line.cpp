/*
 * Turns the arguments of the command into a filled CommandLine, or into an exit status when the
 * run should not go on. The options are bound to the fields of the caller's structure, so parsing
 * writes straight into it and unset options keep their initial values. Rules that span several
 * options are checked after the parse, and only then are the data folder and the module path
 * derived, since both depend on what was given.
 */
#include "cli/command_line.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <climits>
#include <filesystem>
#include <iostream>

namespace kov::cli {

namespace {

std::filesystem::path executable_dir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink writes no terminating zero, which is why the call above leaves one byte of the buffer
  // free for it.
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
    // The error_code overloads keep a folder that cannot be read from throwing; such a candidate
    // is passed over.
    if (std::filesystem::exists(candidate, ec)) return std::filesystem::weakly_canonical(candidate, ec).string();
  }
  // With no candidate present the build tree's path is still returned, so that a later failure to
  // load has a path to name.
  return (dir / ".." / "module" / "libkovdorv.so").lexically_normal().string();
}

// --threads: a whole number from 1 to 65536.
std::string check_threads(const std::string& text) {
  long long v = 0;
  std::size_t used = 0;
  try {
    v = std::stoll(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // `used` must cover the whole text: "8x" converts to 8 with one character used of two, and is
  // refused. Text that does not convert leaves v at 0, so even an empty argument fails the range
  // test.
  if (used != text.size() || v < 1 || v > 65536) return "--threads must be a whole number from 1 to 65536: " + text;
  return {};
}

void add_options(CLI::App& app, CommandLine& c) {
  app.add_option("program", c.program_path, "Program file with DORV procedure steps");
  app.add_flag("--version", c.version, "Print the version records of the module and exit");
  app.add_option("--module", c.module_path, "The procedure module (default: libkovdorv.so of this build)");
  app.add_option("--data-dir", c.data_dir, "Folder of the CSV data sets (default: the program file's folder)");
  app.add_option("--out-dir", c.out_dir, "Folder for output data sets")->capture_default_str();
  app.add_option("--listing", c.listing_path, "Write the listing to FILE instead of the standard output");
  app.add_option("--log", c.log_path, "Write the log to FILE instead of the standard error");
  app.add_option("--html", c.html_path, "Write the results as an HTML document to FILE");
  app.add_option("--json", c.json_path, "Write the results as a JSON document to FILE");
  app.add_option("--graphs", c.graphs_dir, "Write each graph as a file into the folder DIR (NNN-Name.svg)");
  app.add_option("--graphs-format", c.graphs_format, "Format of the graph files: svg (default) or png")
      ->check(CLI::IsMember({"svg", "png"}));
  app.add_flag("--no-graphics", c.no_graphics, "Draw no graphs (the procedure then makes no graph requests)");
  // Without allow_extra_args(false) a repeatable option would go on taking the words after its
  // value, the program file among them.
  app.add_option("--option", c.options, "System option NAME or NAME=VALUE (e.g. STIMER, FORMCHAR=...); repeatable")
      ->allow_extra_args(false);
  app.add_option("--nv", c.nvs, "Name-value option NAME=VALUE (e.g. OSENV.KOV_RNG_MESSAGES=ALL); repeatable")
      ->allow_extra_args(false);
  app.add_option("--disable-ext", c.disabled_extensions,
                 "Make the host extension NAME unavailable (tests of failure paths)")
      ->allow_extra_args(false);
  // The range shuts out negative words, which keeps -1 free to mean that the option was not given.
  app.add_option("--cpu-features", c.cpu_features,
                 "Processor-feature word handed to the module (0: generic code paths)")
      ->check(CLI::Range(int64_t{0}, int64_t{0xFFFFFFFF}));
  app.add_option("--threads", c.threads, "Number of threads (default: the processor count)")
      ->check(CLI::Validator(&check_threads, "INT in 1..65536"));
}

}  // namespace

int parse_command_line(int argc, char** argv, CommandLine* c) {
  CLI::App app{
      "kov: fits nonlinear regression models with the DORV procedure.\n"
      "Runs the procedure steps (proc dorv ...; ... run;) of PROGRAM on CSV data."};
  app.footer(
      "Exit status: 0 success (return code 0, or 4 with warnings); 1 a step failed, or the listing,\n"
      "the log, a report or a graph file could not be written whole; 2 the command could not run;\n"
      "3 internal errors were reported; 130 (Ctrl-C), 143 (SIGTERM), 129 (SIGHUP), 131 (SIGQUIT) or\n"
      "152 (SIGXCPU) the run was interrupted.");
  add_options(app, *c);
  try {
    // CallForHelp derives from ParseError, so its handler must come first, or a request for help
    // would be reported as a usage error.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "kov: " << e.what() << "\nRun 'kov --help' for the options.\n";
    return kExitUsage;
  }
  if (!c->version && c->program_path.empty()) {
    std::cerr << "kov: no program file given\nRun 'kov --help' for the options.\n";
    return kExitUsage;
  }
  // An empty entry has no '=', so front() is never called on it. "=x" is refused, while "A="
  // passes with an empty value.
  for (const auto& nv : c->nvs)
    if (nv.find('=') == std::string::npos || nv.front() == '=') {
      std::cerr << "kov: --nv needs NAME=VALUE, got '" << nv << "'\n";
      return kExitUsage;
    }
  // "jobs/p.kov" gives "jobs"; a bare "p.kov" has no parent path and gives ".".
  if (c->data_dir.empty() && !c->program_path.empty()) {
    const std::filesystem::path folder = std::filesystem::path(c->program_path).parent_path();
    c->data_dir = folder.empty() ? "." : folder.string();
  }
  if (c->data_dir.empty()) c->data_dir = ".";
  if (c->module_path.empty()) c->module_path = default_module_path();
  return -1;
}

}  // namespace kov::cli
