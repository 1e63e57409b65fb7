/*
 * Serves a table's rows to a procedure record by record and builds new tables from the rows it
 * writes. An input DataSet keeps its selection in rows_, ascending table row numbers, and runs_,
 * BY groups and ranges are positions in that list; set_where, the group calls and rewind all end
 * in set_range, which bounds the next pass. Reads hand out addresses inside the table through a
 * window over consecutive rows, and a Reader copies fields from such a record into bound buffers.
 * A Writer goes the other way: variables are defined, define_end lays out the record, each row is
 * filled in one record buffer, stream_write appends it, and close saves the table or drops it
 * after a failure.
 */
#include "platform/data/dataset.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/data/csv.h"
#include "platform/data/library.h"

namespace kov {

using kovdorv::IoControl;
using kovdorv::TransferMap;
using kovdorv::VarDescriptor;

namespace {

// Each role fills one slot and leaves the other null, so a stream goes in one direction.
const kovdorv::StreamMethods kInputMethods{&DataSet::stream_read, nullptr};
const kovdorv::StreamMethods kOutputMethods{nullptr, &DataSet::stream_write};

// Whether a piece of rows that goes ahead to the spool once it holds `bytes`
// takes one large page from the start (half of one or more, and at most
// one), neither grown by doubling nor faulted in 4 KB at a time; the spool
// keeps the emptied pieces for the next ones.
bool spool_piece_fills_a_page(std::size_t bytes) { return bytes >= kMappedBlock / 2 && bytes <= kMappedBlock; }

// Reads at most n bytes, so the text needs no terminating NUL. Trailing blanks and NULs go, inner
// ones stay, and text made up of nothing else gives an empty string.
std::string trim_right(const char* p, std::size_t n) {
  while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\0')) --n;
  return std::string(p, n);
}

// A variable name as compared (names do not depend on case).
std::string upper_case(std::string_view name) {
  std::string up(name);
  // Changes ASCII letters alone, whatever the locale; other bytes are compared as they stand.
  for (char& c : up)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return up;
}

}  // namespace

// ------------------------------------------------------------------ DataSet

DataSet::DataSet(DataLibrary* library, std::string name, Role role)
    : library_(library), name_(std::move(name)), role_(role), table_(std::make_shared<Table>()) {
  table_->name = name_;
  stream_.host = this;
  stream_.methods = role == Role::input ? &kInputMethods : &kOutputMethods;
  if (library_) inline_ = library_->options().inline_paths;
  // The flag is the opposite of inline_: set while in-line reading is off. set_inline keeps the
  // two in step later.
  if (!inline_) stream_.flags |= kovdorv::kStreamReadNext;
}

DataSet::~DataSet() = default;

// The descriptors and formatted variables were built from the old table, so they are dropped with
// it. The selection starts again with all rows, and a where filter has to be set anew.
void DataSet::attach(std::shared_ptr<Table> table) {
  table_ = std::move(table);
  stream_.record_length = table_->record_length;
  descriptors_.clear();
  formatted_vars_.clear();
  select_all();
}

// The table is held by shared pointer, so the format goes into this data set's own copy of the
// variables and the table keeps its own. k counts from 0, and one out of range is ignored.
// Descriptors are cleared because they carry the width and decimals of the old format.
void DataSet::set_variable_format(std::size_t k, const VarFormat& format) {
  if (k >= table_->vars.size()) return;
  if (formatted_vars_.empty()) formatted_vars_ = table_->vars;
  set_format(formatted_vars_[k], format);
  descriptors_.clear();
}

void DataSet::select_all() {
  // Without a filter, positions and table rows are the same: rows_[i] == i.
  rows_.resize(table_->nobs);
  for (std::size_t i = 0; i < rows_.size(); ++i) rows_[i] = static_cast<std::uint32_t>(i);
  // runs_ holds the position where each run of consecutive table rows starts, then the row count
  // as a closing entry. Five unfiltered rows give {0, 5}.
  runs_.assign({0, rows_.size()});
  // Groups are positions in rows_, so those formed for an earlier selection no longer hold.
  by_ready_ = false;
  // Records without bytes still need an address: a null record ends a pass.
  static std::byte no_bytes[1];
  stream_.base = table_->record_length > 0 ? table_->data.data() : no_bytes;
  stream_.stride = static_cast<std::size_t>(table_->record_length);
  stream_.window_stride = static_cast<std::int64_t>(stream_.stride);
  place_fault();
  set_range(0, rows_.size());
}

// Starts from all rows each time, so filters replace each other and do not add up; a null filter
// just selects everything. The filter must be bound to the table before its first select.
void DataSet::set_where(std::unique_ptr<ObservationFilter> filter) {
  select_all();
  if (!filter) return;
  filter->bind(*table_);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < table_->nobs; ++i)
    if (filter->select(*table_, i)) rows_[kept++] = static_cast<std::uint32_t>(i);
  rows_.resize(kept);
  // Rows 0, 1, 4, 5, 6 give runs_ {0, 2, 5}: a run starts at position 0 and at position 2, where 4
  // does not follow 1, and 5 closes the list. If nothing is kept, runs_ is {0}.
  runs_.clear();
  for (std::size_t p = 0; p < kept; ++p)
    if (p == 0 || rows_[p] != rows_[p - 1] + 1) runs_.push_back(p);
  runs_.push_back(kept);
  // The faulty observation has another position now, or none if the filter dropped it.
  place_fault();
  set_range(0, rows_.size());
}

