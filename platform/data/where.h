// Observation filters (the WHERE statement): the program compiler supplies
// one; the data layer asks it once per observation and keeps the selection,
// so that BY groups, rewinds and counts see only selected observations.
#pragma once

#include <cstddef>

#include "platform/data/table.h"

namespace kov {

class ObservationFilter {
 public:
  virtual ~ObservationFilter() = default;
  // Resolve variable names against the data set; throw DataError for an
  // unknown variable. Called once, before select.
  virtual void bind(const Table& table) = 0;
  // True when the observation at `row` takes part in the step.
  virtual bool select(const Table& table, std::size_t row) = 0;
};

}  // namespace kov
