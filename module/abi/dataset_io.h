// The module's in-line operations on data-set streams: read the next record,
// transfer the bound variables of a record, and write an output row. Each
// uses the stream's own entries when the host allows it and the services
// otherwise; both give the same records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "module/abi/dataset_records.h"

namespace kovdorv {

// Reads the next record of the control's stream. Returns the record, or null
// at the end of the data (or of the BY group). A read error also ends the
// data; the host reports it and fails the step. (Defined here: it runs once
// per observation of every pass. The calls are kept out of line and cold, so
// that the pass around them keeps its values in registers.)
[[gnu::cold]] std::byte* host_ds_stream_read_entry(IoControl* io);
[[gnu::cold]] std::byte* host_ds_stream_read_flagged(IoControl* io);
inline std::byte* host_ds_stream_read(IoControl* io) {
  DataSetStream* s = io->stream;
  if (s == nullptr) return nullptr;
  if ((s->flags & (kStreamReadNext | kStreamReportAll)) == 0) [[likely]] {
    std::byte* record = s->window_next;
    if (record < s->window_end) [[likely]] {
      // The next record is already in memory: what the read entry would do,
      // in line. (Only the read entry opens a window, so the operation word
      // and the count flag that were set for it still hold; the host keeps
      // the status at 0 while the window is open.)
      s->window_next = record + s->window_stride;
      io->record = record;
      ++s->records_read;
      return s->current_record = record;
    }
    return host_ds_stream_read_entry(io);
  }
  return host_ds_stream_read_flagged(io);
}

// Calls the map's transfer function with its transfer object.
inline std::int32_t host_ds_map_transfer(TransferMap* map) { return map->transfer->function(map->transfer); }

// Copies the reader's bound variables of its data set's current record into
// their buffers: in line when the reader allows it and there is a current
// record, else through host_ds_get_vars. Negative: failure; the pass ends.
// A reader of numbers only is copied here rather than through its transfer
// function: the same copies without a call per observation.
[[gnu::cold]] std::int32_t transfer_observation_call(TransferMap* reader);
inline std::int32_t transfer_observation(TransferMap* reader) {
  const std::byte* record = reader->stream->current_record;
  if ((reader->flags & (kMapReaderInline | kMapReaderCopy)) == (kMapReaderInline | kMapReaderCopy) && record != nullptr)
      [[likely]] {
    for (const TransferCopy *c = reader->copies, *end = c + reader->copy_count; c < end; ++c) {
      double v;
      std::memcpy(&v, record + c->offset, sizeof v);
      *c->buffer = v;
    }
    return 0;
  }
  return transfer_observation_call(reader);
}

// Moves the values of the writer's bound cells into its output record: in
// line when allowed, else through host_ds_put_vars with `position` (0, or the
// input position of attribute 18).
std::int32_t put_output_values(TransferMap* writer, std::int64_t position);

// Appends the output record through the stream's write entry. When the
// control names a record, it is first copied into the stream's record. A
// nonzero status (or any status on a stream that asks for all of them) goes to
// host_ds_io_status. Returns the write status.
std::int32_t host_ds_stream_write(IoControl* io);

// One output row: put_output_values, then host_ds_stream_write.
std::int32_t write_output_row(TransferMap* writer, IoControl* io, std::int64_t position);

// A control block for `data`: zeroed, stream set.
IoControl make_io_control(DataSetStream* data);

// The open request of the utility file: blanks, zeros, the name "UTILITY "
// and the flags.
UtilityOpenRequest make_utility_open_request();

}  // namespace kovdorv
