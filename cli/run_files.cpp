/*
 * Reads the program text and finds output paths that would clash or cannot be used. Most functions
 * report trouble as text: those that read or open return false and fill the caller's error, while
 * those that look for a problem return a string that is empty when there is none; program_inputs
 * throws instead. Its label and path pairs are the inputs that report_conflict compares with each
 * report, so they are gathered first. The conflict checks change nothing on disk, but open_report
 * and open_text_output make folders and files, so the checks protect existing files only when they
 * run before those two.
 */
#include "cli/run_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "platform/core/byte_order_mark.h"
#include "platform/core/safe_files.h"
#include "platform/data/library.h"
#include "platform/lang/lexer.h"
#include "platform/lang/statement.h"
#include "platform/output/graph_file_name.h"

namespace kov::cli {

bool read_program(const std::string& path, std::string* text, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *error = "cannot read the program file " + path + ": " + std::strerror(errno);
    return false;
  }
  // Closes the descriptor on each return below, and also if growing the text throws.
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asks about the open descriptor, not the path again, so the type and size checked belong to the
  // very file that is read, even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    *error = "cannot read the program file " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    const char* kind = S_ISDIR(st.st_mode)                          ? "a directory"
                       : S_ISFIFO(st.st_mode)                       ? "a named pipe (FIFO)"
                       : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                       : S_ISSOCK(st.st_mode)                       ? "a socket"
                                                                    : "not a regular file";
    *error = path + " is " + kind + ", not a program file";
    return false;
  }
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxProgramBytes) {
    *error = "the program file " + path + " has " + std::to_string(st.st_size) + " bytes; a program file may have " +
             std::to_string(kMaxProgramBytes) + " at most";
    return false;
  }
  // The size seen by fstat bounds the loop: a file that grows meanwhile is read only up to that
  // size.
  text->assign(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < text->size()) {
    // A read may return less than asked for, so each one continues at got: for 10000 bytes, a
    // first read of 4096 leaves 5904 to ask for at offset 4096.
    const ssize_t n = ::read(fd, text->data() + got, text->size() - got);
    // A signal interrupted the call before any byte arrived; got is unchanged, so the same range
    // is asked for again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = "cannot read the program file " + path + ": " + std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // If the file shrank and the loop met its end early, this cuts off the zero bytes that were
  // never filled.
  text->resize(got);
  // Read as CSV files are: a byte-order mark only says the text is UTF-8.
  if (const std::size_t mark = text->size() - skip_byte_order_mark(*text).size(); mark > 0) text->erase(0, mark);
  return true;
}

std::string data_folder_problem(const std::string& data_dir) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(data_dir, ec);
  // Tested before ec, which may be set for a missing path too; the other order could report a
  // missing folder as one that cannot be read.
  if (status.type() == std::filesystem::file_type::not_found) return "does not exist";
  if (ec) return "cannot be read: " + ec.message();
  if (!std::filesystem::is_directory(status)) return "is not a folder";
  return {};
}

std::string report_conflict(const std::vector<ReportFile>& reports, const std::string& program_path,
                            const std::vector<std::pair<std::string, std::filesystem::path>>& inputs) {
  // A path whose status cannot be found out counts as replaceable, so doubt leads to the
  // comparisons below and not past them.
  auto replaceable = [](const std::string& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    return ec || status.type() == std::filesystem::file_type::not_found ||
           status.type() == std::filesystem::file_type::regular;
  };
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const ReportFile& r = reports[i];
    if (r.path->empty() || *r.path == "-" || !replaceable(*r.path)) continue;
    if (kov::same_file(*r.path, program_path))
      return std::string(r.option) + " " + *r.path + " is the program file; it would be overwritten";
    for (const auto& [what, file] : inputs)
      if (kov::same_file(*r.path, file))
        return std::string(r.option) + " " + *r.path + " is " + what +
               " that the program reads; it would be overwritten";
    // Looking only at earlier reports compares each pair once: the third report is checked against
    // the first and the second.
    for (std::size_t j = 0; j < i; ++j)
      if (!reports[j].path->empty() && *reports[j].path != "-" && kov::same_file(*r.path, *reports[j].path))
        return std::string(r.option) + " and " + reports[j].option + " name the same file " + *r.path +
               "; one would overwrite the other";
  }
  return {};
}

