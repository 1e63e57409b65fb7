// The matrix printer: writes a matrix to the host's listing as a titled
// table (title block, column header with an optional rule, one line per row
// with its label, cells and an optional trailing text), in column panels
// that fit the line size, broken across pages. Everything left zero in the
// request gets a default; every part can be taken over by a callback.
#pragma once

#include <cstdint>

namespace kovdorv {

struct MatrixPrintRequest;
struct MatrixPrintContext;

using MatrixElementGetter = double (*)(MatrixPrintRequest* request, int32_t row, int32_t column);
using MatrixCellPrinter = void (*)(MatrixPrintRequest* request, int32_t row, int32_t column, int32_t width);
using MatrixRowLabelPrinter = void (*)(MatrixPrintRequest* request, int32_t row, int32_t width);
using MatrixColumnLabelPrinter = void (*)(MatrixPrintRequest* request, int32_t column, int32_t step);
using MatrixTitlePrinter = void (*)(const char* title);

// Storage shape of `data`: 0 or 'r' row-major, 'c' column-major, 'd' the
// diagonal only, 'l' or 't' lower triangle packed by rows, 's' symmetric
// packed, 'u' upper triangle packed as the lower triangle of the transpose.
using MatrixShape = int32_t;

struct MatrixPrintRequest {
  int32_t rows = 0;
  int32_t cols = 0;
  const double* data = nullptr;
  MatrixShape shape = 0;
  uint32_t leading_dim = 0;                      // 0: rows for 'c', cols otherwise
  MatrixElementGetter element_getter = nullptr;  // null: zpmval
  MatrixCellPrinter cell_printer = nullptr;      // null: cells formatted by the printer
  int32_t cell_width = 0;                        // 0 automatic (8..12), else |value| up to 32
  int32_t gap = 0;                               // 0: 2 blanks; negative: none
  int32_t max_extra_gap = 0;                     // 0: 4; negative: 0
  uint32_t row_group = 0;                        // blank line after every row_group rows
  const int32_t* decimals = nullptr;
  const char* row_labels = nullptr;
  uint32_t row_label_width = 0;   // 0: 8
  uint32_t row_label_stride = 0;  // 0: the width
  MatrixRowLabelPrinter row_label_printer = nullptr;
  const char* col_labels = nullptr;
  uint32_t col_label_width = 0;
  uint32_t col_label_stride = 0;
  MatrixColumnLabelPrinter col_label_printer = nullptr;
  const char* row_label_heading = nullptr;
  MatrixTitlePrinter title_printer = nullptr;
  uint32_t title_lines = 0;
  const char* title = nullptr;
  const char* row_trailers = nullptr;
  uint32_t row_trailer_width = 0;  // 0: 40
  uint32_t row_trailer_stride = 0;
  char format = 0;  // 'b', 'c', 'e', 'p', 'q' or other
  uint8_t center_once = 0;
  uint8_t header_heading = 0;
  uint8_t tiny_exponent = 0;
  uint8_t header_rule = 0;
  void* user_context = nullptr;
  int32_t center_column = 0;                    // out: start column of the first panel
  int32_t total_width = 0;                      // out: width of the first panel
  MatrixPrintContext* print_context = nullptr;  // set during the call
};

// The resolved settings and the progress of one call.
struct MatrixPrintContext {
  const double* data;
  MatrixShape shape;
  int32_t rows, cols, leading_dim;
  MatrixElementGetter element_getter;
  MatrixCellPrinter cell_printer;
  int32_t cell_width, row_group;
  const int32_t* decimals;
  const char* row_labels;
  int32_t row_label_width, row_label_stride;
  MatrixRowLabelPrinter row_label_printer;
  const char* col_labels;
  int32_t col_label_width, col_label_stride;
  MatrixColumnLabelPrinter col_label_printer;
  const char* row_label_heading;
  MatrixTitlePrinter title_printer;
  int32_t title_lines;
  const char* title;
  const char* row_trailers;
  int32_t row_trailer_width, row_trailer_stride;
  int32_t row, column;
  int32_t panel_first, panel_end;
  int32_t has_cell_printer, tiny_exponent;
  int32_t label_column_width, column_step;
  char rule_char;
};

int32_t print_matrix(MatrixPrintRequest* request);
double zpmval(MatrixPrintRequest* request, int32_t row, int32_t column);
void print_row_label(MatrixPrintRequest* request, int32_t row, int32_t width);
void print_column_label(MatrixPrintRequest* request, int32_t column, int32_t step);
void print_column_header(MatrixPrintRequest* request);
int32_t compute_center_column(int32_t width);
// A p-value in `width` characters with `decimals` (e.g. "<.0001"); 1 when
// the field is too narrow.
int32_t format_pvalue_cell(double x, int32_t width, int32_t decimals, char* buffer);
// Splits the title into at most ten lines kept for the step; returns the
// line count + 1, 0 for a null title, -1 without memory.
int32_t wrap_title_text(int32_t flags, const char* title);
void print_title_lines(const char* title);
int32_t print_title_text(const char* title);

}  // namespace kovdorv
