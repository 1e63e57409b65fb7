// The host's result-table library ("qzelm") and bootstrap-statistics
// extension ("qzvirdo") as the module sees them.
//
// A result table holds columns of doubles, one row per record of a record
// store; a column can be kept out of the statistics. The statistics object
// computes, over the table's included columns (in column order), each
// column's standard deviation (divisor N - 1), its quantiles at requested
// probability levels (the inverse of the empirical distribution, averaging
// at ties) and the packed covariance matrix (divisor N - 1) of the included
// columns. Results do not depend on the number of threads.
//
// Every operation takes the object first; objects are released through
// their own entries.
#pragma once

#include <cstdint>

#include "module/abi/host_records.h"
#include "module/abi/record_store.h"

namespace kovdorv {

// Column value type of a result table: 8-byte doubles.
inline constexpr std::int32_t kResultColumnDouble = 3;
// Quantile definition: the inverse of the empirical distribution with
// averaging at ties.
inline constexpr std::int32_t kQuantileEmpiricalAveraged = 5;

struct TableLibraryDescription {
  std::int32_t version = 1;
  void* context = nullptr;
};

struct ResultTableDescription {
  std::int32_t version = 1;
  const char16_t* name = nullptr;
  std::uint64_t name_length = 0;  // characters
  void* context = nullptr;
};

struct ResultColumnDescription {
  const char16_t* name = nullptr;  // NUL-terminated
  std::int32_t type = kResultColumnDouble;
  std::uint64_t size = 8;
};

struct ResultTable {
  // Nonzero when the column was added; columns keep the order of the calls.
  std::int32_t (*add_column)(ResultTable* self, const ResultColumnDescription* column, std::int64_t zero) = nullptr;
  // Every record of the store becomes one row, its doubles taken as the
  // columns in order (the record holds at least one double per column).
  // 0 when every record was read.
  std::int32_t (*load_rows)(ResultTable* self, RecordStoreService* service, RecordStore* store) = nullptr;
  // Keeps column k out of the statistics (excluded nonzero) or in; 0 when
  // the column exists.
  std::int32_t (*set_excluded)(ResultTable* self, std::int32_t column, std::int32_t excluded) = nullptr;
  std::int32_t (*column_count)(const ResultTable* self) = nullptr;
  std::int64_t (*row_count)(const ResultTable* self) = nullptr;
  bool (*excluded)(const ResultTable* self, std::int32_t column) = nullptr;
  // The column's row_count values, or null.
  const double* (*values)(const ResultTable* self, std::int32_t column) = nullptr;
};

struct TableLibrary {
  // A new empty table, or null.
  ResultTable* (*create_table)(TableLibrary* self, const ResultTableDescription* description,
                               std::int64_t zero) = nullptr;
  // Frees *table (when not null) and clears it.
  void (*finish)(TableLibrary* self, std::int64_t zero, std::int64_t zero2, ResultTable** table) = nullptr;
  // Frees the library (its tables must be finished first).
  void (*release)(TableLibrary* self) = nullptr;
};

struct TableExtension : HostExtension {
  TableLibrary* (*create_library)(TableExtension* self, const TableLibraryDescription* description,
                                  std::int64_t zero) = nullptr;
};

struct BootstrapStatsDescription {
  std::int32_t version = 1;
  std::int32_t thread_count = 1;
  const ResultTable* table = nullptr;
};

// What set_request asks for: quantiles at `level_count` levels in (0, 1)
// (with want_quantiles), and standard deviations (with want_std_dev).
struct BootstrapStatsRequest {
  std::int32_t quantile_code = kQuantileEmpiricalAveraged;
  std::int32_t level_count = 0;
  const double* levels = nullptr;
  void* context = nullptr;
  bool want_std_dev = false;
  bool want_quantiles = false;
};

struct BootstrapColumnResult {
  double std_dev = 0;                 // missing unless requested and N >= 2
  const double* quantiles = nullptr;  // one per held level, in the order of levels()
};

// What start and set_request return when memory for their work is not
// available (any other failure: 1).
inline constexpr std::int32_t kBootstrapStatsNoMemory = 2;

struct BootstrapStats {
  // Sorts the included columns; 0 on success.
  std::int32_t (*start)(BootstrapStats* self) = nullptr;
  // Computes what the request asks for; 0 on success.
  std::int32_t (*set_request)(BootstrapStats* self, const BootstrapStatsRequest* request) = nullptr;
  // Points *levels at the held levels; returns their number.
  std::int32_t (*levels)(BootstrapStats* self, std::int64_t zero, const double** levels, std::int64_t zero2) = nullptr;
  // The result of the l-th included column (0-based), or null.
  const BootstrapColumnResult* (*result)(BootstrapStats* self, std::int32_t column) = nullptr;
  // end 0: the packed covariance matrix of the included columns (lower
  // triangle by rows, p(p+1)/2 values), or null; end 1: done with it.
  const double* (*matrix)(BootstrapStats* self, std::int32_t end) = nullptr;
  // Frees *self_ref and clears it.
  void (*release)(BootstrapStats** self_ref) = nullptr;
};

struct BootstrapStatsExtension : HostExtension {
  // A new statistics object on the description's table, or null.
  BootstrapStats* (*create_stats)(BootstrapStatsExtension* self, const BootstrapStatsDescription* description,
                                  std::int64_t zero) = nullptr;
};

}  // namespace kovdorv
