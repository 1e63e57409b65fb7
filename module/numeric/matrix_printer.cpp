/*
 * Turns a print request into listing output in two phases: settings are resolved first, then
 * panels are written one after another. print_matrix keeps the resolved settings in a context on
 * its stack and publishes it through the request, which is how the getters, label printers and
 * header code reach it. Column widths are settled before decimals, and decimals before the
 * exponent thresholds, since each step uses the previous result. The host's ListingLayout is
 * shared cursor state: the code reads its remaining lines and sets its start column, current
 * column and line kind. Title lines are split once into a cache on the step record, so wrapping
 * has to come before printing.
 */
#include "module/numeric/matrix_printer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "module/abi/host_globals.h"
#include "module/abi/host_services.h"
#include "module/abi/listing_records.h"
#include "module/host/text_helpers.h"
#include "module/numeric/elementary.h"
#include "module/numeric/packed.h"

namespace kovdorv {
namespace {

constexpr int32_t kWrapFlags = 0x20000;
constexpr uint32_t kCacheFlags = 0x2000;
// Sizes both cache arrays and bounds the loop in wrap_title_text, so the two must change together.
constexpr int kMaxTitleLines = 10;

// Holds positions within the title, not its text, so print_title_lines must be given the same
// string that was wrapped. Offsets and lengths are stored in 16 bits.
struct TitleLineCache {
  int32_t count;
  uint16_t offsets[kMaxTitleLines];
  uint16_t lengths[kMaxTitleLines];
};

ListingLayout* layout() { return host_list_layout(nullptr, nullptr); }

bool special_bits(double x) { return is_not_finite(x); }

double power_of_ten(int e) {
  static const double table[32] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10,
                                   1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21,
                                   1e22, 1e23, 1e24, 1e25, 1e26, 1e27, 1e28, 1e29, 1e30, 1e31};
  // Clamping keeps the index inside the table: -4 gives 1/1e4, and -38 is treated as -31.
  e = std::clamp(e, -31, 31);
  return e >= 0 ? table[e] : 1 / table[-e];
}

// Finds the cache through the step record, so it outlives a single print call. With `make` false
// this is a pure lookup that may return null; with `make` true null means there is no step or no
// memory.
TitleLineCache* title_cache(bool make) {
  StepRecord* step = step_record();
  if (step == nullptr) return nullptr;
  auto* cache = static_cast<TitleLineCache*>(step->title_cache);
  if (cache == nullptr && make) {
    cache = static_cast<TitleLineCache*>(host_mem_alloc(main_pool(), sizeof(TitleLineCache), kCacheFlags));
    if (cache == nullptr) return nullptr;
    cache->count = 0;
    step->title_cache = cache;
  }
  return cache;
}

// Writes a formatted field into the line buffer at `index`, never past the
// buffer's last usable column.
void format_into_line(ListingLayout* lay, int32_t index, int32_t width, double x, int32_t decimals, char format) {
  // Large enough for the cells of print_matrix, whose widths are capped at 32.
  char cell[40];
  if (format == 'p') {
    // P-values use four decimals whatever `decimals` says; at width 6 that leaves exactly the room
    // for "<.0001".
    format_pvalue_cell(x, width, 4, cell);
  } else {
    FormatRequest r{};
    r.width = width;
    r.decimals = decimals;
    r.value = &x;
    r.value_size = 8;
    r.buffer = cell;
    r.buffer_width = width;
    r.owner = owner_handle();
    host_text_format_number(&r);
  }
  // Columns count from 1 and buffer_size is the last one, hence the + 1: with buffer_size 132 and
  // index 130, three characters fit.
  const int32_t room = lay->buffer_size - index + 1;
  const int32_t n = std::min(width, room);
  if (n > 0 && index >= 1) std::memcpy(lay->line_buffer + index, cell, static_cast<size_t>(n));
}

}  // namespace