std::vector<std::pair<std::string, std::filesystem::path>> program_inputs(const kov::lang::ProgramSplit& split,
                                                                          const std::string& program_path,
                                                                          const std::string& data_dir) {
  std::vector<std::pair<std::string, std::filesystem::path>> inputs;
  kov::CollectingReporter quiet;
  kov::DataLibraryOptions options;
  options.data_dir = data_dir;
  const kov::DataLibrary library(options, quiet);
  for (const auto& p : split.pieces) {
    if (!p.is_step) continue;
    // Read in place, and only the statements with options: a long model
    // program would cost this check a record a statement, memory the
    // process keeps for the steps it then runs.
    kovdorv::ParsedStep step;
    try {
      // Passing first_line makes error positions count in lines of the whole program file, not of
      // this piece.
      step = kov::lang::parse_step_options(p.text, program_path, p.first_line);
    } catch (const kov::lang::SourceError& e) {
      throw ProgramUnreadable(kov::lang::format_line_error(program_path,
                                                           kov::lang::source_line(p.text, e.line() - p.first_line + 1),
                                                           e.line(), e.column(), std::string("error: ") + e.what()));
    }
    kov::lang::for_each_data_set(step, [&](kovdorv::DataSetOption& option, kov::lang::DataSetUse use) {
      if (use != kov::lang::DataSetUse::Input) return;
      try {
        std::filesystem::path csv = library.input_path(option.name);
        // replace_extension changes the path in place, hence the copy; a path ending in d.csv
        // gives d.meta.json. Both paths are ready before either is added, so a refused name adds
        // neither.
        std::filesystem::path meta = csv;
        meta.replace_extension(".meta.json");
        inputs.emplace_back("the data set " + option.name, csv);
        inputs.emplace_back("the description of data set " + option.name, meta);
      } catch (const std::bad_alloc&) {
        // The listing guards the inputs: it fails closed.
        throw;
      } catch (const std::exception&) {
        // Not a valid name: the step reports it when it runs.
      }
    });
  }
  return inputs;
}

namespace {

bool is_text_output(const ReportFile& r) {
  return std::string(r.option) == "--listing" || std::string(r.option) == "--log";
}

// Empty, or why two results would share the stream that `names` recognises;
// `default_option` goes there when its path is empty, `stream` says which.
std::string shared_stream_conflict(const std::vector<ReportFile>& reports, bool (*names)(const std::string&),
                                   const char* default_option, const char* stream) {
  const ReportFile* text = nullptr;  // the first text output on the stream
  const ReportFile* report = nullptr;
  for (const ReportFile& r : reports) {
    // An empty path puts only the default option on the stream: an empty --log is not on the
    // standard output, where the default is --listing.
    const bool on_stream = r.path->empty() ? std::string(r.option) == default_option : names(*r.path);
    if (!on_stream) continue;
    if (is_text_output(r)) {
      if (text == nullptr) text = &r;
    } else if (report != nullptr) {
      return std::string(report->option) + " and " + r.option + " both go to the " + stream;
    } else {
      report = &r;
    }
  }
  if (report == nullptr || text == nullptr) return {};
  // The advice to name a file is added only when the text output got here by default. With a
  // report at "-" and an empty --listing, the message ends with "; name a file with --listing";
  // with --listing given as "-", it does not.
  const bool by_default = text->path->empty();
  return std::string(report->option) + " " + *report->path + " would mix the report with the " +
         (std::string(text->option) == "--log" ? "log" : "listing") + " on the " + stream +
         (by_default ? std::string("; name a file with ") + text->option : std::string());
}

}  // namespace

// The list must hold the --listing and --log entries even when their paths are empty, since a
// default output is noticed only through its entry.
std::string standard_stream_conflict(const std::vector<ReportFile>& reports) {
  std::string conflict = shared_stream_conflict(reports, &kov::names_standard_output, "--listing", "standard output");
  if (conflict.empty())
    conflict = shared_stream_conflict(reports, &kov::names_standard_error, "--log", "standard error");
  return conflict;
}

std::string graph_file_conflict(const std::vector<ReportFile>& reports, const std::string& graphs_dir) {
  if (graphs_dir.empty()) return {};
  for (const ReportFile& r : reports) {
    if (r.path->empty() || *r.path == "-") continue;
    const std::filesystem::path path(*r.path);
    // A bare name such as 001-Fit.svg has an empty parent path, which stands for the current
    // folder.
    const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
    // Both must hold: a graph-like name in another folder is accepted, and so is another name
    // inside the graphs folder.
    if (kov::graph::graph_file_name(path.filename().string()) && kov::same_file(folder, graphs_dir))
      return std::string(r.option) + " " + *r.path + " is named as a graph file of the --graphs folder " + graphs_dir +
             "; the run's graphs replace such files";
  }
  return {};
}

bool open_report(const std::string& path, kov::ResultFile* file, std::string* error) {
  if (!file->open(path, *error)) return false;
  if (file->is_stream()) return true;
  if (!kov::make_parent_folder(file->file(), *error)) return false;
  const std::filesystem::path folder = file->file().parent_path();
  kov::remove_stale_temporaries(folder.empty() ? "." : folder);
  std::filesystem::path tmp;
  // Only a trial: the temporary file is closed and removed at once. It needs the folder made
  // above.
  const int fd = kov::open_temporary(file->file(), tmp, *error);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(tmp.c_str());
  return true;
}

bool open_text_output(const std::string& path, kov::ResultFile* file, std::string* error) {
  if (!file->open(path, *error)) return false;
  if (file->is_stream()) return file->connect(*error);
  // The folder comes first, and if it cannot be made the file is not opened, so error keeps the
  // first failure.
  return kov::make_parent_folder(file->file(), *error) && file->open_for_streaming(*error);
}

}  // namespace kov::cli
