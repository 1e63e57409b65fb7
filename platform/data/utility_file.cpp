/*
 * Keeps fixed-length records in memory and steps through them with one cursor that reads and
 * writes share. A caller opens a file, writes its records, rewinds, reads until a nonzero return,
 * then closes to free it. None of these functions moves the cursor past the record count, so the
 * resize in a write only ever shortens the file.
 */
#include "platform/data/utility_file.h"

#include <cstring>

#include "platform/data/table.h"

namespace kov {

using kovdorv::kUtilityRecordLength;
using kovdorv::UtilityFile;
using kovdorv::UtilityOpenRequest;

std::int32_t utility_open(UtilityFile** file, const UtilityOpenRequest* request) {
  if (file == nullptr) return -1;
  *file = nullptr;
  // Compares all eight bytes, so the trailing blank counts and no terminator is needed.
  if (request == nullptr || std::memcmp(request->name, "UTILITY ", 8) != 0) return -1;
  *file = new UtilityFile();
  return 0;
}

std::int32_t utility_rewind(UtilityFile* file) {
  if (file == nullptr) return 1;
  file->cursor = 0;
  return 0;
}

std::int32_t utility_write(UtilityFile* file, const void* buffer, std::int32_t length) {
  if (file == nullptr || buffer == nullptr || length != kUtilityRecordLength) return 1;
  // Tested before the resize, so a failed write leaves records and cursor as they were.
  if (file->write_fault != 0 && file->records.size() + 1 == file->write_fault) return -2;
  // Writing after a rewind replaces the rest of the file, as on a tape.
  file->records.resize(file->cursor);
  auto& rec = file->records.emplace_back();
  std::memcpy(rec.data(), buffer, kUtilityRecordLength);
  ++file->cursor;
  return 0;
}

std::int32_t utility_read(UtilityFile* file, void* buffer, std::int32_t length) {
  if (buffer == nullptr || length <= 0) return 1;
  if (file == nullptr || length != kUtilityRecordLength || file->cursor >= file->records.size()) {
    const double m = missing_value();
    auto* out = static_cast<std::byte*>(buffer);
    std::int32_t i = 0;
    // Whole doubles get the missing value and leftover bytes zero: length 20 fills bytes 0 to 15,
    // then clears 4.
    for (; i + 8 <= length; i += 8) std::memcpy(out + i, &m, 8);
    std::memset(out + i, 0, static_cast<std::size_t>(length - i));
    return 1;
  }
  std::memcpy(buffer, file->records[file->cursor].data(), kUtilityRecordLength);
  ++file->cursor;
  return 0;
}

std::int32_t utility_close(UtilityFile* file) {
  delete file;
  return 0;
}

}  // namespace kov
