// One data set of a step behind its stream handle: input (DATA=, PDATA=) or
// output (OUTEST=, OUT= and others), with its readers and its writer.
//
// The stream record (kovdorv::DataSetStream) is the handle the module holds;
// its `host` field leads back here. Reading works on the list of selected
// observations (after WHERE) within a range: the current BY group after a
// rewind, the matched group of a parameter data set, or the whole data set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "module/abi/dataset_records.h"
#include "platform/data/by_groups.h"
#include "platform/data/spool.h"
#include "platform/data/table.h"
#include "platform/data/var_format.h"
#include "platform/data/where.h"

namespace kov {

class DataLibrary;
class DataSet;

// The host's variable reader behind a TransferMap.
class Reader {
 public:
  Reader(DataSet* data_set, int capacity);
  kovdorv::TransferMap* map() { return &map_; }
  static Reader* of(kovdorv::TransferMap* m) { return static_cast<Reader*>(m->host); }

  std::int32_t bind(int var_number, void* buffer, std::int32_t buffer_length);
  std::int32_t end_bindings();
  // Copy the bound variables of `record` into their buffers.
  void copy(const std::byte* record) const;
  // host_ds_get_vars: from the stream's current record.
  std::int32_t get_vars();

 private:
  struct Field {  // a character variable
    std::int32_t offset;
    std::int32_t length;
    void* buffer;
    std::int32_t buffer_length;
  };
  using NumberField = kovdorv::TransferCopy;
  // Everything one transfer needs, together.
  struct Transfer : kovdorv::TransferObject {
    Reader* reader;
    const kovdorv::TransferMap* map;
    const NumberField* numbers;
    std::size_t number_count;
    bool characters;
  };
  // The transfer functions: numbers only (the usual case, unrolled for a
  // few variables), and numbers with character variables.
  template <std::size_t N>
  static std::int32_t transfer_numbers(kovdorv::TransferObject* t);
  static std::int32_t transfer_numbers_any(kovdorv::TransferObject* t);
  static std::int32_t transfer_function(kovdorv::TransferObject* t);
  void copy_characters(const std::byte* record) const;

  DataSet* ds_;
  int capacity_;
  bool ended_ = false;
  std::vector<Field> fields_;         // character variables
  std::vector<NumberField> numbers_;  // numeric variables
  Transfer transfer_{};
  kovdorv::TransferMap map_{};
};

// The host's writer of an output data set behind a TransferMap.
class Writer {
 public:
  Writer(DataSet* out, int capacity, std::int32_t flags);
  kovdorv::TransferMap* map() { return &map_; }
  static Writer* of(kovdorv::TransferMap* m) { return static_cast<Writer*>(m->host); }
  DataSet* out() { return out_; }

  std::int32_t copy_vars(DataSet* source, const std::int32_t* var_numbers, int count);
  std::int32_t add_var(const kovdorv::VarDescriptor& d, const void* cell, std::int32_t source_length);
  std::int32_t define_end();
  // host_ds_put_vars: fill the output record from the bound cells; `position`
  // is 0 or an input position (attribute 18) of the source.
  std::int32_t put_vars(std::int64_t position);

 private:
  struct Field {
    int var;  // index in the output table
    bool numeric;
    bool copied;                 // from the source record, else from the cell
    std::int32_t source_offset;  // copied
    const void* cell;            // bound
    std::int32_t source_length;  // characters to take from the cell
    std::int32_t offset = 0;     // in the output record (after define_end)
    std::int32_t length = 0;
  };
  struct Transfer : kovdorv::TransferObject {
    Writer* writer;
  };
  static std::int32_t transfer_function(kovdorv::TransferObject* t);
  void fill(std::byte* record, const std::byte* source_record) const;
  const std::byte* source_record_for(std::int64_t position) const;
  bool add_variable(Variable v);

  DataSet* out_;
  DataSet* source_ = nullptr;
  int capacity_;
  bool defined_ = false;
  std::vector<Field> fields_;
  std::unordered_set<std::string> names_;  // upper-case names of the variables so far
  Transfer transfer_{};
  kovdorv::TransferMap map_{};
};

class DataSet {
 public:
  enum class Role { input, output };

  DataSet(DataLibrary* library, std::string name, Role role);
  DataSet(const DataSet&) = delete;
  DataSet& operator=(const DataSet&) = delete;
  ~DataSet();

  static DataSet* of(kovdorv::DataSetStream* s) { return static_cast<DataSet*>(s->host); }
  kovdorv::DataSet* stream() { return &stream_; }

  // The stream record with the reading range beside it. Positions count the
  // selected observations. The read entry opens the window (the stream's
  // window_next and window_end) from the reading position to the end of the
  // range, of the run of consecutive rows it lies in, or of the observation
  // whose read fails, whichever comes first: in-line reads take the records
  // inside it without a call. Repositioning closes it. Records without bytes
  // get no window; the read entry steps over them one by one.
  static constexpr std::size_t kNoPosition = static_cast<std::size_t>(-1);
  struct Stream : kovdorv::DataSet {
    std::byte* base = nullptr;          // first record of the table
    std::size_t stride = 0;             // record length
    std::size_t end = 0;                // end of the reading range
    std::size_t window_position = 0;    // position of the window's first record
    std::byte* window_first = nullptr;  // that record
    std::size_t fault = 0;              // tests: observation whose read fails (0: none)
    std::size_t fault_position = kNoPosition;
  };
  const std::string& name() const { return name_; }
  Role role() const { return role_; }
  DataLibrary* library() const { return library_; }
  Table& table() { return *table_; }
  const Table& table() const { return *table_; }

