// Records shared by the module and the host for data-set streams, variable
// readers and writers, variable descriptions and utility files.
//
// The host owns DataSetStream and TransferMap; both sides are compiled from
// this header, so they are plain structs with named fields. IoControl,
// VarDescriptor and UtilityOpenRequest are filled by the module and handed to
// the host; they keep their fixed layouts (checked below).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kovdorv {

struct IoControl;
struct TransferObject;

// Status word of the stream operations: 0 success; end of data and faults are
// told apart so that a read error never passes for the end of the data.
inline constexpr std::int32_t kIoOk = 0;
inline constexpr std::int32_t kIoEnd = 1;          // no further record (end of group or data)
inline constexpr std::int32_t kIoReadError = -2;   // the record could not be read
inline constexpr std::int32_t kIoWriteError = -3;  // the record could not be written

// Operation words of IoControl.
inline constexpr std::int32_t kIoOpControl = 1;  // open or close a sequential read
inline constexpr std::int32_t kIoOpReadNext = 11;

// IoControl flags.
inline constexpr std::uint32_t kIoCountRecords = 0x40;

// DataSetStream flags.
inline constexpr std::uint32_t kStreamReadNext = 0x1;   // read through host_ds_read_next
inline constexpr std::uint32_t kStreamReportAll = 0x2;  // every status, 0 too, goes to host_ds_io_status

// TransferMap flags.
inline constexpr std::uint32_t kMapReaderInline = 0x1;
inline constexpr std::uint32_t kMapWriterInline = 0x2;
inline constexpr std::uint32_t kMapReaderCopy = 0x4;  // the reader's transfer is exactly its `copies`
inline constexpr int kMaxInlineCopies = 8;            // most numbers a kMapReaderCopy reader has

// host_ds_io_status directions.
inline constexpr std::int32_t kIoDirectionRead = 1;
inline constexpr std::int32_t kIoDirectionWrite = 4;

// host_ds_rewind position codes.
inline constexpr std::int32_t kRewindByGroup = 98;       // 'b': first observation of the current BY group
inline constexpr std::int32_t kRewindMatchedGroup = 66;  // 'B': the matched group of a parameter data set

// host_ds_attr codes.
inline constexpr std::int32_t kAttrInputPosition = 18;  // get: 8-byte position handed to the OUTEST= writer
inline constexpr std::int32_t kAttrType = 21;           // set: 8 blank-padded characters
inline constexpr std::int32_t kAttrLabel = 22;          // set: 16-bit length, then the characters
inline constexpr std::int32_t kAttrVariableCount = 95;  // get: 32-bit number of variables

// VarDescriptor type byte.
inline constexpr std::uint8_t kVarNumeric = 1;
inline constexpr std::uint8_t kVarCharacter = 2;

using StreamIoFn = std::int32_t (*)(IoControl* control);
using TransferFn = std::int32_t (*)(TransferObject* transfer);

// The stream's own operations.
struct StreamMethods {
  StreamIoFn read;   // read the next record into the control's record pointer
  StreamIoFn write;  // append the stream's current record
};

// One data set as a stream of records.
struct DataSetStream {
  const StreamMethods* methods = nullptr;
  std::byte* current_record = nullptr;  // null after the end of the data
  std::int32_t status = 0;              // status of the last in-line operation
  std::byte* next_record = nullptr;     // the record after host_ds_read_next
  std::int32_t record_length = 0;       // bytes
  std::uint32_t flags = 0;              // kStream*
  std::int64_t records_read = 0;
  void* host = nullptr;  // the host's object behind the stream
  // The records that follow in the host's memory: while `window_next` is
  // below `window_end` an in-line read takes the record at `window_next`
  // itself (and steps it by `window_stride` bytes) instead of calling the
  // read entry. Only the read entry opens a window (a repositioning closes
  // it); the end of the data, the end of a group and a record that cannot be
  // read always lie outside it.
  std::byte* window_next = nullptr;
  std::byte* window_end = nullptr;
  std::int64_t window_stride = 0;
};

// A data-set handle: the stream of the data set itself, so that a control
// block can be pointed at a data set directly.
struct DataSet : DataSetStream {};