// Bounds the next pass to positions begin up to, not including, end. The current record is
// forgotten, and the closed window makes the next read go through stream_read, which opens one
// within the new bounds.
void DataSet::set_range(std::size_t begin, std::size_t end) {
  begin_ = begin;
  stream_.end = end;
  stream_.current_record = nullptr;
  stream_.next_record = nullptr;
  stream_.status = kovdorv::kIoOk;  // in-line reads inside a window leave it so
  close_window(begin);
}

// Sets the window to the stretch from pos that can be read by stepping a pointer. With rows 0, 1,
// 4, 5, 6, runs_ {0, 2, 5} and a stride of 24, pos 2 finds the run end 5; the window starts at
// byte 4 * 24 = 96 and ends at 96 + 3 * 24 = 168.
void DataSet::open_window(std::size_t pos) {
  std::size_t stop = pos;
  if (pos < stream_.end && stream_.stride != 0) {
    // The end of the run that holds pos: runs_ ends with rows_.size() > pos.
    stop = std::min(stream_.end, *std::upper_bound(runs_.begin(), runs_.end(), pos));
    // Stops just before a faulty row, so that the read of that row finds the window used up and
    // comes to stream_read, which returns the error.
    if (stream_.fault_position >= pos && stream_.fault_position < stop) stop = stream_.fault_position;
  }
  // Past the last position there is no rows_ entry to look up; base then serves for an empty
  // window.
  std::byte* first = pos < rows_.size() ? stream_.base + rows_[pos] * stream_.stride : stream_.base;
  stream_.window_position = pos;
  stream_.window_first = first;
  stream_.window_next = first;
  stream_.window_end = first + (stop - pos) * stream_.stride;
}

// With all three pointers equal the window is empty, and the next read has to ask stream_read.
void DataSet::close_window(std::size_t pos) {
  stream_.window_position = pos;
  stream_.window_first = stream_.window_next = stream_.window_end = stream_.base;
}

// Takes an observation number of the table, counted from 1; 0 removes the fault. An open window
// may already reach over the faulty row, so it is closed at the present position and the next read
// forms it again.
void DataSet::inject_read_fault(std::size_t observation) {
  stream_.fault = observation;
  place_fault();
  stream_.status = kovdorv::kIoOk;
  close_window(position());
}

// Turns the observation number into a position among the selected rows. Binary search works
// because rows_ is ascending. Fault 5 with rows 0, 1, 4, 5, 6 looks for row 4 and finds position
// 2; a fault on a row that is not selected has no position and does not show.
void DataSet::place_fault() {
  stream_.fault_position = kNoPosition;
  if (stream_.fault == 0) return;
  auto it = std::lower_bound(rows_.begin(), rows_.end(), stream_.fault - 1);
  if (it != rows_.end() && *it == stream_.fault - 1)
    stream_.fault_position = static_cast<std::size_t>(it - rows_.begin());
}

// Changes the readers and the writer already made as well. Turning it on skips maps without a
// transfer, whose bindings are not finished; end_bindings and define_end set their flag from the
// mode in force at that time.
void DataSet::set_inline(bool on) {
  inline_ = on;
  if (on) stream_.flags &= ~kovdorv::kStreamReadNext;
  else stream_.flags |= kovdorv::kStreamReadNext;
  for (auto& r : readers_) {
    if (on && r->map()->transfer) r->map()->flags |= kovdorv::kMapReaderInline;
    if (!on) r->map()->flags &= ~kovdorv::kMapReaderInline;
  }
  if (writer_) {
    if (on && writer_->map()->transfer) writer_->map()->flags |= kovdorv::kMapWriterInline;
    if (!on) writer_->map()->flags &= ~kovdorv::kMapWriterInline;
  }
}

// Forms the groups over the selected rows, so a filter must be set first. A failure is reported
// here and remembered in by_failed_, which makes next_by_group return -1 without trying again.
std::int32_t DataSet::prepare_by(const ByStatement& by) {
  by_ = by;
  by_ready_ = false;
  by_failed_ = false;
  try {
    groups_ = form_by_groups(*table_, rows_, by_);
  } catch (const DataError& e) {
    by_failed_ = true;
    // The procedure fails the step with its own code for BY groups.
    if (library_) library_->reporter().procedure_error(e.what());
    return 1;
  }
  by_ready_ = true;
  // The largest value stands for no group yet, and for no matched group.
  group_ = static_cast<std::size_t>(-1);
  matched_ = static_cast<std::size_t>(-1);
  set_range(0, rows_.size());
  return 0;
}

