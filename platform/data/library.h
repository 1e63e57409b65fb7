// The data library of a step: where input data sets are found and output
// data sets are saved, and the step's BY statement.
//
// DATA=name reads <data-dir>/name.csv (or a file named with --data
// name=path); a quoted name is taken as a path (relative to the data folder).
// Output data sets go to <out-dir>/name.csv, with their type, label and
// variable descriptions in name.meta.json; both are written whole to
// temporary files (safe_files.h) and renamed together under the folder's lock
// (".kov.lock"), so a failed save never leaves part of a file, nor a file
// beside the description of another save. A description whose count of
// observations differs from its file's is not used (with a warning).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/data/by_groups.h"
#include "platform/data/csv.h"
#include "platform/data/dataset.h"
#include "platform/data/spool.h"

namespace kov {

// Where the data layer sends its messages. An error also fails the step.
class DataReporter {
 public:
  virtual ~DataReporter() = default;
  virtual void error(const std::string& text) = 0;
  virtual void warning(const std::string& text) = 0;
  virtual void note(const std::string& text) = 0;
  // An error whose return code the procedure that asked sets itself (BY
  // groups that cannot be formed): logged like any error.
  virtual void procedure_error(const std::string& text) { error(text); }
};

class CollectingReporter : public DataReporter {
 public:
  void error(const std::string& text) override { errors.push_back(text); }
  void warning(const std::string& text) override { warnings.push_back(text); }
  void note(const std::string& text) override { notes.push_back(text); }
  std::vector<std::string> errors, warnings, notes;
};

struct DataLibraryOptions {
  std::filesystem::path data_dir = ".";
  std::filesystem::path out_dir = ".";
  std::vector<std::pair<std::string, std::filesystem::path>> data_files;  // --data name=path
  bool inline_paths = true;  // false: every read, transfer and write goes through the services
  // An output data set whose rows in memory reach this many bytes writes
  // them ahead to its temporary file (OutputSpool).
  std::size_t spill_bytes = std::size_t{1} << 20;
  // Threads that format and write those rows while the step makes the next
  // ones, at most one fewer than the processors (0: the step's thread does
  // it); the step's thread formats too when they fall behind. More would
  // gain nothing where the disk takes the text more slowly than three make
  // it, and each holds its chunks' memory.
  unsigned spool_workers = 3;
  // The processors the host serves (`--threads`, else the machine's): the
  // writers above leave one of them to the step's own thread. 0: the machine's.
  unsigned processors = 0;
  // Files of the run that no output data set may replace (the program, the
  // listing, the log, the reports), each with what it is.
  std::vector<std::pair<std::string, std::filesystem::path>> reserved;
};

// Type, label and variables of a data set as kept beside its CSV file.
struct DataSetMeta {
  std::string name, type, label;
  std::int64_t observations = -1;  // -1: not given
  std::vector<Variable> vars;
};
std::string format_meta(const Table& table);
// Throws DataError when the file is not valid.
DataSetMeta parse_meta(std::string_view json_text, const std::string& file);

class DataLibrary {
 public:
  DataLibrary(DataLibraryOptions options, DataReporter& reporter);
  ~DataLibrary();

  // The library of the running program, for the parts of the host that meet
  // data-set names (the statement parser); null when none is set.
  static DataLibrary* current();
  static void set_current(DataLibrary* library);
  DataLibrary(const DataLibrary&) = delete;
  DataLibrary& operator=(const DataLibrary&) = delete;

  // Load an input data set (read once, shared by later opens of the same
  // file). Throws DataError.
  DataSet* open_input(std::string_view spec);
  // Make an output data set; its file takes its name only when it is closed
  // (a large one is written ahead to a temporary file, OutputSpool).
  DataSet* create_output(std::string_view spec);
  std::filesystem::path input_path(std::string_view spec) const;

  void set_by(ByStatement by) { by_ = std::move(by); }
  const ByStatement& by() const { return by_; }
  DataReporter& reporter() { return reporter_; }
  const DataLibraryOptions& options() const { return options_; }

  // Save an output data set whole; reports and returns nonzero on failure.
  // An empty data set waits for the step's end (close_all).
  std::int32_t save(const Table& table);
  // The same for a data set whose rows may be partly in `spool` (then
  // followed by those of `table`).
  std::int32_t save(Table& table, OutputSpool& spool);
  // Writes the rows of `table` ahead to `spool` and empties the table (its
  // variables stay); false when the spool has failed (the data set cannot be
  // saved; save() reports it).
  bool spill(Table& table, OutputSpool& spool);
  // Close every output data set still open (end of the step). The empty ones
  // that wait are written when the step ran to its end (return code 0, or 4
  // with warnings); when it failed or was interrupted the previous files are
  // kept (or none is made), with a note, since that left them without rows.
  void close_all(std::int32_t step_rc = 0, bool interrupted = false);
  // An error text when an output data set of the step would replace the file
  // of one it reads, or a reserved file of the run, else empty.
  std::string replaced_input(const DataSet& output) const;
  // Empty, or why `output` cannot be written: `earlier`, an output of the
  // same step, goes to the same file (one would replace the other).
  std::string shared_output(const DataSet& output, const DataSet& earlier) const;
  const std::vector<std::unique_ptr<DataSet>>& data_sets() const { return sets_; }

 private:
  DataLibraryOptions options_;
  DataReporter& reporter_;
  ByStatement by_;
  std::vector<std::unique_ptr<DataSet>> sets_;
  std::vector<std::pair<std::filesystem::path, std::shared_ptr<Table>>> loaded_;
  std::vector<const Table*> held_;            // empty outputs waiting for the step's return code
  std::vector<std::filesystem::path> swept_;  // output folders cleared of stale temporaries
  std::int32_t write(const Table& table, OutputSpool& spool);
  bool write_pair(const Table& table, OutputSpool& spool, std::string& why);
  bool spill_rows(Table& table, OutputSpool& spool);
};

}  // namespace kov
