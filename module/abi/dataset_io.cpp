/*
 * Carries the slower half of the in-line stream operations: reads that miss the host's record
 * window, transfers that need a call, and output rows. A read leaves its record in the stream's
 * current_record, which the transfer functions then take as their input or output. Statuses worth
 * reporting pass through host_ds_io_status before control returns to the pass.
 */
#include "module/abi/dataset_io.h"

#include <cstring>

#include "module/abi/host_services.h"

namespace kovdorv {

// A nonzero status of the in-line read: end of data or a fault.
static std::byte* read_status(IoControl* io, std::int32_t status) {
  host_ds_io_status(io, status, kIoDirectionRead);
  // Fetched after the service call, so the caller gets the pointer as the host left it.
  return io->stream->current_record;
}

// The in-line read past the host's window: through the stream's read entry.
std::byte* host_ds_stream_read_entry(IoControl* io) {
  DataSetStream* s = io->stream;
  io->operation = kIoOpReadNext;
  io->flags |= kIoCountRecords;
  const std::int32_t status = s->methods->read(io);
  s->status = status;
  if (status != kIoOk) return read_status(io, status);
  ++s->records_read;
  return s->current_record = io->record;
}

// A stream that reads through host_ds_read_next, or that hands every status
// to host_ds_io_status.
std::byte* host_ds_stream_read_flagged(IoControl* io) {
  DataSetStream* s = io->stream;
  // Tested first, so a stream with both flags set reads through host_ds_read_next and returns
  // next_record, not current_record.
  if (s->flags & kStreamReadNext) {
    host_ds_read_next(io);
    return s->next_record;
  }
  io->operation = kIoOpReadNext;
  io->flags |= kIoCountRecords;
  const std::int32_t status = s->methods->read(io);
  s->status = status;
  // Status 0 goes to the service too; unlike the plain read entry, this path neither counts the
  // record nor stores io->record in the stream.
  return read_status(io, status);
}

// The in-line transfer through the reader's transfer function, or the
// service.
std::int32_t transfer_observation_call(TransferMap* reader) {
  const std::byte* record = reader->stream->current_record;
  if ((reader->flags & kMapReaderInline) && record != nullptr) {
    reader->output_record = nullptr;
    reader->input_record = record;
    return host_ds_map_transfer(reader);
  }
  return host_ds_get_vars(reader, 0);
}

std::int32_t put_output_values(TransferMap* writer, std::int64_t position) {
  if ((writer->flags & kMapWriterInline) && writer->stream->current_record != nullptr) {
    writer->input_record = nullptr;
    writer->output_record = writer->stream->current_record;
    // Set again for each row, since the source's current record moves as it is read.
    writer->source_record = writer->source != nullptr ? writer->source->current_record : nullptr;
    return host_ds_map_transfer(writer);
  }
  return host_ds_put_vars(writer, position);
}

std::int32_t host_ds_stream_write(IoControl* io) {
  DataSetStream* s = io->stream;
  // Copies record_length bytes, so io->record must hold at least that many; memmove allows the two
  // records to overlap.
  if (io->record != nullptr && s->current_record != nullptr && io->record != s->current_record)
    std::memmove(s->current_record, io->record, static_cast<std::size_t>(s->record_length));
  const std::int32_t status = s->methods->write(io);
  s->status = status;
  if (status != kIoOk || (s->flags & kStreamReportAll)) host_ds_io_status(io, status, kIoDirectionWrite);
  return status;
}

// The write runs even when the transfer failed, and its status wins: put -1 with write -3 returns
// -3, put -1 with write 0 returns -1.
std::int32_t write_output_row(TransferMap* writer, IoControl* io, std::int64_t position) {
  const std::int32_t put = put_output_values(writer, position);
  const std::int32_t status = host_ds_stream_write(io);
  return status != kIoOk ? status : put;
}

IoControl make_io_control(DataSetStream* data) {
  IoControl io;
  // The null record this leaves makes host_ds_stream_write skip its copy and write current_record
  // as it stands.
  std::memset(&io, 0, sizeof io);
  io.stream = data;
  return io;
}

UtilityOpenRequest make_utility_open_request() {
  UtilityOpenRequest r;
  // Must come before the blank fills, which it would otherwise wipe out.
  std::memset(&r, 0, sizeof r);
  std::memset(r.blanks_00, ' ', sizeof r.blanks_00);
  std::memset(r.blanks_32, ' ', sizeof r.blanks_32);
  std::memset(r.blanks_42, ' ', sizeof r.blanks_42);
  // Exactly fills the 8-byte field, without a terminating NUL.
  std::memcpy(r.name, "UTILITY ", 8);
  r.flags = kUtilityOpenFlags;
  return r;
}

}  // namespace kovdorv