// Returns 1 with the range set to the next group, 0 after the last one and -1 if the groups could
// not be formed. The first call prepares them from the library's BY statement if prepare_by has
// not been called.
std::int32_t DataSet::next_by_group() {
  if (!by_ready_ && !by_failed_) prepare_by(library_ ? library_->by() : ByStatement{});
  if (by_failed_) return -1;
  std::size_t next = group_ + 1;  // wraps from "none" to 0
  if (next >= groups_.count()) {
    // Without BY variables an empty data set still makes one (empty) group.
    if (next == 0 && by_.empty()) {
      group_ = 0;
      set_range(0, 0);
      return 1;
    }
    // Parked one past the last group with an empty range, so further calls return 0 again.
    group_ = groups_.count();
    set_range(rows_.size(), rows_.size());
    return 0;
  }
  group_ = next;
  // starts has a closing entry after the last group, so group_ + 1 is a valid index for the last
  // group too.
  set_range(groups_.starts[group_], groups_.starts[group_ + 1]);
  return 1;
}

// Takes the values from the first row of the group, and is empty without BY variables or outside a
// group.
std::string DataSet::current_by_line() const {
  if (by_.empty() || group_ >= groups_.count()) return {};
  return describe_by_values(*table_, rows_[groups_.starts[group_]], groups_.keys);
}

// Checks whether pdata can be read by this data set's BY variables. 0 means yes, with its groups
// formed, or that there are no BY variables; 1 means an error; 2 means it has none of the
// variables and is to be read as a whole.
std::int32_t DataSet::by_compare(DataSet& pdata) {
  if (by_.empty()) return 0;
  std::size_t present = 0;
  std::string problem;
  for (const ByVariable& b : by_.vars) {
    int k = table_->find(b.name);
    int kp = pdata.table_->find(b.name);
    if (kp < 0) {
      // Keeps the first missing variable but does not report it yet: if all of them are missing,
      // that is no error.
      if (problem.empty()) problem = "BY variable " + b.name + " is not in data set " + pdata.name_ + ".";
      continue;
    }
    ++present;
    if (k >= 0 &&
        table_->vars[static_cast<std::size_t>(k)].type != pdata.table_->vars[static_cast<std::size_t>(kp)].type) {
      if (library_)
        library_->reporter().error("BY variable " + b.name + " is numeric in one of data sets " + name_ + " and " +
                                   pdata.name_ + " and character in the other.");
      return 1;
    }
  }
  if (present == 0) return 2;  // read as a whole
  if (present < by_.vars.size()) {
    if (library_) library_->reporter().error(problem);
    return 1;
  }
  // Groups already formed are kept. A preparation that failed was reported then, and is not
  // repeated.
  if (!pdata.by_ready_ || pdata.by_failed_) {
    if (pdata.by_failed_ || pdata.prepare_by(by_) != 0) return 1;
  }
  return 0;
}

// Finds the group of pdata with the BY values of this data set's current group and limits pdata to
// its rows. The search starts at the first group each time, so the two need not hold their groups
// in the same order or number. Without a match pdata gets an empty range, so nothing is read from
// a wrong group.
std::int32_t DataSet::by_match(DataSet& pdata) {
  if (group_ >= groups_.count()) return 1;
  if (!pdata.by_ready_) return 1;
  // The first row of a group stands for its BY values.
  const std::size_t row = rows_[groups_.starts[group_]];
  for (std::size_t g = 0; g < pdata.groups_.count(); ++g) {
    const std::size_t prow = pdata.rows_[pdata.groups_.starts[g]];
    if (compare_by_values(*table_, row, groups_.keys, *pdata.table_, prow, pdata.groups_.keys) == 0) {
      pdata.matched_ = g;
      pdata.set_range(pdata.groups_.starts[g], pdata.groups_.starts[g + 1]);
      return 0;
    }
  }
  pdata.matched_ = static_cast<std::size_t>(-1);
  pdata.set_range(0, 0);
  return 1;
}

// Returns 0 when the pass can start again, and 1 for an unknown code or when no group is matched;
// in the latter case the range is left empty.
std::int32_t DataSet::rewind(std::int32_t code) {
  if (code == kovdorv::kRewindByGroup) {
    // Three cases: inside a group, back to its start; before the first group or without groups,
    // back to the first row; after the last group, the same empty range again.
    if (group_ < groups_.count()) set_range(groups_.starts[group_], groups_.starts[group_ + 1]);
    else if (!by_ready_ || group_ == static_cast<std::size_t>(-1))
      set_range(0, rows_.size());  // not read by groups (yet): the whole data set
    else set_range(begin_, stream_.end);
    return 0;
  }
  if (code == kovdorv::kRewindMatchedGroup) {
    // matched_ belongs to this data set but is set by another one, through by_match. Its "none"
    // value is above any count and fails this test.
    if (matched_ < groups_.count()) {
      set_range(groups_.starts[matched_], groups_.starts[matched_ + 1]);
      return 0;
    }
    set_range(0, 0);
    return 1;
  }
  return 1;
}

// Opens the whole selection again, whatever group the range was on.
std::int32_t DataSet::control(IoControl* c) {
  if (c->operation != kovdorv::kIoOpControl) return 1;
  set_range(0, rows_.size());
  return 0;
}