// Works during a print, from the context, and outside one, from the request with the same default
// leading dimension as resolve_context. Row and column count from 0. The packed and diagonal
// shapes do not use the leading dimension, and positions outside a stored triangle or diagonal
// read as 0.
double zpmval(MatrixPrintRequest* request, int32_t row, int32_t column) {
  const MatrixPrintContext* c = request->print_context;
  const double* d = c != nullptr ? c->data : request->data;
  const int64_t ld = c != nullptr
                         ? c->leading_dim
                         : (request->leading_dim != 0 ? request->leading_dim
                                                      : (request->shape == 'c' ? request->rows : request->cols));
  const int64_t i = row, j = column;
  switch (request->shape) {
    case 0:
    case 'r': return d[i * ld + j];
    case 'c': return d[j * ld + i];
    case 'd': return i == j ? d[i] : 0.0;
    case 'l':
    case 't': return i >= j ? d[get_packed_index(i, j)] : 0.0;
    case 's': return d[get_packed_index(i, j)];
    case 'u': return i <= j ? d[get_packed_index(i, j)] : 0.0;
    default: host_internal_error("zpmval: invalid shape=%c", static_cast<int32_t>(request->shape)); return 0.0;
  }
}

void print_row_label(MatrixPrintRequest* request, int32_t row, int32_t width) {
  const MatrixPrintContext* c = request->print_context;
  if (c != nullptr && c->row_labels != nullptr) {
    // The label's own width from the context is used here, not the `width` argument; the offset is
    // computed in 64 bits so that row times stride cannot overflow.
    host_list_put(0, c->row_labels + static_cast<int64_t>(row) * c->row_label_stride, c->row_label_width, 0);
  } else if (width > 0) {
    // The width - 1 columns and the one blank add up to the full label width, so the cells start
    // at the same place as with labels.
    host_list_put(0, " ", 1, -(width - 1));
  }
}

void print_column_label(MatrixPrintRequest* request, int32_t column, int32_t step) {
  const MatrixPrintContext* c = request->print_context;
  if (c != nullptr && c->col_labels != nullptr) {
    const char* label = c->col_labels + static_cast<int64_t>(column) * c->col_label_stride;
    const auto n = static_cast<int32_t>(get_trimmed_length(label, c->col_label_width));
    // Right-aligns the label in its step: a 5-character label in a step of 12 gets 7 columns
    // before it, so it ends where the cell below ends. A label longer than the step gets none.
    host_list_put(0, label, n, -std::max(step - n, 0));
  } else if (step != 0) {
    host_list_put(0, " ", 1, -(step - 1));
  }
}

// A width of 40 on an 80-column line gives (80 - 40) / 2 + 1 = 21. With centring off, no layout,
// or a width beyond the line, the result is column 1.
int32_t compute_center_column(int32_t width) {
  const ListingLayout* lay = layout();
  if (lay != nullptr && lay->centre != 0 && width <= lay->line_size) return (lay->line_size - width) / 2 + 1;
  return 1;
}

int32_t format_pvalue_cell(double x, int32_t width, int32_t decimals, char* buffer) {
  if (width < 1) width = 6;
  if (width <= 2) {
    // One or two asterisks fill the field exactly; no terminator is written.
    std::memcpy(buffer, "**", static_cast<size_t>(width));
    return 1;
  }
  // The whole field is blanked first, because only its first 32 characters are formatted below;
  // the buffer must hold the width as originally passed.
  if (width > 32) {
    std::memset(buffer, ' ', static_cast<size_t>(width));
    width = 32;
  }
  // Two columns stay reserved for the '<' and the decimal point, so width 6 allows at most 4
  // decimals.
  if (decimals < 1 || decimals > width - 2) decimals = width - 2;
  FormatRequest r{};
  r.width = width;
  r.decimals = decimals;
  r.value = &x;
  r.value_size = 8;
  r.buffer = buffer;
  r.buffer_width = width;
  r.owner = owner_handle();
  if (special_bits(x)) return host_text_format_missing(&r);
  // Zero and negative values become 0 and so take the "less than smallest" form below.
  if (!(x > 0)) x = 0;
  const double smallest = 1 / compute_pow(10, decimals);
  if (x < smallest) {
    host_text_format_fixed(smallest, width, decimals, buffer);
    // Overwrites the leading zero: 0.0001 in width 6 with 4 decimals has that zero at index 6 - 4
    // - 2 = 0, which turns the text into "<.0001".
    buffer[width - decimals - 2] = '<';
    return 0;
  }
  return host_text_format_number(&r);
}

