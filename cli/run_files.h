// The files of a run that the command checks before anything is written: the
// program file (a small regular file), the reports (listing, log, HTML,
// JSON), which never replace the program, a data set the program reads or
// one another, and the folders the reports go to.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/safe_files.h"
#include "platform/lang/step.h"

namespace kov::cli {

// A program file larger than this is refused: model programs are small, and
// reading a huge file (or a device that never ends) would only exhaust memory.
inline constexpr std::uintmax_t kMaxProgramBytes = std::uintmax_t{16} << 20;

// Reads the program file whole, without a leading UTF-8 byte-order mark.
// Only a regular file of at most kMaxProgramBytes is read: a named pipe, a
// device or a huge file is refused before anything is read (a pipe is opened
// without waiting for a writer).
bool read_program(const std::string& path, std::string* text, std::string* error);

// Empty when `data_dir` is a folder (also through a link), else why not
// ("does not exist", "is not a folder").
std::string data_folder_problem(const std::string& data_dir);

// A report and the option that names it.
struct ReportFile {
  const char* option;
  const std::string* path;  // empty: not asked for
};

// A step whose statements cannot be read to their end (one is past the
// limits of the program's expressions), so the data sets it names are not
// known; what() is the report of the place ("file:line:column: error: ...",
// the line and a caret).
class ProgramUnreadable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Each input data set that the program's steps name (DATA=, PDATA=) and its
// description, as files of the data folder, with what each is ("the data set
// d"). Throws ProgramUnreadable, and std::bad_alloc when memory runs out
// (a listing without every input would let a report replace one).
std::vector<std::pair<std::string, std::filesystem::path>> program_inputs(const kov::lang::ProgramSplit& split,
                                                                          const std::string& program_path,
                                                                          const std::string& data_dir);

// Empty, or why the reports cannot be written where they are asked for: a
// report never replaces the program file, one of `inputs`, nor another
// report. Files are compared as files (device and inode), else by their
// normalised paths; devices such as /dev/null are no files the run would
// lose.
std::string report_conflict(const std::vector<ReportFile>& reports, const std::string& program_path,
                            const std::vector<std::pair<std::string, std::filesystem::path>>& inputs);

// Empty, or why two results would share a standard stream. The standard
// output: "-" names it, and so does a path to what it is (the file of
// "> out.txt"); the listing goes there unless --listing names a file. The
// standard error: a path to what it is (the file of "2> err.txt"); the log
// goes there unless --log names a file. The listing and the log may share
// either (text lines, as on a terminal); an HTML or JSON report shares it
// with nothing.
std::string standard_stream_conflict(const std::vector<ReportFile>& reports);

// Empty, or why a report would be lost among the graph files: a report in
// the --graphs folder `graphs_dir` named as a graph file is (NNN-Name.svg or
// .png), which the run's graphs replace (an earlier run's are removed).
std::string graph_file_conflict(const std::vector<ReportFile>& reports, const std::string& graphs_dir);

// Opens where an HTML or JSON report goes (see kov::ResultFile). A file to
// replace: its folder is made when missing, the temporaries a killed run left
// there are removed, and a temporary file is tried in it (the report is
// written whole beside its place and renamed), so a place it cannot go is
// refused before any step runs: false and `error`.
bool open_report(const std::string& path, kov::ResultFile* file, std::string* error);

// Opens where the listing or the log goes, to be written as the run goes: a
// regular file (made, with its folder, or emptied; through a link, the file
// it points to), a character device or a named pipe (its reader waited for
// now, when `file` waits for readers). False and `error`.
bool open_text_output(const std::string& path, kov::ResultFile* file, std::string* error);

}  // namespace kov::cli