std::int32_t DataSet::stream_read(IoControl* c) {
  // At the end or on a fault the stream's current record goes to null here
  // too, so that no pass can run on past the data whatever the status
  // handler does.
  Stream* s = static_cast<Stream*>(c->stream);
  // While the window has rows left, a read just steps a pointer. Records of stride 0 have an
  // always empty window, so each of their reads comes through here.
  if (s->window_next >= s->window_end) {
    DataSet* ds = of(s);
    const std::size_t pos = ds->position();
    // The end is tested first in the result: a fault that lies at or beyond the end of the range
    // gives the normal end and no error.
    if (pos >= s->end || pos == s->fault_position) {
      c->record = nullptr;
      s->current_record = nullptr;
      return pos >= s->end ? kovdorv::kIoEnd : kovdorv::kIoReadError;
    }
    ds->open_window(pos);  // the next run of consecutive rows
    if (s->stride == 0) {  // records without bytes: no window
      c->record = s->window_next;
      // No pointer moves when records have no bytes, so the position itself is counted up.
      s->window_position = pos + 1;
      return kovdorv::kIoOk;
    }
  }
  c->record = s->window_next;
  s->window_next += s->window_stride;
  return kovdorv::kIoOk;
}

// Takes the observation number counted from 1, while line_of wants it from 0. A line of 0 means
// none is known and is left out of the message.
void DataSet::report_read_fault(std::size_t observation) {
  if (read_fault_reported_) return;  // once per data set: every later pass stops at the same place
  read_fault_reported_ = true;
  std::string place = "observation " + std::to_string(observation);
  if (std::uint32_t line = table_->line_of(observation - 1)) place += " (line " + std::to_string(line) + ")";
  if (library_)
    library_->reporter().error("Could not read " + place + " of data set " + name_ +
                               "; the pass over the data is incomplete.");
}

std::int32_t DataSet::read_next(IoControl* c) {
  std::int32_t status = stream_.methods->read(c);
  stream_.status = status;
  if (status == kovdorv::kIoOk) {
    stream_.current_record = stream_.next_record = c->record;
    ++stream_.records_read;  // the host counts the records it hands out itself
    return status;
  }
  stream_.current_record = stream_.next_record = nullptr;
  // A failed read does not move the position, so it still points at the faulty row; adding 1 gives
  // the observation number. It lies below the range's end, so the index is valid.
  if (status != kovdorv::kIoEnd) report_read_fault(rows_[position()] + 1);
  return status;
}

std::int32_t DataSet::read(IoControl* c) {
  if (c->operation != kovdorv::kIoOpReadNext) return 1;
  return read_next(c);
}

// Records the outcome of a read or write made through the stream. A read that is not kIoOk, or
// that has no record, clears the current record; records are counted here only if the caller's
// flag asks for it, since read_next counts its own.
void DataSet::io_status(IoControl* c, std::int32_t status, std::int32_t direction) {
  if (direction == kovdorv::kIoDirectionRead) {
    if (status == kovdorv::kIoOk && c->record != nullptr) {
      stream_.current_record = c->record;
      if (c->flags & kovdorv::kIoCountRecords) ++stream_.records_read;
      return;
    }
    stream_.current_record = nullptr;
    c->record = nullptr;
    if (status != kovdorv::kIoOk && status != kovdorv::kIoEnd)
      report_read_fault(position() < rows_.size() ? rows_[position()] + 1 : rows_.size());
    return;
  }
  if (status == kovdorv::kIoOk) return;
  // Every lost row is counted, but only the first is reported. With 10 rows written, the first
  // loss makes rows_lost_ 1 and the message names row 11.
  ++rows_lost_;
  if (write_error_.empty()) write_error_ = spool_.failed && !spool_.why.empty() ? spool_.why : "the write failed";
  if (!write_failed_ && library_)
    library_->reporter().error("Could not write row " + std::to_string(rows_written() + rows_lost_) + " of data set " +
                               name_ + " (" + write_error_ + "); the data set will not be saved.");
  write_failed_ = true;
}

// Gives the position of the current group's first row among the selected rows, counted from 1; 0
// means no current group.
std::int64_t DataSet::input_position() const {
  if (group_ < groups_.count()) return static_cast<std::int64_t>(groups_.starts[group_]) + 1;
  return 0;
}

// Counts from 1 among the selected rows, not the table's. With rows 0, 1, 4, 5, 6, position 3 is
// table row 4. Positions outside the selection give null.
const std::byte* DataSet::record_at_position(std::int64_t position) const {
  if (position <= 0 || static_cast<std::size_t>(position) > rows_.size()) return nullptr;
  return table_->record(rows_[static_cast<std::size_t>(position - 1)]);
}

const std::byte* DataSet::group_first_record() const {
  if (group_ < groups_.count()) return table_->record(rows_[groups_.starts[group_]]);
  return nullptr;
}