// The first word of a transfer object is its function, called with the
// object itself.
struct TransferObject {
  TransferFn function = nullptr;
};

// One numeric variable of a reader: 8 bytes at `offset` in the record go to
// `buffer`.
struct TransferCopy {
  std::int64_t offset;
  double* buffer;
};

// A variable reader (input) or writer (output) of one data set.
struct TransferMap {
  DataSetStream* stream = nullptr;  // its data set
  DataSetStream* source = nullptr;  // writer: data set of the copied variables, or null
  TransferObject* transfer = nullptr;
  const std::byte* input_record = nullptr;
  std::byte* output_record = nullptr;
  const std::byte* source_record = nullptr;  // writer: current record of the source, or null
  std::uint32_t flags = 0;                   // kMap*
  void* host = nullptr;
  // Reader with kMapReaderCopy: the numbers its transfer function copies,
  // and nothing else, so that an in-line transfer may copy them itself. They
  // sit in the map, so that the copy reaches the buffers in one step.
  std::int64_t copy_count = 0;
  TransferCopy copies[kMaxInlineCopies] = {};
};

// Control block of a stream read or written in line; one per data set, owned
// by the caller.
struct IoControl {
  DataSetStream* stream;        // 0x00
  std::byte reserved_08[0x10];  // 0x08
  std::byte* record;            // 0x18: the record just read, or the record to write
  std::byte reserved_20[0x0c];  // 0x20
  std::uint32_t flags;          // 0x2c: kIoCountRecords
  std::int32_t operation;       // 0x30: kIoOp*
  std::byte reserved_34[0x1c];  // 0x34
};
static_assert(sizeof(IoControl) == 80);
static_assert(offsetof(IoControl, record) == 0x18);
static_assert(offsetof(IoControl, flags) == 0x2c);
static_assert(offsetof(IoControl, operation) == 0x30);

// Description of one variable: cleared by host_var_init and filled by the
// module for host_ds_add_var; returned (host-owned) by host_ds_var_info.
struct VarDescriptor {
  std::byte reserved_00[0x24];
  std::int32_t length;        // 0x24: bytes in the output record (8 for numbers)
  std::int32_t input_length;  // 0x28: bytes in the input
  std::int16_t name_length;   // 0x2c
  std::int16_t label_length;  // 0x2e
  std::uint8_t type;          // 0x30: kVarNumeric or kVarCharacter
  std::uint8_t reserved_31;
  std::int16_t format_width;     // 0x32
  std::int16_t format_decimals;  // 0x34: decimals code (0..31 fixed, 89 best fit, negative E-notation)
  std::int16_t has_format;       // 0x36: nonzero when the variable carries a numeric format
  std::byte reserved_38[0x10];
  const char* name;   // 0x48: not NUL-terminated
  const char* label;  // 0x50: not NUL-terminated
};
static_assert(sizeof(VarDescriptor) == 0x58);
static_assert(offsetof(VarDescriptor, length) == 0x24);
static_assert(offsetof(VarDescriptor, name_length) == 0x2c);
static_assert(offsetof(VarDescriptor, type) == 0x30);
static_assert(offsetof(VarDescriptor, name) == 0x48);
static_assert(offsetof(VarDescriptor, label) == 0x50);

// Open request of a utility (scratch) file of fixed 40-byte records.
struct UtilityOpenRequest {
  char blanks_00[8];      // 0x00
  std::byte zero_08[40];  // 0x08
  std::uint16_t zero_30;  // 0x30
  char blanks_32[16];     // 0x32
  char blanks_42[16];     // 0x42
  char name[8];           // 0x52: "UTILITY "
  std::byte zero_5a[30];  // 0x5a
  std::uint32_t flags;    // 0x78: kUtilityOpenFlags
};
static_assert(sizeof(UtilityOpenRequest) == 124);
static_assert(offsetof(UtilityOpenRequest, name) == 0x52);
static_assert(offsetof(UtilityOpenRequest, flags) == 0x78);

inline constexpr std::uint32_t kUtilityOpenFlags = 0x82000008u;
inline constexpr std::int32_t kUtilityRecordLength = 40;

// Opaque handle of an open utility file.
struct UtilityFile;

}  // namespace kovdorv
