// Utility (scratch) files: fixed 40-byte records kept in memory between two
// passes over the data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "module/abi/dataset_records.h"

namespace kovdorv {

struct UtilityFile {
  std::vector<std::array<std::byte, kUtilityRecordLength>> records;
  std::size_t cursor = 0;
  std::size_t write_fault = 0;  // tests: fail the write of this record (1-based)
};

}  // namespace kovdorv

namespace kov {

// 0 and *file on success; negative and null for a request that is not a
// utility-file request.
std::int32_t utility_open(kovdorv::UtilityFile** file, const kovdorv::UtilityOpenRequest* request);
std::int32_t utility_rewind(kovdorv::UtilityFile* file);
// 0 on success; nonzero for a wrong length or a failed write.
std::int32_t utility_write(kovdorv::UtilityFile* file, const void* buffer, std::int32_t length);
// 0 on success; nonzero at the end of the file, and the buffer then holds
// missing values (the records hold doubles).
std::int32_t utility_read(kovdorv::UtilityFile* file, void* buffer, std::int32_t length);
std::int32_t utility_close(kovdorv::UtilityFile* file);

}  // namespace kov
