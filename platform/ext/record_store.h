// The record-store extension "qzoul": fixed-size records kept in memory in
// chunks of records_per_chunk records, each chunk allocated when the first
// record that falls into it is appended. A record size of 0 keeps only the
// count.
#pragma once

#include "module/abi/record_store.h"

namespace kov {

// A new extension object (release frees it); null never.
kovdorv::HostExtension* make_record_store_extension();

}  // namespace kov