// Returns 0 when the attribute was handled, 1 when it is unknown or not allowed for the role.
// Values go through memcpy, so address need not be aligned.
std::int32_t DataSet::attr(std::int32_t code, void* address) {
  switch (code) {
    case kovdorv::kAttrVariableCount: {
      std::int32_t n = static_cast<std::int32_t>(table_->vars.size());
      std::memcpy(address, &n, sizeof n);
      return 0;
    }
    case kovdorv::kAttrInputPosition: {
      std::int64_t p = input_position();
      std::memcpy(address, &p, sizeof p);
      return 0;
    }
    case kovdorv::kAttrType:
      if (role_ != Role::output) return 1;
      // The caller must supply 8 bytes, padded with blanks or NULs if the type is shorter.
      table_->type = trim_right(static_cast<const char*>(address), 8);
      return 0;
    case kovdorv::kAttrLabel: {
      if (role_ != Role::output) return 1;
      // The label comes as a 16-bit length followed directly by that many characters.
      std::int16_t n;
      std::memcpy(&n, address, sizeof n);
      if (n < 0) return 1;
      table_->label = trim_right(static_cast<const char*>(address) + sizeof n, static_cast<std::size_t>(n));
      return 0;
    }
    default: return 1;
  }
}

// Numbers count from 1 so that 0 can mean not found; descriptor and Reader::bind take the same
// numbers.
std::int32_t DataSet::find_var(std::string_view var_name) const {
  int k = table_->find(var_name);
  return k < 0 ? 0 : k + 1;
}

const VarDescriptor* DataSet::descriptor(std::int32_t number) {
  if (number < 1 || static_cast<std::size_t>(number) > table_->vars.size()) return nullptr;
  // All descriptors are built at the first request and kept until attach or set_variable_format
  // clears them. Names and labels point into the variables' own strings, so a descriptor must not
  // be used after either call.
  if (descriptors_.size() != table_->vars.size()) {
    descriptors_.assign(table_->vars.size(), VarDescriptor{});
    for (std::size_t i = 0; i < table_->vars.size(); ++i) {
      const Variable& v = variables()[i];
      VarDescriptor& d = descriptors_[i];
      d.length = v.length;
      d.input_length = v.length;
      d.name = v.name.data();
      d.name_length = static_cast<std::int16_t>(v.name.size());
      d.label = v.label.data();
      d.label_length = static_cast<std::int16_t>(std::min<std::size_t>(v.label.size(), 32767));
      d.type = v.type == VarType::numeric ? kovdorv::kVarNumeric : kovdorv::kVarCharacter;
      // Width and decimals code of the format, when it is one tables can show.
      if (const auto f = v.type == VarType::numeric ? format_of(v) : std::nullopt; f && !f->character()) {
        d.format_width = f->width;
        d.format_decimals = decimals_code(*f);
        d.has_format = 1;
      }
    }
  }
  return &descriptors_[static_cast<std::size_t>(number - 1)];
}

Reader* DataSet::create_reader(int capacity) {
  // The data set owns its readers. Each has its own allocation, so the address returned stays good
  // as the list grows.
  readers_.push_back(std::make_unique<Reader>(this, capacity));
  return readers_.back().get();
}

// An output data set has one writer at most; an input one, a second request or a closed data set
// gets null.
Writer* DataSet::create_writer(int capacity, std::int32_t flags) {
  if (role_ != Role::output || writer_ || closed_) return nullptr;
  writer_ = std::make_unique<Writer>(this, capacity, flags);
  return writer_.get();
}

// Appends the row in the stream's current record, the buffer that define_end set up, to the table
// in memory.
std::int32_t DataSet::stream_write(IoControl* c) {
  DataSet* ds = of(c->stream);
  // Why a row is not written is kept for the error that reports it.
  auto fail = [ds](const char* why) {
    if (ds->write_error_.empty()) ds->write_error_ = why;
    return kovdorv::kIoWriteError;
  };
  if (ds->closed_) return fail("the data set is closed");
  if (!ds->writer_ || ds->stream_.current_record == nullptr) return fail("the data set has no row to write");
  Table& t = *ds->table_;
  // write_fault_ is a row number counted from 1, and 0 sets none. Lost rows count too, so after
  // the failure the numbering moves on and later rows are tried.
  if (ds->write_fault_ != 0 && ds->rows_written() + ds->rows_lost_ + 1 == ds->write_fault_)
    return fail("a write fault set by a test");
  const std::size_t n = static_cast<std::size_t>(t.record_length);
  // Grown unset, then copied whole (a range insert would construct byte by byte).
  const std::size_t at = t.data.size();
  // A piece is spilled once it reaches spill_bytes, so it stays below spill_bytes + n. With a
  // limit of 1000 and rows of 24 bytes, 984 is still under it and the next row makes 1008, below
  // 1024. The reservation is made when the storage must grow anyway.
  if (at + n > t.data.capacity() && at + n <= kMappedBlock && ds->library_ != nullptr &&
      spool_piece_fills_a_page(ds->library_->options().spill_bytes + n))
    t.data.reserve(kMappedBlock);
  t.data.resize(at + n);
  std::memcpy(t.data.data() + at, ds->stream_.current_record, n);
  ++t.nobs;
  // A large data set goes ahead to its temporary file in pieces: the rows
  // never stand whole in memory, and the table's memory is used again.
  if (ds->library_ != nullptr && t.data.size() >= ds->library_->options().spill_bytes &&
      !ds->library_->spill(t, ds->spool_)) {
    // The spool's file said why (a full device, a quota, an I/O error).
    if (ds->write_error_.empty()) ds->write_error_ = ds->spool_.why.empty() ? "the write failed" : ds->spool_.why;
    return kovdorv::kIoWriteError;
  }
  return kovdorv::kIoOk;
}