int32_t wrap_title_text(int32_t flags, const char* title) {
  TitleLineCache* cache = title_cache(true);
  if (cache == nullptr) return -1;
  if (title == nullptr) {
    cache->count = 0;
    return 0;
  }
  int32_t status = 0, offset = 0, length = 0, extra = 0;
  int32_t count = 0;
  while (count < kMaxTitleLines) {
    // The status, offset, length and extra variables carry the position from one call to the next,
    // so they must not be reset inside the loop. A negative status marks the last line, which is
    // already stored by then; text after the tenth line is dropped.
    host_text_next_line(flags, title, -1, 0, &status, &offset, &length, &extra);
    cache->offsets[count] = static_cast<uint16_t>(offset);
    cache->lengths[count] = static_cast<uint16_t>(length);
    ++count;
    if (status < 0) break;
  }
  cache->count = count;
  // print_title_lines issues one newline before the title and one after each line, so count + 1 is
  // the number of newlines it uses.
  return count + 1;
}

void print_title_lines(const char* title) {
  const TitleLineCache* cache = title_cache(false);
  ListingLayout* lay = layout();
  if (title == nullptr || cache == nullptr || lay == nullptr) return;
  if (cache->count < lay->lines_left) {
    host_list_newline(0);
  } else {
    host_list_new_page(0);
  }
  // compute_center_column counts from the line's own first column, so the panel's start column is
  // set aside while the title is written and put back afterwards.
  const int32_t start = lay->start_column;
  lay->start_column = 1;
  for (int32_t i = 0; i < cache->count; ++i) {
    host_list_put(0, title + cache->offsets[i], cache->lengths[i], compute_center_column(cache->lengths[i]));
    host_list_newline(0);
  }
  lay->start_column = start;
}

int32_t print_title_text(const char* title) {
  // Wrapping must come first: the printing step only reads the cached positions.
  const int32_t r = wrap_title_text(kWrapFlags, title);
  print_title_lines(title);
  return r;
}

void print_column_header(MatrixPrintRequest* request) {
  MatrixPrintContext* c = request->print_context;
  ListingLayout* lay = layout();
  if (c == nullptr || lay == nullptr) return;
  host_list_newline(0);
  lay->line_kind = request->header_heading ? LISTING_LINE_HEADING : LISTING_LINE_DATA;
  // A zero width means neither labels nor a label printer take up room, so the header is just the
  // new line.
  if (c->col_label_width == 0) return;
  if (c->row_label_heading != nullptr) host_list_put(0, c->row_label_heading, -1, 0);
  // Sets the cursor to the end of the label column whatever the heading's length, so the column
  // labels line up with the cells.
  lay->current_column = c->label_column_width;
  for (int32_t col = c->panel_first; col < c->panel_end; ++col) c->col_label_printer(request, col, c->column_step);
  if (request->header_rule) {
    // The column reached by the labels is the rule's length, and it has to be read before the
    // newline starts another line.
    const int32_t k = lay->current_column;
    host_list_newline(0);
    const char rule[1] = {c->rule_char};
    host_list_put_repeated(0, rule, 1, k, 1);
  }
}

