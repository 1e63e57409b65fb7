/*
 * Implements the data-set and utility-file services as small free functions and places them in the
 * host's service table. A data-set call arrives with the module's stream, an IoControl that points
 * to one, or a TransferMap. The function finds the host object behind that handle with of(),
 * forwards the call and returns a status number. Reading goes from preparing the BY groups through
 * creating, binding and ending a reader to the reads themselves. Writing goes from create through
 * the variable definitions and define_end to put_vars and close. The functions keep no state of
 * their own.
 */
#include "platform/data/data_services.h"

#include <cstring>

#include "platform/core/host.h"
#include "platform/core/service_table.h"
#include "platform/data/by_line.h"
#include "platform/data/dataset.h"
#include "platform/data/utility_file.h"

namespace kov {

using namespace kovdorv;

void HostDataReporter::error(const std::string& text) {
  host_.log().write(LogKind::Error, text);
  host_.set_rc(kMemoryErrorRc);
}
// Leaves the return code alone, unlike error(): after BY data found out of order, the step still
// has code 0 until the procedure sets its own.
void HostDataReporter::procedure_error(const std::string& text) { host_.log().write(LogKind::Error, text); }
void HostDataReporter::warning(const std::string& text) {
  host_.log().write(LogKind::Warning, text);
  host_.set_rc(kWarningRc);
}
void HostDataReporter::note(const std::string& text) { host_.log().write(LogKind::Note, text); }

namespace {

// Two types are called DataSet: kovdorv::DataSet is the stream a module holds, kov::DataSet the
// host object behind it. Both overloads give null for a null handle, so one test of the result
// covers a null control and a control without a stream.
kov::DataSet* ds(kovdorv::DataSet* d) { return d ? kov::DataSet::of(d) : nullptr; }
kov::DataSet* ds(IoControl* io) { return io && io->stream ? kov::DataSet::of(io->stream) : nullptr; }

// A data-set service called without a data set is a fault of the caller.
int32_t no_data_set(const char* service) {
  if (Host* h = Host::current()) h->internal_error(std::string(service) + " called without a data set");
  return -1;
}

// ---- BY groups and positioning ----
int32_t next_by_group(kovdorv::DataSet* input, int32_t) {
  auto* d = ds(input);
  if (!d) return no_data_set("host_ds_next_by_group");
  const int32_t more = d->next_by_group();
  // Called after the move, so the line is that of the new group, and also when the move found no
  // further group.
  announce_by_group(*d);  // the BY line of the step's output
  return more;
}
int32_t rewind(kovdorv::DataSet* data, int32_t position) {
  // Each pass over the data starts here: a safe point for a pending interrupt.
  if (Host* h = Host::current()) h->poll_interrupt(SafePoint::Pass);
  auto* d = ds(data);
  return d ? d->rewind(position) : no_data_set("host_ds_rewind");
}
int32_t by_prepare(kovdorv::DataSet* data, int64_t* out, ProgramContext*) {
  auto* d = ds(data);
  if (!d) return no_data_set("host_ds_by_prepare");
  // The output is zeroed for the caller and nothing else is ever stored there. The BY statement
  // comes from the library; a data set made without a library gets an empty statement, which means
  // one group over all observations.
  if (out) *out = 0;
  return d->prepare_by(d->library() ? d->library()->by() : ByStatement{});
}
int32_t begin_read(kovdorv::DataSet* data) {
  auto* d = ds(data);
  if (!d) return no_data_set("host_ds_begin_read");
  // Reads nothing: it hands on, as 1, a BY failure the data set has already recorded.
  return d->by_failed() ? 1 : 0;
}
int32_t by_compare(kovdorv::DataSet* input, kovdorv::DataSet* parameters) {
  auto *a = ds(input), *b = ds(parameters);
  // The comma expression logs the fault and drops its -1, so the caller gets 1, the same answer as
  // for BY variables that do not agree.
  return a && b ? a->by_compare(*b) : (no_data_set("host_ds_by_compare"), 1);
}
int32_t by_match(kovdorv::DataSet* input, kovdorv::DataSet* parameters) {
  auto *a = ds(input), *b = ds(parameters);
  return a && b ? a->by_match(*b) : (no_data_set("host_ds_by_match"), 1);
}

// ---- reading ----
int32_t find_var(kovdorv::DataSet* data, const char* name, int32_t length, int32_t* variable, int64_t) {
  auto* d = ds(data);
  // Cleared before the checks, so a caller that ignores the status sees 0 for a name that was not
  // found. Variable numbers start at 1, and the name is taken by its length, with no need for a
  // closing null.
  if (variable) *variable = 0;
  if (!d) return no_data_set("host_ds_find_var");
  if (!name || length <= 0) return 1;
  int32_t n = d->find_var(std::string_view(name, static_cast<std::size_t>(length)));
  if (variable) *variable = n;
  return n > 0 ? 0 : 1;
}
int32_t var_info(kovdorv::DataSet* data, int32_t variable, VarDescriptor** descriptor) {
  auto* d = ds(data);
  if (descriptor) *descriptor = nullptr;
  if (!d) return no_data_set("host_ds_var_info");
  const VarDescriptor* v = d->descriptor(variable);
  if (descriptor) *descriptor = const_cast<VarDescriptor*>(v);  // host-owned; the module only reads it
  return v ? 0 : 1;
}
int32_t reader_create(kovdorv::DataSet* data, int32_t count, TransferMap** reader) {
  auto* d = ds(data);
  if (reader) *reader = nullptr;
  // A null place for the result is reported in the same words as a missing data set.
  if (!d || !reader) return no_data_set("host_ds_reader_create");
  *reader = d->create_reader(count)->map();
  return 0;
}
int32_t reader_bind(TransferMap* reader, int32_t variable, int64_t, void* buffer, int32_t buffer_length, int32_t,
                    int64_t, int64_t) {
  return reader ? Reader::of(reader)->bind(variable, buffer, buffer_length) : 1;
}
int32_t reader_end(TransferMap* reader) { return reader ? Reader::of(reader)->end_bindings() : 1; }
int32_t control(IoControl* io) {
  auto* d = ds(io);
  return d ? d->control(io) : no_data_set("host_ds_control");
}
int32_t read(IoControl* io) {
  auto* d = ds(io);
  return d ? d->read(io) : no_data_set("host_ds_read");
}
int32_t read_next(IoControl* io) {
  auto* d = ds(io);
  return d ? d->read_next(io) : no_data_set("host_ds_read_next");
}
// A null map gives -1 here and in put_vars, not the 1 of the binding and definition calls.
int32_t get_vars(TransferMap* reader, int64_t) { return reader ? Reader::of(reader)->get_vars() : -1; }
int32_t io_status(IoControl* io, int32_t status, int32_t direction) {
  auto* d = ds(io);
  if (!d) return no_data_set("host_ds_io_status");
  d->io_status(io, status, direction);
  return 0;
}

// ---- output ----
int32_t create(kovdorv::DataSet* data, int32_t count, int32_t flags, TransferMap** writer) {
  auto* d = ds(data);
  if (writer) *writer = nullptr;
  if (!d || !writer) return no_data_set("host_ds_create");
  // Null means the data set refused a writer. The role picks the wording: an input data set can
  // never be written, and an output data set takes one writer in a step. Without a library there
  // is no reporter, and the refusal shows only in the status.
  Writer* w = d->create_writer(count, flags);
  if (!w) {
    if (d->library())
      d->library()->reporter().error(
          "Data set " + d->name() + " cannot be written" +
          (d->role() == kov::DataSet::Role::input ? " (it is an input data set)." : " twice in one step."));
    return 1;
  }
  *writer = w->map();
  return 0;
}
int32_t attr(kovdorv::DataSet* data, int32_t code, void* value) {
  auto* d = ds(data);
  if (!d) return no_data_set("host_ds_attr");
  return value ? d->attr(code, value) : 1;
}
int32_t copy_vars(TransferMap* writer, kovdorv::DataSet* source, const void* variables, int32_t count, int64_t) {
  if (!writer) return 1;
  return Writer::of(writer)->copy_vars(ds(source), static_cast<const int32_t*>(variables), count);
}
int32_t var_init(VarDescriptor* descriptor) {
  if (descriptor) std::memset(descriptor, 0, sizeof *descriptor);
  return 0;
}
int32_t add_var(TransferMap* writer, VarDescriptor* descriptor, int64_t, void* cell, int32_t source_length, int64_t,
                kovdorv::DataSet*) {
  if (!writer || !descriptor) return 1;
  return Writer::of(writer)->add_var(*descriptor, cell, source_length);
}
int32_t define_end(TransferMap* writer) { return writer ? Writer::of(writer)->define_end() : 1; }
int32_t put_vars(TransferMap* writer, int64_t value) { return writer ? Writer::of(writer)->put_vars(value) : -1; }
// The map leads to the writer, and the writer to the output data set that is closed. The tests
// rely on a second close returning 0 as well.
int32_t close(TransferMap* writer) { return writer ? Writer::of(writer)->out()->close() : 1; }

// ---- utility files ----
int32_t util_open(UtilityFile** file, const UtilityOpenRequest* request) { return utility_open(file, request); }
int32_t util_rewind(UtilityFile* file, int32_t) { return utility_rewind(file); }
int32_t util_read(UtilityFile* file, void* buffer, int32_t length) { return utility_read(file, buffer, length); }
int32_t util_write(UtilityFile* file, const void* buffer, int32_t length) {
  return utility_write(file, buffer, length);
}
int32_t util_close(UtilityFile* file, int32_t) { return utility_close(file); }

}  // namespace

// The template argument names the slot and the function pointer fills it. Serving a slot again
// replaces its function, which the tests use to count calls. A new service needs both a function
// above and a line here.
void install_data(Host& host) {
  ServiceTable& t = host.services();
  t.serve<KOV_SVC_host_ds_next_by_group>(&next_by_group);
  t.serve<KOV_SVC_host_ds_rewind>(&rewind);
  t.serve<KOV_SVC_host_ds_by_prepare>(&by_prepare);
  t.serve<KOV_SVC_host_ds_begin_read>(&begin_read);
  t.serve<KOV_SVC_host_ds_by_compare>(&by_compare);
  t.serve<KOV_SVC_host_ds_by_match>(&by_match);
  t.serve<KOV_SVC_host_ds_find_var>(&find_var);
  t.serve<KOV_SVC_host_ds_var_info>(&var_info);
  t.serve<KOV_SVC_host_ds_reader_create>(&reader_create);
  t.serve<KOV_SVC_host_ds_reader_bind>(&reader_bind);
  t.serve<KOV_SVC_host_ds_reader_end>(&reader_end);
  t.serve<KOV_SVC_host_ds_control>(&control);
  t.serve<KOV_SVC_host_ds_read>(&read);
  t.serve<KOV_SVC_host_ds_read_next>(&read_next);
  t.serve<KOV_SVC_host_ds_get_vars>(&get_vars);
  t.serve<KOV_SVC_host_ds_io_status>(&io_status);
  t.serve<KOV_SVC_host_ds_create>(&create);
  t.serve<KOV_SVC_host_ds_attr>(&attr);
  t.serve<KOV_SVC_host_ds_copy_vars>(&copy_vars);
  t.serve<KOV_SVC_host_var_init>(&var_init);
  t.serve<KOV_SVC_host_ds_add_var>(&add_var);
  t.serve<KOV_SVC_host_ds_define_end>(&define_end);
  t.serve<KOV_SVC_host_ds_put_vars>(&put_vars);
  t.serve<KOV_SVC_host_ds_close>(&close);
  t.serve<KOV_SVC_host_util_open>(&util_open);
  t.serve<KOV_SVC_host_util_rewind>(&util_rewind);
  t.serve<KOV_SVC_host_util_read>(&util_read);
  t.serve<KOV_SVC_host_util_write>(&util_write);
  t.serve<KOV_SVC_host_util_close>(&util_close);
}

}  // namespace kov