// Saves the table unless rows were lost or a variable could not be defined; then the spooled rows
// are discarded and 1 is returned. A second close returns 0 and does nothing, and without a writer
// nothing is saved.
std::int32_t DataSet::close() {
  if (role_ != Role::output || closed_) return 0;
  closed_ = true;
  std::int32_t rc = 0;
  if (write_failed_) {
    spool_.discard();
    if (library_)
      library_->reporter().error("Data set " + name_ + " was not saved: " + std::to_string(rows_lost_) +
                                 " row(s) could not be written (" + write_error_ + ").");
    rc = 1;
  } else if (definition_failed_) {
    // Not all of its variables are there: no file rather than part of one.
    spool_.discard();
    if (library_)
      library_->reporter().note("Data set " + name_ + " was not saved: its variables could not all be defined.");
    rc = 1;
  } else if (writer_ && library_) {
    rc = library_->save(*table_, spool_);
  }
  // The writer stays (closed) until the library goes: a second close or a
  // late write finds it and fails cleanly.
  stream_.current_record = nullptr;
  return rc;
}

// ------------------------------------------------------------------- Reader

Reader::Reader(DataSet* data_set, int capacity) : ds_(data_set), capacity_(capacity) {
  // transfer_ and map_ point at each other and at this reader, so it must not be moved.
  // map_.transfer stays unset until end_bindings.
  transfer_.function = &Reader::transfer_function;
  transfer_.reader = this;
  transfer_.map = &map_;
  map_.stream = ds_->stream();
  map_.host = this;
}

// Keeps the address of the buffer, not a copy, so the buffer must live as long as records are
// transferred. Returns 1 after end_bindings, for an unknown variable, a null or too short buffer,
// or when capacity is reached, numbers and characters counted together.
std::int32_t Reader::bind(int var_number, void* buffer, std::int32_t buffer_length) {
  const Table& t = ds_->table();
  if (ended_ || var_number < 1 || static_cast<std::size_t>(var_number) > t.vars.size() || buffer == nullptr ||
      static_cast<int>(fields_.size() + numbers_.size()) >= capacity_)
    return 1;
  const Variable& v = t.vars[static_cast<std::size_t>(var_number - 1)];
  if (v.type == VarType::numeric) {
    if (buffer_length < 8) return 1;
    numbers_.push_back({v.offset, static_cast<double*>(buffer)});
  } else {
    if (buffer_length < 0) return 1;
    fields_.push_back({v.offset, v.length, buffer, buffer_length});
  }
  return 0;
}

std::int32_t Reader::end_bindings() {
  ended_ = true;
  // The address of the list is handed out here, which holds because bind refuses further fields
  // once ended_ is set.
  transfer_.numbers = numbers_.data();
  transfer_.number_count = numbers_.size();
  transfer_.characters = !fields_.empty();
  // Picks the narrowest copy that does the job: three numbers and no characters take
  // transfer_numbers<3>, while none or more than four take the loop over any count.
  if (transfer_.characters) transfer_.function = &Reader::transfer_function;
  else switch (numbers_.size()) {
      case 1: transfer_.function = &Reader::transfer_numbers<1>; break;
      case 2: transfer_.function = &Reader::transfer_numbers<2>; break;
      case 3: transfer_.function = &Reader::transfer_numbers<3>; break;
      case 4: transfer_.function = &Reader::transfer_numbers<4>; break;
      default: transfer_.function = &Reader::transfer_numbers_any; break;
    }
  map_.transfer = &transfer_;
  // A reader of a few numbers only: the module may copy them itself.
  if (!transfer_.characters && !numbers_.empty() && numbers_.size() <= kovdorv::kMaxInlineCopies) {
    map_.copy_count = static_cast<std::int64_t>(numbers_.size());
    std::copy(numbers_.begin(), numbers_.end(), map_.copies);
    map_.flags |= kovdorv::kMapReaderCopy;
  }
  if (ds_->inline_paths()) map_.flags |= kovdorv::kMapReaderInline;
  return 0;
}

void Reader::copy(const std::byte* record) const {
  for (const NumberField& f : numbers_) std::memcpy(f.buffer, record + f.offset, 8);
  copy_characters(record);
}

void Reader::copy_characters(const std::byte* record) const {
  for (const Field& f : fields_) {
    // A buffer of 12 for a field of 8 gets 8 characters and 4 blanks; a buffer of 5 gets the first
    // 5. No NUL is added.
    std::size_t n = static_cast<std::size_t>(std::min(f.length, f.buffer_length));
    std::memcpy(f.buffer, record + f.offset, n);
    std::memset(static_cast<std::byte*>(f.buffer) + n, ' ', static_cast<std::size_t>(f.buffer_length) - n);
  }
}

// N is fixed at compile time, so the loop has a known length. Returns -1 and leaves the buffers
// alone when the map has no input record.
template <std::size_t N>
std::int32_t Reader::transfer_numbers(kovdorv::TransferObject* t) {
  const Transfer* x = static_cast<Transfer*>(t);
  const std::byte* record = x->map->input_record;
  if (record == nullptr) return -1;
  const NumberField* f = x->numbers;
  for (std::size_t i = 0; i < N; ++i) {
    double v;
    // Copied by bytes because a number's place in the record need not be aligned for a double.
    std::memcpy(&v, record + f[i].offset, 8);
    *f[i].buffer = v;
  }
  return 0;
}