namespace {

// Width, stride and printer of the row or the column labels: labels given
// take the trimmed width of the longest one unless a printer of their own
// prints them; without labels only a printer of their own takes room.
template <typename Printer>
void resolve_labels(const char* labels, uint32_t width, uint32_t stride, Printer given, Printer fallback, int32_t count,
                    int32_t* out_width, int32_t* out_stride, Printer* out_printer) {
  *out_printer = given;
  if (labels != nullptr) {
    *out_width = width != 0 ? static_cast<int32_t>(width) : 8;
    *out_stride = stride != 0 ? static_cast<int32_t>(stride) : *out_width;
    // Only the width is narrowed, for example from 20 to a longest label of 7. The stride was
    // fixed above from the full width, so it still steps from label to label. A printer of the
    // caller's own keeps the full width, since its output need not match the label text.
    if (given == nullptr) {
      *out_printer = fallback;
      *out_width = static_cast<int32_t>(get_max_trimmed_width(labels, *out_width, *out_stride, count));
    }
  } else {
    *out_width = given != nullptr ? (width != 0 ? static_cast<int32_t>(width) : 8) : 0;
    if (given == nullptr) *out_printer = fallback;
  }
}

// The call's settings, with the defaults of everything left zero; wraps the title.
void resolve_context(MatrixPrintRequest* request, MatrixPrintContext& ctx) {
  const int32_t rows = request->rows, cols = request->cols;
  ctx.data = request->data;
  ctx.shape = request->shape;
  ctx.rows = rows;
  ctx.cols = cols;
  ctx.leading_dim =
      request->leading_dim != 0 ? static_cast<int32_t>(request->leading_dim) : (request->shape == 'c' ? rows : cols);
  ctx.element_getter = request->element_getter != nullptr ? request->element_getter : &zpmval;
  ctx.cell_printer = request->cell_printer;
  ctx.has_cell_printer = request->cell_printer != nullptr;
  ctx.row_group = static_cast<int32_t>(request->row_group);
  ctx.decimals = request->decimals;
  ctx.row_label_heading = request->row_label_heading;
  ctx.title = request->title;
  ctx.row_labels = request->row_labels;
  resolve_labels<MatrixRowLabelPrinter>(request->row_labels, request->row_label_width, request->row_label_stride,
                                        request->row_label_printer, &print_row_label, rows, &ctx.row_label_width,
                                        &ctx.row_label_stride, &ctx.row_label_printer);
  ctx.col_labels = request->col_labels;
  resolve_labels<MatrixColumnLabelPrinter>(request->col_labels, request->col_label_width, request->col_label_stride,
                                           request->col_label_printer, &print_column_label, cols, &ctx.col_label_width,
                                           &ctx.col_label_stride, &ctx.col_label_printer);
  ctx.row_trailers = request->row_trailers;
  if (request->row_trailers != nullptr) {
    ctx.row_trailer_width = request->row_trailer_width != 0 ? static_cast<int32_t>(request->row_trailer_width) : 40;
    ctx.row_trailer_stride =
        request->row_trailer_stride != 0 ? static_cast<int32_t>(request->row_trailer_stride) : ctx.row_trailer_width;
    ctx.row_trailer_width = static_cast<int32_t>(
        get_max_trimmed_width(request->row_trailers, ctx.row_trailer_width, ctx.row_trailer_stride, rows));
  }
  if (request->title_printer != nullptr) {
    ctx.title_printer = request->title_printer;
    // A title printer of the caller's own bypasses wrapping, so the request has to say how many
    // lines it takes; start_panel uses that count for the page decision.
    ctx.title_lines = static_cast<int32_t>(request->title_lines);
  } else {
    ctx.title_printer = &print_title_lines;
    ctx.title_lines = wrap_title_text(kWrapFlags, request->title);
  }
  int32_t formchar_status = 1;
  const char* formchar = host_opt_get_str("FORMCHAR", &formchar_status);
  // The second character of the option becomes the rule character. The first is tested before the
  // second, so a one-character string is not read beyond its terminator; anything unusable falls
  // back to '-'.
  ctx.rule_char =
      formchar_status == 0 && formchar != nullptr && formchar[0] != '\0' && formchar[1] != '\0' ? formchar[1] : '-';
}

// Where things go on a line: the label column's width L; cells of width w,
// each in a step of s columns whose first p are the gap g and the extra gap
// e; n columns to a panel; the trailer's width t (0: none).
struct PanelLayout {
  int32_t L, g, w, s, t, n, e, p;
};

PanelLayout lay_out_panels(const MatrixPrintRequest* request, MatrixPrintContext& ctx, int32_t line) {
  const int32_t cols = request->cols;
  int32_t L = ctx.row_label_width;
  if (L != 0 && request->row_label_heading != nullptr) {
    L = std::max<int32_t>(L, static_cast<int32_t>(std::strlen(request->row_label_heading)));
  }
  // Long labels must not push the cells past the line: keep room for one
  // 8-character cell with its gap.
  L = std::clamp(L, 0, std::max(line - 10, 0));
  ctx.row_label_width = std::min(ctx.row_label_width, L);
  ctx.label_column_width = L;

  int32_t A = line - L;
  const int32_t g = request->gap == 0 ? 2 : std::max(request->gap, 0);
  const bool automatic = request->cell_width == 0;
  int32_t w = automatic ? std::clamp(A / cols - g, 8, 12) : std::min(std::abs(request->cell_width), 32);
  // A column label may not exceed the room left after one gap, otherwise a single step could be
  // wider than the line.
  ctx.col_label_width = std::min(ctx.col_label_width, std::max(A - g, 1));
  int32_t s = std::max(w, ctx.col_label_width) + g;
  // The trailer gets only what remains after one full cell step and its own gap; when nothing
  // remains, t is 0 and trailers are not printed.
  int32_t t = ctx.row_trailers != nullptr ? std::clamp(ctx.row_trailer_width, 0, std::max(A - s - g, 0)) : 0;
  if (t != 0) A -= g + t;
  int32_t n = std::clamp(A / s, 1, cols);
  // Evens out the panels: 10 columns at 9 per panel become 5 and 5 instead of 9 and 1. The panel
  // count stays the same.
  if (n < cols) {
    const int32_t panels = (cols + n - 1) / n;
    n = (cols + panels - 1) / panels;
  }
  int32_t slack = A - n * s;
  // Automatic cells take up the slack, up to 12 wide. The step grows by no more than slack / n, so
  // the panel still fits.
  if (automatic && slack > 0) {
    w = std::min(w + slack / n, 12);
    s = std::max(w, ctx.col_label_width) + g;
    slack = A - n * s;
  }
  const int32_t cap = request->max_extra_gap == 0 ? 4 : std::max(request->max_extra_gap, 0);
  // With a trailer the extra gap is also placed before it, hence n + 1 shares. Negative slack,
  // possible when even one step is too wide, gives 0.
  const int32_t e = std::clamp(slack / (t != 0 ? n + 1 : n), 0, cap);
  s += e;
  ctx.column_step = s;
  // The last member, s - w, is the padding before each cell. It covers the gaps and any excess of
  // the label width, so cells are right-aligned in their step.
  return PanelLayout{L, g, w, s, t, n, e, s - w};
}

// How the cells are formatted: decimals per column or common to all, and
// the thresholds below which nonzero values take the exponent form.
struct CellFormat {
  int32_t common = 99;
  int32_t* col_decimals = nullptr;
  // Tells an array allocated here, which print_matrix frees, from the request's own array, which
  // it must leave alone.
  bool own_decimals = false;
  bool tiny = false;
  int32_t exp_decimals = 0;
  // Zero switches the exponent form off, since no x satisfies -0 < x and x < 0.
  double common_threshold = 0;
  double* thresholds = nullptr;

