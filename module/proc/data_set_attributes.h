// The type and label of an output data set: the type in 8 characters, the
// label in 40, both padded with blanks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "module/abi/dataset_records.h"
#include "module/abi/host_services.h"

namespace kovdorv {

inline void set_blank_padded(char* cell, std::size_t size, const char* text) {
  std::memset(cell, ' ', size);
  std::memcpy(cell, text, std::min(size, std::strlen(text)));
}

inline void set_data_set_attributes(DataSet* data, const char* type, const char* label) {
  char type_cell[8];
  set_blank_padded(type_cell, sizeof type_cell, type);
  host_ds_attr(data, kAttrType, type_cell);
  struct {
    std::int16_t length;
    char text[40];
  } __attribute__((packed)) label_cell{};
  label_cell.length = 40;
  set_blank_padded(label_cell.text, sizeof label_cell.text, label);
  host_ds_attr(data, kAttrLabel, &label_cell);
}

}  // namespace kovdorv
