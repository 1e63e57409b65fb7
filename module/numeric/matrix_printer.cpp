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
constexpr int kMaxTitleLines = 10;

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
  e = std::clamp(e, -31, 31);
  return e >= 0 ? table[e] : 1 / table[-e];
}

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
  char cell[40];
  if (format == 'p') {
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
  const int32_t room = lay->buffer_size - index + 1;
  const int32_t n = std::min(width, room);
  if (n > 0 && index >= 1) std::memcpy(lay->line_buffer + index, cell, static_cast<size_t>(n));
}

}  // namespace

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
    host_list_put(0, c->row_labels + static_cast<int64_t>(row) * c->row_label_stride, c->row_label_width, 0);
  } else if (width > 0) {
    host_list_put(0, " ", 1, -(width - 1));
  }
}

void print_column_label(MatrixPrintRequest* request, int32_t column, int32_t step) {
  const MatrixPrintContext* c = request->print_context;
  if (c != nullptr && c->col_labels != nullptr) {
    const char* label = c->col_labels + static_cast<int64_t>(column) * c->col_label_stride;
    const auto n = static_cast<int32_t>(get_trimmed_length(label, c->col_label_width));
    host_list_put(0, label, n, -std::max(step - n, 0));
  } else if (step != 0) {
    host_list_put(0, " ", 1, -(step - 1));
  }
}

int32_t compute_center_column(int32_t width) {
  const ListingLayout* lay = layout();
  if (lay != nullptr && lay->centre != 0 && width <= lay->line_size) return (lay->line_size - width) / 2 + 1;
  return 1;
}

int32_t format_pvalue_cell(double x, int32_t width, int32_t decimals, char* buffer) {
  if (width < 1) width = 6;
  if (width <= 2) {
    std::memcpy(buffer, "**", static_cast<size_t>(width));
    return 1;
  }
  if (width > 32) {
    std::memset(buffer, ' ', static_cast<size_t>(width));
    width = 32;
  }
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
  if (!(x > 0)) x = 0;
  const double smallest = 1 / compute_pow(10, decimals);
  if (x < smallest) {
    host_text_format_fixed(smallest, width, decimals, buffer);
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
    host_text_next_line(flags, title, -1, 0, &status, &offset, &length, &extra);
    cache->offsets[count] = static_cast<uint16_t>(offset);
    cache->lengths[count] = static_cast<uint16_t>(length);
    ++count;
    if (status < 0) break;
  }
  cache->count = count;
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
  const int32_t start = lay->start_column;
  lay->start_column = 1;
  for (int32_t i = 0; i < cache->count; ++i) {
    host_list_put(0, title + cache->offsets[i], cache->lengths[i], compute_center_column(cache->lengths[i]));
    host_list_newline(0);
  }
  lay->start_column = start;
}

int32_t print_title_text(const char* title) {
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
  if (c->col_label_width == 0) return;
  if (c->row_label_heading != nullptr) host_list_put(0, c->row_label_heading, -1, 0);
  lay->current_column = c->label_column_width;
  for (int32_t col = c->panel_first; col < c->panel_end; ++col) c->col_label_printer(request, col, c->column_step);
  if (request->header_rule) {
    const int32_t k = lay->current_column;
    host_list_newline(0);
    const char rule[1] = {c->rule_char};
    host_list_put_repeated(0, rule, 1, k, 1);
  }
}