  int32_t decimals_of(int32_t c) const { return col_decimals != nullptr ? col_decimals[c] : common; }
};

// The largest magnitude among the finite elements of columns [c0, c1).
double largest_magnitude(MatrixPrintRequest* request, const MatrixPrintContext& ctx, int32_t c0, int32_t c1) {
  double big = 0;
  for (int32_t r = 0; r < ctx.rows; ++r)
    for (int32_t c = c0; c < c1; ++c) {
      // This scan reads elements that are read again for printing, so a getter supplied by the
      // caller must return the same value on repeated calls.
      const double x = ctx.element_getter(request, r, c);
      if (!special_bits(x)) big = std::max(big, std::fabs(x));
    }
  return big;
}

// The decimals by the requested format ('p' also narrows the cells to 6).
void choose_decimals(MatrixPrintRequest* request, const MatrixPrintContext& ctx, MemoryPool* pool, PanelLayout& pl,
                     CellFormat& fmt) {
  // Cells printed by a callback need no decimals, and they also keep their width under format 'p'.
  if (ctx.has_cell_printer) return;
  const int32_t cols = request->cols;
  switch (request->format) {
    case 'b': fmt.common = 99; break;
    case 'c':
      if (request->decimals != nullptr) {
        // The cast only fits the field's type; elements are written only when the array was
        // allocated here. If that allocation fails, the pointer stays null and decimals_of falls
        // back to `common`.
        fmt.col_decimals = const_cast<int32_t*>(request->decimals);
      } else if ((fmt.col_decimals = static_cast<int32_t*>(
                      host_mem_alloc(pool, static_cast<int64_t>(cols) * 4, MEM_SECOND_UNINIT))) != nullptr) {
        fmt.own_decimals = true;
        for (int32_t c = 0; c < cols; ++c)
          fmt.col_decimals[c] = host_num_decimals(largest_magnitude(request, ctx, c, c + 1), pl.w);
      }
      break;
    case 'e': fmt.common = -99; break;
    case 'q': fmt.common = 98; break;
    case 'p':
      // Only the cell shrinks. The step is unchanged, so the padding grows and the column labels
      // still end where the cells do.
      pl.w = 6;
      pl.p = pl.s - 6;
      break;
    default:
      if (request->decimals != nullptr) fmt.common = request->decimals[0];
      else fmt.common = host_num_decimals(largest_magnitude(request, ctx, 0, cols), pl.w);
  }
}

// Small values get the exponent form when they would show too few digits.
void choose_tiny_thresholds(const MatrixPrintRequest* request, const MatrixPrintContext& ctx, MemoryPool* pool,
                            int32_t w, CellFormat& fmt) {
  fmt.tiny = request->tiny_exponent != 0 && request->format != 'p' && !ctx.has_cell_printer;
  // With w = 12, k is 5. For d = 6 the threshold is 10^(5 - 6) = 0.1: below it, six decimals show
  // at most five significant digits. Decimals outside 0 to 32 get a threshold of 0.
  const int32_t k = std::min(8, w - 7);
  fmt.exp_decimals = -std::max(1, k);
  auto threshold_for = [&](int32_t d) { return (d >= 0 && d <= 32) ? power_of_ten(k - d) : 0.0; };
  if (!fmt.tiny) return;
  if (fmt.col_decimals != nullptr) {
    fmt.thresholds =
        static_cast<double*>(host_mem_alloc(pool, static_cast<int64_t>(request->cols) * 8, MEM_SECOND_UNINIT));
    if (fmt.thresholds == nullptr) {
      // Without memory for the thresholds, values keep their ordinary format and printing goes on.
      fmt.tiny = false;
    } else {
      for (int32_t c = 0; c < request->cols; ++c) fmt.thresholds[c] = threshold_for(fmt.col_decimals[c]);
    }
  } else {
    fmt.common_threshold = threshold_for(fmt.common);
  }
}

// The page, title and centring of the panel that starts at column `first`,
// then its column header. `first_start` keeps the first panel's start column.
void start_panel(MatrixPrintRequest* request, MatrixPrintContext& ctx, ListingLayout* lay, const PanelLayout& pl,
                 int32_t first, int32_t lines_needed, int32_t& first_start) {
  // Relies on print_matrix having set panel_first and panel_end for this panel.
  const int32_t in_panel = ctx.panel_end - first;
  bool title_now = first == 0;
  // The first panel moves to a new page unless title, header and rows fit. Later panels follow
  // after two skipped lines when there is room; otherwise they start a page and repeat the title.
  if (first == 0) {
    const int32_t need = ctx.title != nullptr ? ctx.title_lines + lines_needed + 3 : lines_needed + 2;
    if (need >= lay->lines_left) host_list_new_page(0);
  } else if (lines_needed + 4 < lay->lines_left) {
    host_list_skip_lines(2);
  } else {
    host_list_new_page(0);
    title_now = true;
  }
  if (title_now && ctx.title != nullptr) {
    host_list_newline(0);
    lay->line_kind = LISTING_LINE_HEADING;
    ctx.title_printer(ctx.title);
  }
  // With center_once, later panels reuse the first panel's start column, so a narrower last panel
  // still lines up. Otherwise each panel is centred by its own width.
  if (first == 0 || !request->center_once) {
    int32_t W = in_panel * pl.s + pl.L;
    if (pl.t != 0) W += pl.t + pl.g + pl.e;
    const int32_t start = compute_center_column(W);
    lay->start_column = start;
    // The request's output fields describe the first panel only.
    if (first == 0) {
      first_start = start;
      request->center_column = start;
      request->total_width = W;
    }
  } else {
    lay->start_column = first_start;
  }
  print_column_header(request);
}

// The cells of row r in the current panel, formatted into the line buffer.
void format_row_cells(MatrixPrintRequest* request, MatrixPrintContext& ctx, ListingLayout* lay, const PanelLayout& pl,
                      const CellFormat& fmt, int32_t r) {
  const int32_t first = ctx.panel_first;
  for (int32_t c = first; c < ctx.panel_end; ++c) {
    // Set before the getter runs, so that a callback can read the current position from the
    // context.
    ctx.column = c;
    const double x = ctx.element_getter(request, r, c);
    int32_t d = fmt.decimals_of(c);
    // Zeros keep the ordinary format, although they lie inside the threshold interval.
    if (fmt.tiny && !special_bits(x) && x != 0) {
      const double th = fmt.thresholds != nullptr ? fmt.thresholds[c] : fmt.common_threshold;
      if (-th < x && x < th) d = fmt.exp_decimals;
    }
    // With L = 10, p = 6 and s = 18 the first cell starts at column 17 and, being 12 wide, ends at
    // 28; the next one starts at 35.
    const int32_t index = pl.L + pl.p + 1 + (c - first) * pl.s;
    if (special_bits(x) && request->format != 'p') {
      char cell[40];
      FormatRequest fr{};
      double v = x;
      fr.width = pl.w;
      fr.decimals = d;
      fr.value = &v;
      fr.value_size = 8;
      fr.buffer = cell;
      fr.buffer_width = pl.w;
      fr.owner = owner_handle();
      host_text_format_missing(&fr);
      const int32_t room = lay->buffer_size - index + 1;
      if (room > 0) std::memcpy(lay->line_buffer + index, cell, static_cast<size_t>(std::min(pl.w, room)));
    } else {
      format_into_line(lay, index, pl.w, x, d, request->format);
    }
  }
  // The cells were copied straight into the line buffer, so the cursor is moved to the end of the
  // panel by hand; a trailer is placed after it.
  lay->current_column = std::min(pl.L + (ctx.panel_end - first) * pl.s, lay->buffer_size);
}

// The rows of the current panel, with their trailers, the blank lines between
// row groups and the page breaks (each repeating the title and header).
void print_panel_rows(MatrixPrintRequest* request, MatrixPrintContext& ctx, ListingLayout* lay, const PanelLayout& pl,
                      const CellFormat& fmt) {
  const int32_t rows = request->rows;
  // The title printer is called here even when the title is null. print_title_lines returns at
  // once in that case, and a caller's own printer has to accept it too.
  auto page_break = [&] {
    host_list_new_page(0);
    ctx.title_printer(ctx.title);
    print_column_header(request);
  };
  for (int32_t r = 0; r < rows; ++r) {
    ctx.row = r;
    host_list_newline(0);
    lay->line_kind = LISTING_LINE_DATA;
    ctx.row_label_printer(request, r, pl.L);
    if (ctx.has_cell_printer) {
      // The cursor starts at the end of the label column and moves past the padding before each
      // cell. The callback has to advance it by the cell width itself.
      lay->current_column = pl.L;
      for (int32_t c = ctx.panel_first; c < ctx.panel_end; ++c) {
        ctx.column = c;
        lay->current_column += pl.p;
        ctx.cell_printer(request, r, c, pl.w);
      }
    } else {
      format_row_cells(request, ctx, lay, pl, fmt, r);
    }
    if (pl.t != 0) {
      host_list_put(0, ctx.row_trailers + static_cast<int64_t>(r) * ctx.row_trailer_stride, pl.t, -(pl.g + pl.e));
    }
    if (r + 1 < rows) {
      if (ctx.row_group > 0 && (r + 1) % ctx.row_group == 0) {
        // The next group stays together: with 12 rows in groups of 5, two rows remain after row
        // 10, so 3 lines are needed including the blank one. If they do not fit, a page break
        // replaces the blank line.
        const int32_t m = std::min(ctx.row_group, rows - r - 1);
        if (m + 1 >= lay->lines_left) {
          page_break();
        } else {
          host_list_newline(0);
        }
      } else if (lay->lines_left <= 1) {
        page_break();
      }
    }
  }
}

}  // namespace