std::int32_t Reader::transfer_numbers_any(kovdorv::TransferObject* t) {
  const Transfer* x = static_cast<Transfer*>(t);
  const std::byte* record = x->map->input_record;
  if (record == nullptr) return -1;
  for (const NumberField *f = x->numbers, *end = f + x->number_count; f != end; ++f) {
    double v;
    std::memcpy(&v, record + f->offset, 8);
    *f->buffer = v;
  }
  return 0;
}

std::int32_t Reader::transfer_function(kovdorv::TransferObject* t) {
  const Transfer* x = static_cast<Transfer*>(t);
  const std::byte* record = x->map->input_record;
  if (record == nullptr) return -1;
  const NumberField* f = x->numbers;
  const NumberField* const f_end = f + x->number_count;
  const bool characters = x->characters;
  for (; f != f_end; ++f) {
    double v;
    std::memcpy(&v, record + f->offset, 8);
    *f->buffer = v;
  }
  if (characters) x->reader->copy_characters(record);
  return 0;
}

// Takes the stream's current record, not the map's input record as the transfer functions do.
// Without one the buffers keep their old values.
std::int32_t Reader::get_vars() {
  const std::byte* rec = ds_->stream()->current_record;
  if (rec == nullptr) {
    if (ds_->library())
      ds_->library()->reporter().error("No current observation of data set " + ds_->name() +
                                       " to take variables from.");
    return -1;
  }
  copy(rec);
  return 0;
}

// ------------------------------------------------------------------- Writer

Writer::Writer(DataSet* out, int capacity, std::int32_t flags) : out_(out), capacity_(capacity) {
  (void)flags;
  // map_.transfer is set by define_end, since no row can be filled before the offsets are known.
  transfer_.function = &Writer::transfer_function;
  transfer_.writer = this;
  map_.stream = out_->stream();
  map_.host = this;
}

// Refuses duplicates and invalid names, with different results: a duplicate is a warning and the
// data set can still be saved, while an invalid name sets definition_failed_ and close saves
// nothing.
bool Writer::add_variable(Variable v) {
  Table& t = out_->table();
  if (defined_) return false;
  // The names so far, by their upper case: one look-up per variable keeps a
  // data set of many variables linear to define.
  if (names_.size() != t.vars.size()) {
    // A differing count shows that the table's variables were changed elsewhere, so the names are
    // collected again.
    names_.clear();
    for (const Variable& known : t.vars) names_.insert(upper_case(known.name));
  }
  // The insert tests and records in one step; "Age" and "AGE" give the same key.
  if (!names_.insert(upper_case(v.name)).second) {
    if (out_->library())
      out_->library()->reporter().warning("Variable " + v.name + " is already in data set " + out_->name() +
                                          "; the second definition is ignored.");
    return false;
  }
  if (!is_valid_name(v.name)) {
    // Taken out again so that names_ keeps the same count as the table's variables.
    names_.erase(upper_case(v.name));
    out_->definition_failed_ = true;
    if (out_->library())
      out_->library()->reporter().error("'" + v.name + "' is not a valid variable name for data set " + out_->name() +
                                        ".");
    return false;
  }
  t.vars.push_back(std::move(v));
  return true;
}

// Null var_numbers copies all variables and ignores count. A bad number or a refused variable
// makes the result 1, but the remaining ones are still copied.
std::int32_t Writer::copy_vars(DataSet* source, const std::int32_t* var_numbers, int count) {
  if (source == nullptr || defined_) return 1;
  if (source_ != nullptr && source_ != source) return 1;  // one source per writer
  source_ = source;
  map_.source = source->stream();
  const Table& st = source->table();
  const int n = var_numbers ? count : static_cast<int>(st.vars.size());
  std::int32_t rc = 0;
  for (int i = 0; i < n; ++i) {
    int k = var_numbers ? var_numbers[i] - 1 : i;
    if (k < 0 || static_cast<std::size_t>(k) >= st.vars.size()) {
      rc = 1;
      continue;
    }
    const Variable& sv = st.vars[static_cast<std::size_t>(k)];
    // The definition comes from variables(), while the type and offset for copying the bytes come
    // from the table itself.
    Variable v = source->variables()[static_cast<std::size_t>(k)];
    // The offset in the source means nothing in the new record; layout() assigns a new one, and
    // the field keeps the old one for copying.
    v.offset = 0;
    if (!add_variable(v)) {
      rc = 1;
      continue;
    }
    fields_.push_back(
        {static_cast<int>(out_->table().vars.size() - 1), sv.type == VarType::numeric, true, sv.offset, nullptr, 0});
  }
  return rc;
}