  // ---- input ----
  void attach(std::shared_ptr<Table> table);
  // Select observations; throws DataError when the filter cannot be bound.
  void set_where(std::unique_ptr<ObservationFilter> filter);
  // The step's own format for variable k (0-based): the variables as this
  // data set shows them carry it; the loaded table keeps its own.
  void set_variable_format(std::size_t k, const VarFormat& format);
  const std::vector<Variable>& variables() const { return formatted_vars_.empty() ? table_->vars : formatted_vars_; }
  std::size_t selected_count() const { return rows_.size(); }
  // Observation number (1-based row of the file) of a selected position.
  std::size_t observation_of(std::size_t position) const { return rows_[position] + 1; }

  // BY groups. prepare_by returns 0, or nonzero after reporting an error.
  std::int32_t prepare_by(const ByStatement& by);
  bool by_failed() const { return by_failed_; }
  const ByGroups& groups() const { return groups_; }
  std::int32_t next_by_group();
  std::size_t current_group() const { return group_; }
  // BY values of the current group ("site=A"), empty without BY variables.
  std::string current_by_line() const;
  std::int32_t by_compare(DataSet& parameter_set);
  std::int32_t by_match(DataSet& parameter_set);
  std::int32_t rewind(std::int32_t code);
  // host_ds_control: operation 1 (re)opens the whole data set for reading.
  std::int32_t control(kovdorv::IoControl* c);

  // The stream's read entry: the next selected record in range.
  static std::int32_t stream_read(kovdorv::IoControl* c);
  // host_ds_read_next and host_ds_read: read, keep the record, report faults.
  std::int32_t read_next(kovdorv::IoControl* c);
  std::int32_t read(kovdorv::IoControl* c);
  void io_status(kovdorv::IoControl* c, std::int32_t status, std::int32_t direction);

  std::int64_t input_position() const;  // attribute 18: 1-based position of the group start, 0 before any
  const std::byte* record_at_position(std::int64_t position) const;
  const std::byte* group_first_record() const;
  std::int32_t attr(std::int32_t code, void* address);
  std::int32_t find_var(std::string_view name) const;  // 1-based, 0 when absent
  const kovdorv::VarDescriptor* descriptor(std::int32_t number);

  Reader* create_reader(int capacity);

  // Paths: in-line read, transfer and write (the default) or every step
  // through the services.
  void set_inline(bool on);
  bool inline_paths() const { return inline_; }

  // Test faults: fail the read of observation `observation` (1-based row of
  // the file), or the write of output row `row` (1-based); 0 clears.
  void inject_read_fault(std::size_t observation);
  void inject_write_fault(std::size_t row) { write_fault_ = row; }

  // ---- output ----
  Writer* create_writer(int capacity, std::int32_t flags);
  Writer* writer() { return writer_.get(); }
  static std::int32_t stream_write(kovdorv::IoControl* c);
  bool write_failed() const { return write_failed_; }
  // Rows written so far: those written ahead to the spool and those in the
  // table.
  std::size_t rows_written() const { return spool_.rows + table_->nobs; }
  std::size_t rows_lost() const { return rows_lost_; }
  // host_ds_close: save the data set (whole or not at all) and release the writer.
  std::int32_t close();
  bool closed() const { return closed_; }
  std::vector<std::byte>& record_buffer() { return record_buffer_; }

 private:
  void select_all();
  void set_range(std::size_t begin, std::size_t end);
  // The reading position: the position of the record the next read takes.
  std::size_t position() const {
    if (stream_.stride == 0) return stream_.window_position;
    return stream_.window_position +
           static_cast<std::size_t>(stream_.window_next - stream_.window_first) / stream_.stride;
  }
  // Open the window at `position` (within the range), or close it there.
  void open_window(std::size_t position);
  void close_window(std::size_t position);
  void place_fault();
  void report_read_fault(std::size_t observation);

  DataLibrary* library_;
  std::string name_;
  Role role_;
  std::shared_ptr<Table> table_;
  Stream stream_{};

  RowNumbers rows_;  // selected rows
  // Positions where a run of consecutive rows begins, then rows_.size().
  std::vector<std::size_t> runs_;
  ByStatement by_;
  ByGroups groups_;
  bool by_ready_ = false;
  bool by_failed_ = false;
  std::size_t group_ = static_cast<std::size_t>(-1);    // current group
  std::size_t matched_ = static_cast<std::size_t>(-1);  // matched group of a parameter data set
  std::size_t begin_ = 0;
  std::vector<kovdorv::VarDescriptor> descriptors_;
  std::vector<Variable> formatted_vars_;  // empty until a step sets a format
  std::vector<std::unique_ptr<Reader>> readers_;
  bool inline_ = true;
  std::size_t write_fault_ = 0;
  bool read_fault_reported_ = false;

  std::unique_ptr<Writer> writer_;
  std::vector<std::byte> record_buffer_;
  OutputSpool spool_;
  bool write_failed_ = false;
  std::string write_error_;         // why the first row not written was not (empty: none failed)
  bool definition_failed_ = false;  // a variable could not be added: the data set is not saved
  std::size_t rows_lost_ = 0;
  bool closed_ = false;
  friend class Writer;
};

}  // namespace kov