int32_t print_matrix(MatrixPrintRequest* request) {
  // An empty matrix prints nothing, not even its title, and gives the same 0 as a finished print.
  if (request->rows < 1 || request->cols < 1) return 0;
  ListingLayout* lay = layout();
  if (lay == nullptr) return 0;
  const int32_t saved_start = lay->start_column;
  MatrixPrintContext ctx{};
  request->print_context = &ctx;
  const int32_t rows = request->rows, cols = request->cols;
  resolve_context(request, ctx);
  PanelLayout pl = lay_out_panels(request, ctx, std::max(lay->line_size, 1));
  MemoryPool* pool = second_pool();
  CellFormat fmt;
  choose_decimals(request, ctx, pool, pl, fmt);
  // Stored only after choose_decimals, which may have narrowed the cells to 6.
  ctx.cell_width = pl.w;
  choose_tiny_thresholds(request, ctx, pool, pl.w, fmt);
  ctx.tiny_exponent = fmt.tiny;

  // Adds one blank line between groups: 12 rows in groups of 5 need 12 + 11 / 5 = 14 lines. With
  // panel_one_line set, a panel asks for just one line and may then run across pages.
  const int32_t lines_needed = lay->panel_one_line ? 1 : rows + (ctx.row_group > 0 ? (rows - 1) / ctx.row_group : 0);
  int32_t first_start = 1;
  for (int32_t first = 0; first < cols; first += pl.n) {
    ctx.panel_first = first;
    ctx.panel_end = std::min(first + pl.n, cols);
    start_panel(request, ctx, lay, pl, first, lines_needed, first_start);
    print_panel_rows(request, ctx, lay, pl, fmt);
  }
  host_list_newline(0);
  if (fmt.own_decimals) host_mem_free(pool, fmt.col_decimals, MEM_FREE_SECOND, MEM_FREE_KIND);
  if (fmt.thresholds != nullptr) host_mem_free(pool, fmt.thresholds, MEM_FREE_SECOND, MEM_FREE_KIND);
  // Later output must find the start column as it was, and the request must not keep a pointer to
  // the context, which ends with this call.
  lay->start_column = saved_start;
  request->print_context = nullptr;
  return 0;
}

}  // namespace kovdorv