// Keeps the address of cell and reads it each time a row is filled, so the cell must outlive the
// writing. Bad arguments return 1 without a message.
std::int32_t Writer::add_var(const kovdorv::VarDescriptor& d, const void* cell, std::int32_t source_length) {
  if (cell == nullptr || d.name == nullptr || d.name_length <= 0) return 1;
  // A capacity of 0 or less sets no limit. Variables taken over by copy_vars count as well.
  if (capacity_ > 0 && static_cast<int>(fields_.size()) >= capacity_) {
    out_->definition_failed_ = true;
    if (out_->library())
      out_->library()->reporter().error("Data set " + out_->name() + " was made for " + std::to_string(capacity_) +
                                        " variables; no more can be added.");
    return 1;
  }
  Variable v;
  v.name.assign(d.name, static_cast<std::size_t>(d.name_length));
  if (d.label && d.label_length > 0) v.label = trim_right(d.label, static_cast<std::size_t>(d.label_length));
  v.type = d.type == kovdorv::kVarCharacter ? VarType::character : VarType::numeric;
  // Numbers are stored in 8 bytes whatever length the descriptor gives; characters get at least
  // one.
  v.length = v.type == VarType::numeric ? 8 : std::max<std::int32_t>(d.length, 1);
  if (d.has_format != 0 && d.format_width > 0) set_format(v, format_from_code(d.format_width, d.format_decimals));
  const bool numeric = v.type == VarType::numeric;
  if (!add_variable(std::move(v))) return 1;
  // A source length of 0 means not given; define_end then puts the variable's own length in its
  // place.
  fields_.push_back({static_cast<int>(out_->table().vars.size() - 1), numeric, false, 0, cell,
                     source_length > 0 ? source_length : 0});
  return 0;
}

// Ends the definition, once: later variables are refused and a second call returns 1. Offsets
// exist only after layout(), so the fields take theirs here.
std::int32_t Writer::define_end() {
  if (defined_) return 1;
  defined_ = true;
  Table& t = out_->table();
  t.layout();
  for (Field& f : fields_) {
    const Variable& v = t.vars[static_cast<std::size_t>(f.var)];
    f.offset = v.offset;
    f.length = v.length;
    if (!f.copied && !f.numeric && f.source_length == 0) f.source_length = v.length;
  }
  out_->record_buffer_.assign(static_cast<std::size_t>(t.record_length), std::byte{0});
  out_->stream_.record_length = t.record_length;
  // Points the stream at the row buffer; stream_write and put_vars refuse to work without a
  // current record.
  out_->stream_.current_record = out_->record_buffer_.data();
  map_.transfer = &transfer_;
  if (out_->inline_paths()) map_.flags |= kovdorv::kMapWriterInline;
  return 0;
}

// Looks first for the row at the given position, then the source's current record, then the first
// row of its group. Null means no source row at all, and copied variables then come out missing.
const std::byte* Writer::source_record_for(std::int64_t position) const {
  if (source_ == nullptr) return nullptr;
  if (const std::byte* r = source_->record_at_position(position)) return r;
  if (const std::byte* r = source_->stream()->current_record) return r;
  return source_->group_first_record();
}

// Sets every field, so nothing of the previous row remains in the reused buffer. Copied fields
// come from the source record, or are missing or blank without one; the others come from their
// cells.
void Writer::fill(std::byte* record, const std::byte* source_record) const {
  for (const Field& f : fields_) {
    std::byte* dst = record + f.offset;
    if (f.copied) {
      if (source_record) std::memcpy(dst, source_record + f.source_offset, static_cast<std::size_t>(f.length));
      else if (f.numeric) {
        double m = missing_value();
        std::memcpy(dst, &m, 8);
      } else {
        std::memset(dst, ' ', static_cast<std::size_t>(f.length));
      }
    } else if (f.numeric) {
      std::memcpy(dst, f.cell, 8);
    } else {
      // Characters up to the source length or a NUL, then blanks.
      const char* src = static_cast<const char*>(f.cell);
      // For a cell holding "ABC" and a NUL, with source length 10 and variable length 8, the limit
      // is 8, n stops at 3 and 5 blanks follow. The limit also keeps the scan inside a cell
      // without a NUL.
      std::size_t limit = static_cast<std::size_t>(std::min(f.source_length, f.length));
      std::size_t n = 0;
      while (n < limit && src[n] != '\0') ++n;
      std::memcpy(dst, src, n);
      std::memset(dst + n, ' ', static_cast<std::size_t>(f.length) - n);
    }
  }
}

std::int32_t Writer::transfer_function(kovdorv::TransferObject* t) {
  Writer* w = static_cast<Transfer*>(t)->writer;
  if (!w->defined_ || w->map_.output_record == nullptr) return -1;
  const std::byte* src = w->map_.source_record;
  // Without a source record in the map, the first row of the source's current group supplies the
  // copied variables.
  if (src == nullptr && w->source_ != nullptr) src = w->source_->group_first_record();
  w->fill(w->map_.output_record, src);
  return 0;
}

// Fills the row buffer but writes nothing; the row reaches the table through stream_write. Returns
// -1 before define_end or after close.
std::int32_t Writer::put_vars(std::int64_t position) {
  if (!defined_ || out_->closed() || out_->stream_.current_record == nullptr) return -1;
  fill(out_->stream_.current_record, source_record_for(position));
  return 0;
}

}  // namespace kov