int32_t print_matrix(MatrixPrintRequest* request) {
  if (request->rows < 1 || request->cols < 1) return 0;
  ListingLayout* lay = layout();
  if (lay == nullptr) return 0;
  const int32_t saved_start = lay->start_column;
  MatrixPrintContext ctx{};
  request->print_context = &ctx;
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
  const int32_t line = std::max(lay->line_size, 1);

  // Label widths.
  ctx.row_labels = request->row_labels;
  ctx.row_label_printer = request->row_label_printer;
  if (request->row_labels != nullptr) {
    ctx.row_label_width = request->row_label_width != 0 ? static_cast<int32_t>(request->row_label_width) : 8;
    ctx.row_label_stride =
        request->row_label_stride != 0 ? static_cast<int32_t>(request->row_label_stride) : ctx.row_label_width;
    if (ctx.row_label_printer == nullptr) {
      ctx.row_label_printer = &print_row_label;
      ctx.row_label_width = static_cast<int32_t>(
          get_max_trimmed_width(request->row_labels, ctx.row_label_width, ctx.row_label_stride, rows));
    }
  } else {
    ctx.row_label_width = ctx.row_label_printer != nullptr
                              ? (request->row_label_width != 0 ? static_cast<int32_t>(request->row_label_width) : 8)
                              : 0;
    if (ctx.row_label_printer == nullptr) ctx.row_label_printer = &print_row_label;
  }
  ctx.col_labels = request->col_labels;
  ctx.col_label_printer = request->col_label_printer;
  if (request->col_labels != nullptr) {
    ctx.col_label_width = request->col_label_width != 0 ? static_cast<int32_t>(request->col_label_width) : 8;
    ctx.col_label_stride =
        request->col_label_stride != 0 ? static_cast<int32_t>(request->col_label_stride) : ctx.col_label_width;
    if (ctx.col_label_printer == nullptr) {
      ctx.col_label_printer = &print_column_label;
      ctx.col_label_width = static_cast<int32_t>(
          get_max_trimmed_width(request->col_labels, ctx.col_label_width, ctx.col_label_stride, cols));
    }
  } else {
    ctx.col_label_width = ctx.col_label_printer != nullptr
                              ? (request->col_label_width != 0 ? static_cast<int32_t>(request->col_label_width) : 8)
                              : 0;
    if (ctx.col_label_printer == nullptr) ctx.col_label_printer = &print_column_label;
  }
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
    ctx.title_lines = static_cast<int32_t>(request->title_lines);
  } else {
    ctx.title_printer = &print_title_lines;
    ctx.title_lines = wrap_title_text(kWrapFlags, request->title);
  }

  int32_t formchar_status = 1;
  const char* formchar = host_opt_get_str("FORMCHAR", &formchar_status);
  ctx.rule_char =
      formchar_status == 0 && formchar != nullptr && formchar[0] != '\0' && formchar[1] != '\0' ? formchar[1] : '-';
  int32_t L = ctx.row_label_width;
  if (L != 0 && request->row_label_heading != nullptr) {
    L = std::max<int32_t>(L, static_cast<int32_t>(std::strlen(request->row_label_heading)));
  }
  // Long labels must not push the cells past the line: keep room for one
  // 8-character cell with its gap.
  L = std::clamp(L, 0, std::max(line - 10, 0));
  ctx.row_label_width = std::min(ctx.row_label_width, L);
  ctx.label_column_width = L;

  // Columns and panels.
  int32_t A = line - L;
  const int32_t g = request->gap == 0 ? 2 : std::max(request->gap, 0);
  const bool automatic = request->cell_width == 0;
  int32_t w = automatic ? std::clamp(A / cols - g, 8, 12) : std::min(std::abs(request->cell_width), 32);
  ctx.col_label_width = std::min(ctx.col_label_width, std::max(A - g, 1));
  int32_t s = std::max(w, ctx.col_label_width) + g;
  int32_t t = ctx.row_trailers != nullptr ? std::clamp(ctx.row_trailer_width, 0, std::max(A - s - g, 0)) : 0;
  if (t != 0) A -= g + t;
  int32_t n = std::clamp(A / s, 1, cols);
  if (n < cols) {
    const int32_t panels = (cols + n - 1) / n;
    n = (cols + panels - 1) / panels;
  }
  int32_t slack = A - n * s;
  if (automatic && slack > 0) {
    w = std::min(w + slack / n, 12);
    s = std::max(w, ctx.col_label_width) + g;
    slack = A - n * s;
  }
  const int32_t cap = request->max_extra_gap == 0 ? 4 : std::max(request->max_extra_gap, 0);
  const int32_t e = std::clamp(slack / (t != 0 ? n + 1 : n), 0, cap);
  s += e;
  int32_t p = s - w;
  ctx.column_step = s;

  // Decimals.
  MemoryPool* pool = second_pool();
  int32_t common = 99;
  int32_t* col_decimals = nullptr;
  bool own_decimals = false;
  auto element = [&](int32_t r, int32_t c) { return ctx.element_getter(request, r, c); };
  if (!ctx.has_cell_printer) {
    switch (request->format) {
      case 'b': common = 99; break;
      case 'c':
        if (request->decimals != nullptr) {
          col_decimals = const_cast<int32_t*>(request->decimals);
        } else if ((col_decimals = static_cast<int32_t*>(
                        host_mem_alloc(pool, static_cast<int64_t>(cols) * 4, MEM_SECOND_UNINIT))) != nullptr) {
          own_decimals = true;
          for (int32_t c = 0; c < cols; ++c) {
            double big = 0;
            for (int32_t r = 0; r < rows; ++r) {
              const double x = element(r, c);
              if (!special_bits(x)) big = std::max(big, std::fabs(x));
            }
            col_decimals[c] = host_num_decimals(big, w);
          }
        }
        break;
      case 'e': common = -99; break;
      case 'q': common = 98; break;
      case 'p':
        w = 6;
        p = s - 6;
        break;
      default:
        if (request->decimals != nullptr) {
          common = request->decimals[0];
        } else {
          double big = 0;
          for (int32_t r = 0; r < rows; ++r)
            for (int32_t c = 0; c < cols; ++c) {
              const double x = element(r, c);
              if (!special_bits(x)) big = std::max(big, std::fabs(x));
            }
          common = host_num_decimals(big, w);
        }
    }
  }
  ctx.cell_width = w;
  auto decimals_of = [&](int32_t c) { return col_decimals != nullptr ? col_decimals[c] : common; };

  // Small values get the exponent form when they would show too few digits.
  bool tiny = request->tiny_exponent != 0 && request->format != 'p' && !ctx.has_cell_printer;
  const int32_t k = std::min(8, w - 7);
  const int32_t exp_decimals = -std::max(1, k);
  double common_threshold = 0;
  double* thresholds = nullptr;
  auto threshold_for = [&](int32_t d) { return (d >= 0 && d <= 32) ? power_of_ten(k - d) : 0.0; };
  if (tiny) {
    if (col_decimals != nullptr) {
      thresholds = static_cast<double*>(host_mem_alloc(pool, static_cast<int64_t>(cols) * 8, MEM_SECOND_UNINIT));
      if (thresholds == nullptr) {
        tiny = false;
      } else {
        for (int32_t c = 0; c < cols; ++c) thresholds[c] = threshold_for(col_decimals[c]);
      }
    } else {
      common_threshold = threshold_for(common);
    }
  }
  ctx.tiny_exponent = tiny;

  const int32_t R = lay->panel_one_line ? 1 : rows + (ctx.row_group > 0 ? (rows - 1) / ctx.row_group : 0);
  auto page_break = [&] {
    host_list_new_page(0);
    ctx.title_printer(ctx.title);
    print_column_header(request);
  };
  int32_t first_start = 1;
  for (int32_t first = 0; first < cols; first += n) {
    ctx.panel_first = first;
    ctx.panel_end = std::min(first + n, cols);
    const int32_t in_panel = ctx.panel_end - first;
    bool title_now = first == 0;
    if (first == 0) {
      const int32_t need = ctx.title != nullptr ? ctx.title_lines + R + 3 : R + 2;
      if (need >= lay->lines_left) host_list_new_page(0);
    } else if (R + 4 < lay->lines_left) {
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
    if (first == 0 || !request->center_once) {
      int32_t W = in_panel * s + L;
      if (t != 0) W += t + g + e;
      const int32_t start = compute_center_column(W);
      lay->start_column = start;
      if (first == 0) {
        first_start = start;
        request->center_column = start;
        request->total_width = W;
      }
    } else {
      lay->start_column = first_start;
    }
    print_column_header(request);
    for (int32_t r = 0; r < rows; ++r) {
      ctx.row = r;
      host_list_newline(0);
      lay->line_kind = LISTING_LINE_DATA;
      ctx.row_label_printer(request, r, L);
      if (ctx.has_cell_printer) {
        lay->current_column = L;
        for (int32_t c = first; c < ctx.panel_end; ++c) {
          ctx.column = c;
          lay->current_column += p;
          ctx.cell_printer(request, r, c, w);
        }
      } else {
        for (int32_t c = first; c < ctx.panel_end; ++c) {
          ctx.column = c;
          const double x = element(r, c);
          int32_t d = decimals_of(c);
          if (tiny && !special_bits(x) && x != 0) {
            const double th = thresholds != nullptr ? thresholds[c] : common_threshold;
            if (-th < x && x < th) d = exp_decimals;
          }
          if (special_bits(x) && request->format != 'p') {
            char cell[40];
            FormatRequest fr{};
            double v = x;
            fr.width = w;
            fr.decimals = d;
            fr.value = &v;
            fr.value_size = 8;
            fr.buffer = cell;
            fr.buffer_width = w;
            fr.owner = owner_handle();
            host_text_format_missing(&fr);
            const int32_t index = L + p + 1 + (c - first) * s;
            const int32_t room = lay->buffer_size - index + 1;
            if (room > 0) std::memcpy(lay->line_buffer + index, cell, static_cast<size_t>(std::min(w, room)));
          } else {
            format_into_line(lay, L + p + 1 + (c - first) * s, w, x, d, request->format);
          }
        }
        lay->current_column = std::min(L + in_panel * s, lay->buffer_size);
      }
      if (t != 0) {
        host_list_put(0, ctx.row_trailers + static_cast<int64_t>(r) * ctx.row_trailer_stride, t, -(g + e));
      }
      if (r + 1 < rows) {
        if (ctx.row_group > 0 && (r + 1) % ctx.row_group == 0) {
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
  host_list_newline(0);
  if (own_decimals) host_mem_free(pool, col_decimals, MEM_FREE_SECOND, MEM_FREE_KIND);
  if (thresholds != nullptr) host_mem_free(pool, thresholds, MEM_FREE_SECOND, MEM_FREE_KIND);
  lay->start_column = saved_start;
  request->print_context = nullptr;
  return 0;
}

}  // namespace kovdorv
