#include "platform/output/output_system.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <new>
#include <ostream>
#include <sstream>

#include "platform/core/memory_room.h"
#include "platform/core/processors.h"
#include "platform/core/safe_files.h"
#include "platform/output/graph_scene.h"
#include "platform/output/number_format.h"
#include "platform/output/templates.h"

namespace kov {

using namespace kovdorv;

enum ObjectKind { kRoot, kManager, kTable, kFactoid, kGroup, kRendered };

struct OutputSystem::Object {
  Handle* handle = nullptr;  // what the module holds of it
  OutputSystem* sys = nullptr;
  int kind = kRoot;
  std::shared_ptr<Table> table;  // tables, and the rendered output of one
  std::shared_ptr<Factoid> factoid;
  Object* parent = nullptr;
  HandleRef source;  // a rendered output: the table object it shows
  std::string name, label;
  bool closed = false;
  bool retired = false;  // finished: the module no longer sends it messages
  // Bound cells of a table's columns, in column order.
  std::vector<const void*> addresses;
  std::vector<Cell> row;  // the row being added
  // Every column a double (a data object's row per observation): rows go to
  // the columns straight from the bound cells. Set when the columns end.
  bool all_doubles = false;
};

struct OutputSystem::ClassData {
  struct Class {
    ObjectClass cls{};
    std::vector<MethodEntry*> buckets;
    std::deque<MethodEntry> entries;
  };
  Class base, root, manager, table, factoid, group, rendered;
  std::deque<MethodOps> ops;
  MethodOps get_ops{}, close_ops{};
};

// ---- slot helpers ------------------------------------------------------------

namespace {

using Obj = OutputSystem::Object;
using HandleRef = OutputSystem::HandleRef;

const AttrSlot* find(AttrSlot* slots, int32_t count, AttrKey key, int from = 0) {
  for (int32_t i = from; i < count; ++i)
    if (slots[i].key == key) return &slots[i];
  return nullptr;
}

int32_t int_of(const AttrSlot* s, int32_t fallback = 0) {
  if (s == nullptr) return fallback;
  switch (s->type) {
    case ATTR_TYPE_INT32:
    case ATTR_TYPE_INT32B: return s->value.i32;
    case ATTR_TYPE_BOOL: return s->value.b.truth;
    case ATTR_TYPE_CHAR: return s->value.ch;
    case ATTR_TYPE_DOUBLE: return std::isfinite(s->value.d) ? static_cast<int32_t>(s->value.d) : fallback;
    default: return fallback;
  }
}

// A count that may pass 2^31 - 1 (then sent as a double); 0 when absent or not a count.
int64_t count_of(const AttrSlot* s) {
  if (s != nullptr && s->type == ATTR_TYPE_DOUBLE)
    return s->value.d >= 0 && s->value.d < 0x1p62 ? static_cast<int64_t>(s->value.d) : 0;
  return std::max(int_of(s), 0);
}

// Text of a string object (66) or counted text (20); empty otherwise.
std::optional<std::string> text_of(OutputSystem* sys, const AttrSlot* s) {
  if (s == nullptr) return std::string();
  if (s->type == ATTR_TYPE_STRING) return sys->text(s->value.ptr);
  if (s->type == ATTR_TYPE_TEXT) {
    if (s->data == nullptr) return std::string();
    return std::string(static_cast<const char*>(s->data), static_cast<size_t>(s->count));
  }
  return std::string();
}

// A value slot as display text (dynamic variables, graph dynamics).
std::optional<std::string> value_text(OutputSystem* sys, const AttrSlot* s) {
  if (s == nullptr) return std::string();
  switch (s->type) {
    case ATTR_TYPE_INT32:
    case ATTR_TYPE_INT32B:
    case ATTR_TYPE_BOOL:
    case ATTR_TYPE_CHAR: return std::to_string(int_of(s));
    case ATTR_TYPE_DOUBLE: return std::string(trim_blanks(format_best_fit(s->value.d, 16)));
    default: return text_of(sys, s);
  }
}

// The object a handle names; null once it is freed.
Obj* as(OutputObject* o) { return OutputSystem::object_of(o); }

// Reads and names a problem; returns the status for a handler to give back.
int32_t bad(OutputSystem* sys, const std::string& what) {
  sys->report(what);
  return OBJ_STATUS_BAD_ARGUMENT;
}

}  // namespace

// ---- handlers ------------------------------------------------------------------

struct OutputHandlers {
  static OutputSystem* sys_of(OutputObject* o) { return as(o)->sys; }

  // Every handler is entered through here (OutputSystem::serve); `data` is
  // the output system (the method's data).
  template <ObjectHandler Handler>
  static int32_t guarded(OutputObject* o, void* data, int32_t extra, int32_t n, AttrSlot* s) noexcept {
    return static_cast<OutputSystem*>(data)->serve(OBJ_STATUS_BAD_STATE, OBJ_STATUS_NO_MEMORY,
                                                   [&] { return Handler(o, data, extra, n, s); });
  }

// A message to a freed object through a handle the host reads (a slot of a
// message to another) is refused as one to a finished object is; one sent
// to it finds no class, and no handler.
#define KOV_OUT_PROLOGUE(id)                         \
  if (as(o) == nullptr) return OBJ_STATUS_BAD_STATE; \
  OutputSystem* sys = sys_of(o);                     \
  if (int32_t injected = sys->injected_failure(id)) return injected

  // Root: creates the output manager.
  static int32_t root_create(OutputObject* o, void*, int32_t, int32_t n, AttrSlot* s) {
    KOV_OUT_PROLOGUE(MSG_CREATE_OBJECT);
    auto kind = text_of(sys, find(s, n, ATTR_OBJECT_KIND));
    AttrSlot* result = const_cast<AttrSlot*>(find(s, n, ATTR_RESULT));
    if (!kind || *kind != "manager") return bad(sys, "the root object makes only the output manager");
    if (result == nullptr) return bad(sys, "MSG_CREATE_OBJECT without a result slot");
    Obj* m = sys->new_object(kManager);
    m->parent = as(o);
    result->value.handle = m->handle;
    return 0;
  }

  // Manager: tables and factoids.
  static int32_t create(OutputObject* o, void*, int32_t, int32_t n, AttrSlot* s) {
    KOV_OUT_PROLOGUE(MSG_CREATE_OBJECT);
    auto kind = text_of(sys, find(s, n, ATTR_OBJECT_KIND));
    auto name = text_of(sys, find(s, n, ATTR_NAME));
    auto label = text_of(sys, find(s, n, ATTR_LABEL));
    auto title = text_of(sys, find(s, n, ATTR_TITLE));
    auto tmpl = text_of(sys, find(s, n, ATTR_TEMPLATE));
    AttrSlot* result = const_cast<AttrSlot*>(find(s, n, ATTR_RESULT));
    if (!kind || !name || !label || !title || !tmpl) return bad(sys, "MSG_CREATE_OBJECT: a text the host did not make");
    if (result == nullptr) return bad(sys, "MSG_CREATE_OBJECT without a result slot");
    result->value.handle = nullptr;
    if (sys->excluded(*name)) return OBJ_STATUS_SUPPRESSED;
    if (*kind == "data") {
      Obj* t = sys->new_object(kTable);
      t->parent = as(o);
      t->table = std::make_shared<Table>();
      t->table->name = *name;
      t->table->label = *label;
      t->table->streaming = int_of(find(s, n, ATTR_CREATE_OPTION_A)) != 0;
      t->table->row_count_hint = count_of(find(s, n, ATTR_ROW_COUNT));
      result->value.handle = t->handle;
      return 0;
    }
    if (*kind == "factoid") {
      Obj* f = sys->new_object(kFactoid);
      f->parent = as(o);
      f->factoid = std::make_shared<Factoid>();
      f->factoid->name = *name;
      f->factoid->title = title->empty() ? *label : *title;
      f->factoid->template_path = *tmpl;
      result->value.handle = f->handle;
      return 0;
    }
    return bad(sys, "MSG_CREATE_OBJECT: unknown object kind \"" + *kind + "\"");
  }

  static int32_t add_column(OutputObject* o, void*, int32_t, int32_t n, AttrSlot* s) {
    KOV_OUT_PROLOGUE(MSG_ADD_COLUMN);
    Obj* t = as(o);
    if (t->table->columns_done) return OBJ_STATUS_BAD_STATE;
    Column c;
    auto name = text_of(sys, find(s, n, ATTR_NAME));
    auto label = text_of(sys, find(s, n, ATTR_LABEL));
    auto tmpl = text_of(sys, find(s, n, ATTR_TEMPLATE));
    auto fmt = text_of(sys, find(s, n, ATTR_FORMAT));
    if (!name || !label || !tmpl || !fmt) return bad(sys, "MSG_ADD_COLUMN: a text the host did not make");
    const AttrSlot* addr = find(s, n, ATTR_VALUE_ADDRESS);
    if (addr == nullptr || addr->value.ptr == nullptr)
      return bad(sys, "MSG_ADD_COLUMN \"" + *name + "\" without a cell address");
    c.name = *name;
    c.label = *label;
    c.template_column = *tmpl;
    c.format_name = *fmt;
    const AttrSlot* type = find(s, n, ATTR_COLUMN_TYPE);
    c.value_type = type ? int_of(type) : int_of(find(s, n, ATTR_VALUE_TYPE), ATTR_TYPE_DOUBLE);
    if (c.value_type != 3 && c.value_type != 4 && c.value_type != 5 && c.value_type != 6 && c.value_type != 66)
      return bad(sys, "MSG_ADD_COLUMN \"" + c.name + "\": unknown value type " + std::to_string(c.value_type));
    if (const AttrSlot* w = find(s, n, ATTR_WIDTH)) c.width = int_of(w);
    if (const AttrSlot* d = find(s, n, ATTR_DECIMALS)) c.decimals = int_of(d);
    c.char_width = int_of(find(s, n, ATTR_CHAR_WIDTH), c.value_type == 6 ? -32 : 0);
    if (const AttrSlot* dn = find(s, n, ATTR_DYNAMIC_NAME)) {
      auto dname = text_of(sys, dn);
      auto dval = value_text(sys, find(s, n, ATTR_VALUE));
      if (dname && dval) {
        c.dynamic_name = *dname;
        c.dynamic_value = *dval;
        t->table->dynamics.emplace_back(*dname, *dval);
      }
    }
    // A column and its address, or neither (for want of memory).
    if (t->addresses.size() == t->addresses.capacity()) t->addresses.reserve(2 * t->addresses.size() + 1);
    t->table->columns.push_back(std::move(c));
    t->addresses.push_back(addr->value.ptr);
    return 0;
  }

  static int32_t set_dynamic(OutputObject* o, void*, int32_t, int32_t n, AttrSlot* s) {
    KOV_OUT_PROLOGUE(MSG_SET_DYNAMIC);
    auto name = text_of(sys, find(s, n, ATTR_DYNAMIC_NAME));
    auto value = value_text(sys, find(s, n, ATTR_VALUE));
    if (!name || !value || name->empty()) return bad(sys, "MSG_SET_DYNAMIC: bad name or value");
    as(o)->table->dynamics.emplace_back(*name, *value);
    sys->document().update();
    return 0;
  }

  static int32_t set_column_format(OutputObject* o, void*, int32_t, int32_t n, AttrSlot* s) {
    KOV_OUT_PROLOGUE(MSG_SET_COLUMN_FORMAT);
    int32_t k = int_of(find(s, n, ATTR_COLUMN_NUMBER));
    auto fmt = text_of(sys, find(s, n, ATTR_FORMAT));
    auto& cols = as(o)->table->columns;
    if (k < 1 || static_cast<size_t>(k) > cols.size() || !fmt) return bad(sys, "MSG_SET_COLUMN_FORMAT: bad column");
    cols[static_cast<size_t>(k - 1)].format_name = *fmt;
    return 0;
  }

  static int32_t end_columns(OutputObject* o, void*, int32_t, int32_t, AttrSlot*) {
    KOV_OUT_PROLOGUE(MSG_END_COLUMNS);
    Obj* t = as(o);
    t->table->columns_done = true;
    t->all_doubles = std::all_of(t->table->columns.begin(), t->table->columns.end(),
                                 [](const Column& c) { return c.value_type == 5; });
    sys->document().update();
    return 0;
  }

  static int32_t add_row(OutputObject* o, void*, int32_t, int32_t, AttrSlot*) {
    KOV_OUT_PROLOGUE(MSG_ADD_ROW);
    Obj* t = as(o);
    Table& tab = *t->table;
    if (!tab.columns_done || t->closed) return OBJ_STATUS_BAD_STATE;
    if (!sys->keeps_rows(tab)) return unread_row(sys, *t);
    // One row's cells, kept from row to row: a row of numbers allocates nothing.
    std::vector<Cell>& row = t->row;
    row.clear();
    // Room for the rows said to come; a streaming table's rows are let go
    // as they are printed, unless a report keeps them (reserved when shown).
    if (tab.rows.empty() && tab.row_count_hint > 0 && !tab.streaming)
      tab.rows.reserve(static_cast<size_t>(tab.row_count_hint));
    // A row changes what the document can show only of a table whose rows
    // are shown as they come (every other change of state updates it).
    const bool shown = tab.streaming && !tab.graph_data;
    // A row of doubles only (a data object's row per observation) goes to
    // the columns without cells.
    if (t->all_doubles) {
      tab.rows.push_back_bound_doubles(t->addresses.data(), t->addresses.size());
      if (shown) sys->document().update();
      return 0;
    }
    for (size_t i = 0; i < tab.columns.size(); ++i) {
      const Column& c = tab.columns[i];
      const void* a = t->addresses[i];
      switch (c.value_type) {
        case 3:
        case 4: {
          int32_t v;
          std::memcpy(&v, a, sizeof v);
          row.emplace_back(static_cast<int64_t>(v));
          break;
        }
        case 5: {
          double v;
          std::memcpy(&v, a, sizeof v);
          row.emplace_back(v);
          break;
        }
        case 6: {
          size_t max = static_cast<size_t>(c.char_width == 0 ? 256 : std::abs(c.char_width));
          const char* p = static_cast<const char*>(a);
          std::string v(p, strnlen(p, max));
          while (!v.empty() && v.back() == ' ') v.pop_back();
          row.emplace_back(std::move(v));
          break;
        }
        case 66: {
          auto v = bound_text(sys, a);
          if (!v) return foreign_text(sys, c);
          row.emplace_back(std::move(*v));
          break;
        }
      }
    }
    tab.rows.push_back(row);
    if (shown) sys->document().update();
    return 0;
  }

  // A row nobody will read: answered as a kept one, its texts checked, nothing kept.
  static int32_t unread_row(OutputSystem* sys, const Obj& t) {
    for (size_t i = 0; i < t.table->columns.size(); ++i) {
      const Column& c = t.table->columns[i];
      if (c.value_type == 66 && !bound_text(sys, t.addresses[i])) return foreign_text(sys, c);
    }
    return 0;
  }

  // The host text whose handle a column's bound cell holds; none when the
  // host did not make it.
  static std::optional<std::string> bound_text(OutputSystem* sys, const void* cell) {
    const void* h;
    std::memcpy(&h, cell, sizeof h);
    return sys->text(h);
  }
  static int32_t foreign_text(OutputSystem* sys, const Column& c) {
    return bad(sys, "MSG_ADD_ROW: column \"" + c.name + "\" holds a text the host did not make");
  }

  static int32_t close(OutputObject* o, void*, int32_t, int32_t, AttrSlot*) {
    KOV_OUT_PROLOGUE(MSG_CLOSE_OBJECT);
    Obj* x = as(o);
    if (x->closed) return OBJ_STATUS_BAD_STATE;
    x->closed = true;
    if (x->kind == kFactoid) {
      sys->document().add_factoid(x->factoid);
      sys->retire(x);
    } else {
      x->table->closed = true;
      sys->document().update();
      if (x->table->released || !x->table->placed) sys->retire(x);
    }
    return 0;
  }

  static int32_t add_fact(OutputObject* o, void*, int32_t, int32_t n, AttrSlot* s) {
    KOV_OUT_PROLOGUE(MSG_ADD_FACT);
    Obj* f = as(o);
    if (f->closed) return OBJ_STATUS_BAD_STATE;
    auto label = text_of(sys, find(s, n, ATTR_LABEL));
    auto fmt = text_of(sys, find(s, n, ATTR_FORMAT));
    const AttrSlot* v = find(s, n, ATTR_VALUE);
    if (!label || !fmt || v == nullptr) return bad(sys, "MSG_ADD_FACT: bad label, value or format");
    Fact fact;
    fact.label = *label;
    const AttrSlot* w = find(s, n, ATTR_WIDTH);
    const AttrSlot* d = find(s, n, ATTR_DECIMALS);
    switch (v->type) {
      case ATTR_TYPE_INT32:
      case ATTR_TYPE_INT32B: fact.value = static_cast<int64_t>(v->value.i32); break;
      case ATTR_TYPE_DOUBLE: fact.value = v->value.d; break;
      case ATTR_TYPE_STRING:
      case ATTR_TYPE_TEXT: {
        auto t = text_of(sys, v);
        if (!t) return bad(sys, "MSG_ADD_FACT: a text the host did not make");
        fact.value = *t;
        break;
      }
      default: return bad(sys, "MSG_ADD_FACT: unknown value type " + std::to_string(v->type));
    }
    if (!fmt->empty() && parse_format_name(*fmt, fact.format)) {
    } else if (w != nullptr && d != nullptr && !std::holds_alternative<std::string>(fact.value)) {
      fact.format = NumberFormat::from_code(int_of(w), int_of(d));
    } else {
      fact.format = NumberFormat::best(12);
    }
    f->factoid->facts.push_back(std::move(fact));
    return 0;
  }

  static int32_t output_object(OutputObject* o, void*, int32_t, int32_t n, AttrSlot* s) {
    KOV_OUT_PROLOGUE(MSG_OUTPUT_OBJECT);
    if (n < 2 || s[0].key != ATTR_POSITIONAL) return bad(sys, "MSG_OUTPUT_OBJECT: no result slot");
    AttrSlot& out = s[0];
    out.value.handle = nullptr;
    const AttrSlot* data = find(s, n, ATTR_DATA_OBJECT);
    bool graph_data = data != nullptr;
    if (!graph_data) data = s[1].key == ATTR_POSITIONAL ? &s[1] : nullptr;
    if (data == nullptr || data->value.handle == nullptr) return bad(sys, "MSG_OUTPUT_OBJECT: no table");
    Obj* t = as(data->value.handle);
    if (t == nullptr) return OBJ_STATUS_BAD_STATE;
    if (t->kind != kTable) return bad(sys, "MSG_OUTPUT_OBJECT: not a table");
    if (t->table->placed) return OBJ_STATUS_BAD_STATE;
    // A listed table whose rows a report keeps to the step's end is refused
    // before its first row when they cannot fit.
    if (!graph_data && t->table->streaming && t->table->row_count_hint > 0 && sys->document().keeps_streamed_rows() &&
        !sys->make_room_for_rows(*t))
      return OBJ_STATUS_NO_MEMORY;
    auto tmpl = text_of(sys, find(s, n, ATTR_TEMPLATE));
    auto foot = text_of(sys, find(s, n, ATTR_FOOTNOTE));
    auto note = text_of(sys, find(s, n, ATTR_NOTE));
    if (!tmpl || !foot || !note) return bad(sys, "MSG_OUTPUT_OBJECT: a text the host did not make");
    t->table->template_path = *tmpl;
    t->table->footnote = *foot;
    t->table->note = *note;
    t->table->graph_data = graph_data;
    if (graph_data) t->table->data_id = t->table->name + "-" + std::to_string(++sys->data_count_);
    if (!sys->keeps_rows(*t->table)) t->table->rows = TableRows();
    Obj* r = sys->new_object(kRendered);
    r->table = t->table;
    r->source = HandleRef::of(t->handle);
    t->table->awaiting_release = true;
    r->parent = as(o);
    out.value.handle = r->handle;
    if (graph_data) {
      sys->graph_data_.push_back(HandleRef::of(t->handle));
      sys->graph_data_.push_back(HandleRef::of(r->handle));
      // The caller's cell receives the handle for later graph requests.
      if (const AttrSlot* cell = find(s, n, ATTR_OUTPUT_CONTEXT); cell && cell->value.ptr)
        std::memcpy(const_cast<void*>(cell->value.ptr), &out.value.handle, sizeof(OutputObject*));
    }
    sys->document().place_table(t->table);
    return 0;
  }

  static int32_t release(OutputObject* o, void*, int32_t, int32_t n, AttrSlot* s) {
    KOV_OUT_PROLOGUE(MSG_RELEASE_OUTPUT);
    if (n < 1 || s[0].value.handle == nullptr) return bad(sys, "MSG_RELEASE_OUTPUT: not a rendered output");
    Obj* r = as(s[0].value.handle);
    if (r == nullptr || r->closed) return OBJ_STATUS_BAD_STATE;
    if (r->kind != kRendered) return bad(sys, "MSG_RELEASE_OUTPUT: not a rendered output");
    auto note = text_of(sys, find(s, n, ATTR_NOTE));
    if (!note) return bad(sys, "MSG_RELEASE_OUTPUT: a text the host did not make");
    if (!note->empty()) r->table->note = r->table->note.empty() ? *note : r->table->note + " " + *note;
    r->closed = true;
    r->table->released = true;
    r->table->awaiting_release = false;
    sys->document().update();
    if (Obj* t = r->source.object(); t != nullptr && t->closed) sys->retire(t);
    sys->retire(r);
    return 0;
  }

  static int32_t put_note(OutputObject* o, void*, int32_t, int32_t n, AttrSlot* s) {
    KOV_OUT_PROLOGUE(MSG_PUT_NOTE);
    auto text = text_of(sys, find(s, n, ATTR_TEXT));
    if (!text) return bad(sys, "MSG_PUT_NOTE: a text the host did not make");
    const AttrSlot* k = find(s, n, ATTR_NOTE_KIND);
    sys->document().add_note(*text, k ? k->value.ch : 'l');
    return 0;
  }

  static int32_t create_matrix(OutputObject* o, void*, int32_t, int32_t n, AttrSlot* s) {
    KOV_OUT_PROLOGUE(MSG_CREATE_MATRIX_OBJECT);
    auto m = std::make_shared<Matrix>();
    auto tmpl = text_of(sys, find(s, n, ATTR_TEMPLATE));
    auto name = text_of(sys, find(s, n, ATTR_NAME));
    auto label = text_of(sys, find(s, n, ATTR_LABEL));
    auto title = text_of(sys, find(s, n, ATTR_TITLE));
    auto storage = text_of(sys, find(s, n, ATTR_STORAGE_CODE));
    // A matrix sent with an empty title and label may carry its title as
    // the matrix text (the optimiser's cross-product listings).
    auto text = text_of(sys, find(s, n, ATTR_MATRIX_TEXT));
    if (!tmpl || !name || !label || !title || !storage || !text) return bad(sys, "MSG_CREATE_MATRIX_OBJECT: bad text");
    if (title->empty() && label->empty()) title = text;
    if (sys->excluded(*name)) return OBJ_STATUS_SUPPRESSED;
    m->template_path = *tmpl;
    m->name = *name;
    m->label = *label;
    m->title = *title;
    m->storage = *storage;
    m->rows = int_of(find(s, n, ATTR_MATRIX_ROWS));
    m->cols = int_of(find(s, n, ATTR_MATRIX_COLUMNS));
    m->field_width = int_of(find(s, n, ATTR_FIELD_WIDTH), 10);
    const AttrSlot* v = find(s, n, ATTR_MATRIX_VALUES);
    const double* values = v ? static_cast<const double*>(v->value.ptr) : nullptr;
    if (m->rows < 0 || m->cols < 0 || (values == nullptr && m->rows * m->cols > 0))
      return bad(sys, "MSG_CREATE_MATRIX_OBJECT \"" + m->name + "\": bad shape or no values");
    bool packed = m->storage == "sc";
    if (packed && m->rows != m->cols)
      return bad(sys, "MSG_CREATE_MATRIX_OBJECT \"" + m->name + "\": a packed matrix must be square");
    if (!packed && !m->storage.empty() && m->storage != "r")
      return bad(sys, "MSG_CREATE_MATRIX_OBJECT \"" + m->name + "\": unknown storage \"" + m->storage + "\"");
    size_t R = static_cast<size_t>(m->rows), C = static_cast<size_t>(m->cols);
    m->values.resize(R * C);
    for (size_t i = 0; i < R; ++i)
      for (size_t j = 0; j < C; ++j)
        m->values[i * C + j] =
            packed ? (i >= j ? values[i * (i + 1) / 2 + j] : values[j * (j + 1) / 2 + i]) : values[i * C + j];
    auto names = [&](AttrKey key, size_t count, std::vector<std::string>& out) -> bool {
      const AttrSlot* ns = find(s, n, key);
      if (ns == nullptr || ns->value.ptr == nullptr) return true;
      const void* const* arr = static_cast<const void* const*>(ns->value.ptr);
      for (size_t i = 0; i < count; ++i) {
        auto t = sys->text(arr[i]);
        if (!t) return false;
        out.push_back(*t);
      }
      return true;
    };
    if (!names(ATTR_ROW_NAMES, R, m->row_names) || !names(ATTR_COLUMN_NAMES, C, m->col_names))
      return bad(sys, "MSG_CREATE_MATRIX_OBJECT \"" + m->name + "\": a name the host did not make");
    sys->document().add_matrix(std::move(m));
    return 0;
  }

  static int32_t set_title(OutputObject* o, void*, int32_t, int32_t n, AttrSlot* s) {
    KOV_OUT_PROLOGUE(MSG_SET_TITLE);
    const AttrSlot* line = find(s, n, ATTR_TITLE_LINE);
    if (line == nullptr) {
      const AttrSlot* level = find(s, n, ATTR_TITLE_LEVEL);
      if (level == nullptr) return bad(sys, "MSG_SET_TITLE without a line or level");
      sys->document().clear_titles_from(int_of(level));
      return 0;
    }
    auto text = text_of(sys, find(s, n, ATTR_TEXT));
    if (!text) return bad(sys, "MSG_SET_TITLE: a text the host did not make");
    int32_t k = int_of(line);
    if (k < 1 || k > 10) return bad(sys, "MSG_SET_TITLE: line " + std::to_string(k) + " is not 1 to 10");
    sys->document().set_title(k, *text);
    return 0;
  }

  static int32_t commit_titles(OutputObject* o, void*, int32_t, int32_t, AttrSlot*) {
    KOV_OUT_PROLOGUE(MSG_COMMIT_TITLES);
    sys->document().commit_titles();
    return 0;
  }

  static int32_t open_group(OutputObject* o, void*, int32_t, int32_t n, AttrSlot* s) {
    KOV_OUT_PROLOGUE(MSG_OPEN_GROUP);
    AttrSlot* result = const_cast<AttrSlot*>(find(s, n, ATTR_RESULT));
    auto name = text_of(sys, find(s, n, ATTR_NAME));
    auto label = text_of(sys, find(s, n, ATTR_LABEL));
    if (result == nullptr || !name || !label) return bad(sys, "MSG_OPEN_GROUP: bad slots");
    Obj* g = sys->new_object(kGroup);
    g->parent = as(o);
    g->name = *name;
    g->label = *label;
    result->value.handle = g->handle;
    sys->open_groups_.push_back(g);
    return 0;
  }

  static int32_t close_group(OutputObject* o, void*, int32_t, int32_t, AttrSlot*) {
    Obj* g = as(o);
    if (g == nullptr || g->kind != kGroup || g->closed) return OBJ_STATUS_BAD_STATE;
    g->closed = true;
    auto& open = g->sys->open_groups_;
    open.erase(std::remove(open.begin(), open.end(), g), open.end());
    g->sys->retire(g);
    return 0;
  }

  static int32_t begin_text(OutputObject* o, void*, int32_t, int32_t n, AttrSlot* s) {
    KOV_OUT_PROLOGUE(MSG_BEGIN_TEXT_BLOCK);
    auto name = text_of(sys, find(s, n, ATTR_NAME));
    auto label = text_of(sys, find(s, n, ATTR_LABEL));
    if (!name || !label) return bad(sys, "MSG_BEGIN_TEXT_BLOCK: a text the host did not make");
    sys->listing().flush();
    sys->document().begin_text_block(*name, *label);
    return 0;
  }

  static int32_t end_text(OutputObject* o, void*, int32_t, int32_t, AttrSlot*) {
    KOV_OUT_PROLOGUE(MSG_END_TEXT_BLOCK);
    sys->listing().flush();
    sys->document().end_text_block();
    return 0;
  }

  // A dynamic variable's value slot, typed: text objects and counted texts
  // (a null text object is "no text"), 32-bit integers, doubles.
  static std::optional<GraphValue> graph_value(OutputSystem* sys, const AttrSlot* s) {
    if (s == nullptr) return GraphValue{};
    switch (s->type) {
      case ATTR_TYPE_INT32:
      case ATTR_TYPE_INT32B:
      case ATTR_TYPE_BOOL:
      case ATTR_TYPE_CHAR: return GraphValue::of_int(int_of(s));
      case ATTR_TYPE_DOUBLE: return GraphValue::of_double(s->value.d);
      case ATTR_TYPE_STRING:
        if (s->value.ptr == nullptr) return GraphValue{};
        [[fallthrough]];
      case ATTR_TYPE_TEXT: {
        auto t = text_of(sys, s);
        if (!t) return std::nullopt;
        return GraphValue::of_text(std::move(*t));
      }
      case ATTR_TYPE_NONE: return GraphValue{};
      default: return std::nullopt;
    }
  }

  // Name-value pairs: an ATTR_DYNAMIC_NAME slot, then its ATTR_VALUE slot.
  static bool graph_pairs(OutputSystem* sys, Graph& g, const AttrSlot* arr, int64_t count, std::string* why) {
    for (int64_t i = 0; i < count; ++i) {
      if (arr[i].key != ATTR_DYNAMIC_NAME) continue;
      auto dn = text_of(sys, &arr[i]);
      if (!dn || dn->empty()) {
        *why = "a dynamic variable without a name";
        return false;
      }
      const AttrSlot* v = i + 1 < count && arr[i + 1].key == ATTR_VALUE ? &arr[i + 1] : nullptr;
      auto dv = graph_value(sys, v);
      if (!dv) {
        *why = "dynamic variable " + *dn + " has a value of type " + std::to_string(v->type);
        return false;
      }
      g.dynamics.emplace_back(std::move(*dn), std::move(*dv));
    }
    return true;
  }

  static int32_t output_graph(OutputObject* o, void*, int32_t, int32_t n, AttrSlot* s) {
    KOV_OUT_PROLOGUE(MSG_OUTPUT_GRAPH);
    auto g = std::make_shared<Graph>();
    auto name = text_of(sys, find(s, n, ATTR_NAME));
    auto tmpl = text_of(sys, find(s, n, ATTR_TEMPLATE));
    auto label = text_of(sys, find(s, n, ATTR_LABEL));
    auto sub = text_of(sys, find(s, n, ATTR_SUBLABEL));
    if (!name || !tmpl || !label || !sub) return bad(sys, "MSG_OUTPUT_GRAPH: a text the host did not make");
    if (graph::find_graph_template(*tmpl) == nullptr)
      return bad(sys, "MSG_OUTPUT_GRAPH \"" + *name + "\": no graph template named \"" + *tmpl + "\"");
    if (sys->excluded(*name)) return OBJ_STATUS_SUPPRESSED;
    g->name = *name;
    g->template_path = *tmpl;
    g->label = *label;
    g->sublabel = *sub;
    // The data objects: rendered graph data (or the tables themselves); a
    // null handle (data that could not be made) keeps its place, empty.
    if (const AttrSlot* d = find(s, n, ATTR_GRAPH_DATA); d != nullptr && d->count > 0) {
      if (d->data == nullptr || d->count > 16) return bad(sys, "MSG_OUTPUT_GRAPH \"" + *name + "\": bad data handles");
      for (uint64_t i = 0; i < d->count; ++i) {
        OutputObject* h = static_cast<OutputObject* const*>(d->data)[i];
        if (h != nullptr && (as(h) == nullptr || as(h)->sys != sys || !as(h)->table))
          return bad(sys, "MSG_OUTPUT_GRAPH \"" + *name + "\": data handle " + std::to_string(i + 1) +
                              " is not a data object");
        g->data.push_back(h != nullptr ? as(h)->table : nullptr);
      }
    }
    std::string why;
    if (!graph_pairs(sys, *g, s, n, &why)) return bad(sys, "MSG_OUTPUT_GRAPH \"" + *name + "\": " + why);
    if (const AttrSlot* b = find(s, n, ATTR_DYNAMIC_BLOCK); b && b->data)
      if (!graph_pairs(sys, *g, static_cast<const AttrSlot*>(b->data), static_cast<int64_t>(b->count), &why))
        return bad(sys, "MSG_OUTPUT_GRAPH \"" + *name + "\": " + why);
    if (!sys->open_groups_.empty()) {
      g->group = sys->open_groups_.back()->name;
      g->group_label = sys->open_groups_.back()->label;
    }
    g->sequence = ++sys->graph_count_;
    sys->document().add_graph(std::move(g));
    return 0;
  }

  // Standard get method: the graphics property of the manager.
  static int32_t get_standard(OutputObject* o, void*, int32_t, int32_t n, AttrSlot* s) {
    if (n < 1 || s == nullptr) return OBJ_STATUS_BAD_ARGUMENT;
    if (as(o) == nullptr) return OBJ_STATUS_BAD_STATE;
    if (s[0].key == ATTR_GRAPHICS_ON && as(o)->kind == kManager) {
      s[0].type = ATTR_TYPE_BOOL;
      s[0].value.b.low = 0;
      s[0].value.b.truth = as(o)->sys->options().graphics ? 1 : 0;
      return 0;
    }
    return OBJ_STATUS_NO_PROPERTY;
  }

  // Named properties: "graphics" and "graphdatalisted" on the manager, and
  // the parent ("^P_S_T^").
  static int32_t get_property(OutputObject* o, void*, int32_t, int32_t n, AttrSlot* s) {
    if (as(o) == nullptr) return OBJ_STATUS_BAD_STATE;
    OutputSystem* sys = sys_of(o);
    if (n < 2) return bad(sys, "MSG_GET_PROPERTY needs a name and an out-slot");
    auto name = text_of(sys, &s[0]);
    if (!name) return bad(sys, "MSG_GET_PROPERTY: a text the host did not make");
    Obj* x = as(o);
    if (*name == "^P_S_T^") {
      if (x->parent == nullptr) return OBJ_STATUS_NO_PROPERTY;
      s[1] = attr_handle(ATTR_POSITIONAL, x->parent->handle);
      return 0;
    }
    if (iequals(*name, "graphics") && x->kind == kManager) {
      s[1] = attr_bool(ATTR_GRAPHICS_ON, sys->options().graphics);
      return 0;
    }
    // Whether the rows of graph data are read beyond the graphs drawn from
    // them: listed by the step's kept items or its JSON report.
    if (iequals(*name, "graphdatalisted") && x->kind == kManager) {
      const Retention& r = sys->document().retention();
      s[1] = attr_bool(ATTR_POSITIONAL, r.items || r.json);
      return 0;
    }
    return OBJ_STATUS_NO_PROPERTY;
  }
#undef KOV_OUT_PROLOGUE
};

// ---- the system ----------------------------------------------------------------

OutputSystem::OutputSystem(TextReader reader, Reporter reporter, LineWriter default_writer)
    : reader_(std::move(reader)),
      reporter_(std::move(reporter)),
      default_writer_(std::move(default_writer)),
      listing_([this](ListingLine l) { doc_->add_listing_line(std::move(l)); }) {
  make_classes();
  doc_ = new_document();
  root_ = new_object(kRoot)->handle;
}

std::unique_ptr<Document> OutputSystem::new_document() {
  auto d = std::make_unique<Document>();
  d->set_default_titles(title_source_);
  attach_sinks(*d);
  watch_interrupts(*d);
  return d;
}

void OutputSystem::watch_interrupts(Document& d) const {
  if (interrupt_count_)
    d.set_conversion_stop([count = interrupt_count_, since = interrupt_count_()] { return count() != since; });
}

void OutputSystem::set_interrupt_count(std::function<std::uint64_t()> count) {
  interrupt_count_ = std::move(count);
  watch_interrupts(*doc_);
}

OutputSystem::~OutputSystem() = default;

void OutputSystem::configure(const OutputOptions& opt) {
  opt_ = opt;
  listing_.set_line_size(opt.line_size);
  listing_.set_page_size(opt.page_size);
  // The document being written follows the new settings from here on.
  doc_->clear_sinks();
  attach_sinks(*doc_);
}

Retention OutputSystem::retention() const {
  Retention r;
  r.items = opt_.keep_documents;
  r.html = !opt_.html_path.empty();
  r.json = !opt_.json_path.empty();
  r.graph_files = !opt_.graphs_dir.empty();
  return r;
}

bool OutputSystem::keeps_rows(const Table& t) const {
  // What the step's document keeps was fixed when its first item arrived;
  // a destination named later reads nothing of this step.
  return !t.graph_data || doc_->retention().reads_graph_data();
}

std::size_t OutputSystem::rows_held() const {
  std::size_t rows = 0;
  for (const auto& [object, held] : objects_)
    if (held->table && held->kind == kTable) rows += held->table->rows.size();
  return rows;
}

void OutputSystem::attach_sinks(Document& d) {
  if (!d.has_output()) d.set_retention(retention());
  d.set_drawing_threads(opt_.drawing_threads > 0 ? opt_.drawing_threads : static_cast<int>(machine_processors()));
  d.set_early_graph_folder(early_graph_folder(), opt_.graphs_format);
  TextOptions to{opt_.line_size, opt_.page_size, opt_.rule_char, false};
  auto sink = std::make_unique<TextListingSink>(
      [this](const std::string& line) {
        if (opt_.keep_documents) {
          listing_text_ += line;
          listing_text_ += '\n';
        }
        if (opt_.listing != nullptr) {
          *opt_.listing << line << '\n';
          opt_.listing->flush();
        } else if (default_writer_) {
          default_writer_(line);
        }
      },
      to);
  d.add_sink(sink.get());
  text_sink_ = std::move(sink);
}

void OutputSystem::begin_step() {
  // Room among the done documents for this step's, so that its end needs
  // memory only for the next document.
  if (done_.capacity() == done_.size()) done_.reserve(2 * done_.size() + 1);
  if (doc_ended_ && !hand_over_document()) throw std::bad_alloc();
}

bool OutputSystem::hand_over_document() {
  // The next document is made before this one is given up: without the
  // memory for it, this one stays current, ended.
  std::unique_ptr<Document> next;
  try {
    next = new_document();
    if (done_.capacity() == done_.size()) done_.reserve(2 * done_.size() + 1);
  } catch (const std::bad_alloc&) {
    doc_ended_ = true;
    return false;
  }
  done_.push_back(std::move(doc_));
  doc_ = std::move(next);
  doc_ended_ = false;
  return true;
}

void OutputSystem::end_step() {
  // A document that cannot be finished for lack of memory (its last items
  // printed and kept) is not written as the step's reports: the previous
  // ones stay, and the log says why.
  bool finished = !doc_ended_;
  if (finished) try {
      listing_.flush();
      end_graph_data();
      doc_->finish();
    } catch (const std::bad_alloc&) {
      finished = false;
      doc_->cut_reports();
    }
  // Without a next document the reports are not written now; the step's
  // document joins the others when the next step starts.
  if (!hand_over_document()) finished = false;
  memory_failure_said_ = false;
  if (!finished) {
    for (const auto& [path, what] : {std::pair{&opt_.html_path, "HTML report"}, {&opt_.json_path, "JSON report"}})
      if (!path->empty())
        write_failures_.push_back("The " + std::string(what) + " " + *path +
                                  " could not be made (memory is not available to finish the step's output); the "
                                  "previous one, if any, is kept.");
    if (!opt_.graphs_dir.empty())
      write_failures_.push_back(
          "The graph files could not be written: memory is not available to finish the step's "
          "output.");
    return;
  }
  // Each report that goes to a file is written whole beside it and then
  // takes its place: one that cannot be written leaves the previous one as it
  // was. A report that goes to a stream waits for the end of the run.
  if (!opt_.html_path.empty())
    if (ResultFile* f = report_file(opt_.html_path, opt_.html_file, "HTML report"); f != nullptr && !f->is_stream())
      write_report(opt_.html_path, *f, &OutputSystem::html_text, "HTML report");
  if (!opt_.graphs_dir.empty()) {
    clear_earlier_graphs();
    std::string why;
    bool written = false, stopped = false;
    try {
      written = graph::write_graph_files(*done_.back(), opt_.graphs_dir, opt_.graphs_format, &why, &stopped);
    } catch (const std::exception& e) {
      why = e.what();
    }
    // A graph asked for and not written is a result lost, as a report is.
    if (stopped)
      write_failures_.push_back("The run was interrupted while the graphs were converted to PNG: the files of " + why +
                                " were not written.");
    else if (!written) write_failures_.push_back("The graph files could not be written: " + why);
  }
  if (!opt_.json_path.empty())
    if (ResultFile* f = report_file(opt_.json_path, opt_.json_file, "JSON report"); f != nullptr && !f->is_stream())
      write_report(opt_.json_path, *f, &OutputSystem::json_text, "JSON report");
}

void OutputSystem::end_graph_data() {
  for (const HandleRef& h : graph_data_)
    if (Object* o = h.object(); o != nullptr) retire(o, true);
  graph_data_.clear();
}

void OutputSystem::set_by_line(std::string text, ByValues values) {
  end_graph_data();
  doc_->set_by_line(std::move(text), std::move(values));
}

std::string OutputSystem::early_graph_folder() const {
  // Only once the folder is cleared of an earlier run's graphs, which would
  // take a file written before.
  const bool early = !opt_.graphs_dir.empty() && cleared_graphs_dir_ == opt_.graphs_dir;
  return early ? opt_.graphs_dir : std::string();
}

void OutputSystem::clear_earlier_graphs() {
  if (opt_.graphs_dir.empty() || cleared_graphs_dir_ == opt_.graphs_dir) return;
  cleared_graphs_dir_ = opt_.graphs_dir;
  std::string why;
  bool cleared = false;
  try {
    // The temporaries of graph files that a killed run left go with them.
    remove_stale_temporaries(opt_.graphs_dir);
    cleared = graph::remove_earlier_graph_files(opt_.graphs_dir, &why);
  } catch (const std::bad_alloc&) {
    why = "memory is not available";
  } catch (const std::exception& e) {
    why = e.what();
  }
  // Left in place, they would be read as this run's: a result lost, as a
  // graph that cannot be written is.
  if (!cleared) write_failures_.push_back("The graph files of an earlier run could not be removed: " + why);
  doc_->set_early_graph_folder(early_graph_folder(), opt_.graphs_format);
}

void OutputSystem::end_run() {
  if (!opt_.html_path.empty() && opt_.html_file && opt_.html_file->is_stream())
    write_report(opt_.html_path, *opt_.html_file, &OutputSystem::html_text, "HTML report");
  if (!opt_.json_path.empty() && opt_.json_file && opt_.json_file->is_stream())
    write_report(opt_.json_path, *opt_.json_file, &OutputSystem::json_text, "JSON report");
}

ResultFile* OutputSystem::report_file(const std::string& path, std::shared_ptr<ResultFile>& file, const char* what) {
  if (!file) {
    auto opened = std::make_shared<ResultFile>();
    std::string why;
    if (!opened->open(path, why)) {
      write_failures_.push_back("The " + std::string(what) + " " + path + " could not be written (" + why + ").");
      return nullptr;
    }
    file = std::move(opened);
  }
  return file.get();
}

void OutputSystem::write_report(const std::string& path, ResultFile& file, ReportText (OutputSystem::*make)() const,
                                const char* what) {
  // A report that cannot be made (a fault of its renderer) is said like one
  // that cannot be written: the run goes on and its other results stay.
  ReportText text;
  std::string why;
  try {
    text = (this->*make)();
  } catch (const std::bad_alloc&) {
    why = "memory is not available";
  } catch (const std::exception& e) {
    why = e.what();
  }
  if (!why.empty()) {
    write_failures_.push_back("The " + std::string(what) + " " + path + " could not be made (" + why +
                              "); the previous one, if any, is kept.");
    return;
  }
  if (file.write(text.pieces(), why)) return;
  write_failures_.push_back(
      "The " + std::string(what) + " " + path + " could not be written (" + why + ")" +
      (file.is_stream() ? std::string(".") : std::string("; the previous one, if any, is kept.")));
}

// Each report holds all steps so far.
ReportText OutputSystem::html_text() const {
  std::vector<const Document*> steps;
  for (const auto& d : done_) steps.push_back(d.get());
  return html_report(steps, opt_.report_title);
}

ReportText OutputSystem::json_text() const {
  std::vector<const Document*> steps;
  for (const auto& d : done_) steps.push_back(d.get());
  return json_report(steps);
}

std::optional<std::string> OutputSystem::text(const void* handle) {
  if (handle == nullptr) return std::string();
  auto t = reader_ ? reader_(handle) : std::nullopt;
  if (!t) report("an output message carries a text object the host did not make");
  return t;
}

void OutputSystem::report(const std::string& problem) {
  if (reporter_) reporter_("output: " + problem);
}

void OutputSystem::report_fault(const char* what) noexcept {
  try {
    report(std::string("a message to the output system ended with ") + what);
  } catch (...) {}
}

void OutputSystem::memory_failure() noexcept {
  doc_->cut_reports();
  say_memory_failure();
}

void OutputSystem::after_module_call() noexcept {
  if (doc_->reports_cut()) say_memory_failure();
}

void OutputSystem::say_memory_failure() noexcept {
  if (memory_failure_said_ || !memory_reporter_) return;
  memory_failure_said_ = true;
  try {
    std::vector<const char*> kept;
    if (!opt_.html_path.empty()) kept.push_back("the HTML report");
    if (!opt_.json_path.empty()) kept.push_back("the JSON results");
    if (!opt_.graphs_dir.empty()) kept.push_back("the graph files");
    std::string message = "Memory is not available for the output of the step";
    for (std::size_t i = 0; i < kept.size(); ++i)
      message += std::string(i == 0 ? "; " : i + 1 == kept.size() ? " and " : ", ") + kept[i];
    memory_reporter_(message + (kept.empty() ? "." : " hold its output up to this point only."));
  } catch (...) {}
}

int32_t OutputSystem::injected_failure(ObjectMessageId id) {
  auto it = failures_.find(id);
  if (it == failures_.end()) return 0;
  const int32_t st = it->second.first;
  if (--it->second.second <= 0) failures_.erase(it);
  return st;
}

std::uint64_t OutputSystem::kept_row_bytes(const Table& t) const {
  // Each cell as a double; at the table's end its HTML and JSON text are
  // made whole beside the rows (the HTML's first, kept while the JSON's is
  // made). Per row of c cells, at the peak (grids of a million rows of
  // three and five cells): the HTML's making 130 + 60c bytes, its text kept
  // 33 + 20c, the JSON's making 140 + 24c.
  const std::uint64_t c = std::max<std::uint64_t>(t.columns.size(), 1);
  const Retention& r = doc_->retention();
  const std::uint64_t html_made = r.html ? 130 + 60 * c : 0, html_kept = r.html ? 33 + 20 * c : 0;
  const std::uint64_t json_made = r.json ? 140 + 24 * c : 0;
  return 8 * c + std::max(html_made, html_kept + json_made);
}

bool OutputSystem::make_room_for_rows(Object& t) {
  Table& tab = *t.table;
  const auto rows = static_cast<std::uint64_t>(tab.row_count_hint);
  const std::uint64_t per_row = kept_row_bytes(tab);
  const std::optional<std::uint64_t> room = memory_room_ ? memory_room_() : memory_room();
  if (room && rows > *room / per_row) return false;
  try {
    if (t.all_doubles) tab.rows.reserve_doubles(tab.columns.size(), static_cast<std::size_t>(rows));
    else tab.rows.reserve(static_cast<std::size_t>(rows));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool OutputSystem::excluded(std::string_view name) const {
  for (const auto& e : opt_.exclude)
    if (iequals(e, name)) return true;
  return false;
}

OutputSystem::Object* OutputSystem::new_object(int kind) {
  auto o = std::make_unique<Object>();
  o->sys = this;
  o->kind = kind;
  ClassData& c = *classes_;
  ObjectClass* cls[] = {&c.root.cls, &c.manager.cls, &c.table.cls, &c.factoid.cls, &c.group.cls, &c.rendered.cls};
  Object* made = o.get();
  objects_.emplace(made, std::move(o));
  // A freed object's handle serves again once enough others rest behind it.
  Handle* h = nullptr;
  if (resting_.size() > kHandlesResting) {
    h = resting_.front();
    resting_.pop_front();
    ++h->generation;
  } else {
    try {
      h = &handles_.emplace_back();
    } catch (...) {
      objects_.erase(made);
      throw;
    }
  }
  h->cls = cls[kind];
  h->object = made;
  made->handle = h;
  return made;
}

namespace {

// A table as late messages see it: every field but the rows.
std::shared_ptr<Table> without_rows(const Table& t) {
  auto h = std::make_shared<Table>();
  h->name = t.name;
  h->label = t.label;
  h->template_path = t.template_path;
  h->footnote = t.footnote;
  h->note = t.note;
  h->by_line = t.by_line;
  h->by_values = t.by_values;
  h->columns = t.columns;
  h->dynamics = t.dynamics;
  h->streaming = t.streaming;
  h->columns_done = t.columns_done;
  h->placed = t.placed;
  h->closed = t.closed;
  h->released = t.released;
  h->awaiting_release = t.awaiting_release;
  h->graph_data = t.graph_data;
  h->data_id = t.data_id;
  h->row_count_hint = t.row_count_hint;
  return h;
}

}  // namespace

void OutputSystem::retire(Object* o, bool graph_data) {
  // Graph data stays while graph requests may name it: to the end of its
  // BY group, or of the step.
  if (o->retired || (o->table && o->table->graph_data && !graph_data)) return;
  o->retired = true;
  // Finished graph data (closed, its output released) is read from here on
  // only by the document and the graphs that hold it: the object keeps a
  // copy without the rows for late messages, so that the rows go once those
  // let go, not with the object, kRetiredKept finished objects later (a run
  // of many BY groups would hold the rows of hundreds of groups).
  if (graph_data && o->table && o->closed) o->table = without_rows(*o->table);
  // A finished object is freed once many more have finished, so that a
  // late message to it (a second close) still meets the object and is
  // refused, while a run of many BY groups keeps a bounded number of them.
  retired_.push_back(o);
  if (retired_.size() > kRetiredKept) {
    // Room first: then nothing below can fail.
    resting_.emplace_back();
    Handle* h = retired_.front()->handle;
    h->cls = nullptr;
    h->object = nullptr;
    resting_.back() = h;
    objects_.erase(retired_.front());
    retired_.pop_front();
  }
}

void OutputSystem::make_classes() {
  classes_ = std::make_unique<ClassData>();
  ClassData& c = *classes_;
  auto init = [&](ClassData::Class& k, const char* name, ObjectClass* parent) {
    k.buckets.assign(16, nullptr);
    k.cls.name = name;
    k.cls.parent = parent;
    k.cls.buckets = k.buckets.data();
    k.cls.hash_mask = 15;
  };
  auto add = [&](ClassData::Class& k, ObjectMessageId id, ObjectHandler h) {
    c.ops.push_back(MethodOps{h, nullptr, 0, 0});
    uint32_t b = static_cast<uint32_t>(id) & k.cls.hash_mask;
    k.entries.push_back(MethodEntry{k.buckets[b], this, &c.ops.back(), id, 0});
    k.buckets[b] = &k.entries.back();
  };
  using H = OutputHandlers;
  init(c.base, "object", nullptr);
  add(c.base, MSG_GET_PROPERTY, &H::guarded<&H::get_property>);
  c.get_ops = MethodOps{&H::guarded<&H::get_standard>, nullptr, 0, 0};
  c.close_ops = MethodOps{&H::guarded<&H::close_group>, nullptr, 0, 0};
  c.base.cls.get_ops = &c.get_ops;
  c.base.cls.get_data = this;

  init(c.root, "root", &c.base.cls);
  add(c.root, MSG_CREATE_OBJECT, &H::guarded<&H::root_create>);

  init(c.manager, "manager", &c.base.cls);
  c.manager.cls.get_ops = &c.get_ops;
  c.manager.cls.get_data = this;
  add(c.manager, MSG_CREATE_OBJECT, &H::guarded<&H::create>);
  add(c.manager, MSG_OPEN_GROUP, &H::guarded<&H::open_group>);
  add(c.manager, MSG_PUT_NOTE, &H::guarded<&H::put_note>);
  add(c.manager, MSG_CREATE_MATRIX_OBJECT, &H::guarded<&H::create_matrix>);
  add(c.manager, MSG_OUTPUT_OBJECT, &H::guarded<&H::output_object>);
  add(c.manager, MSG_RELEASE_OUTPUT, &H::guarded<&H::release>);
  add(c.manager, MSG_COMMIT_TITLES, &H::guarded<&H::commit_titles>);
  add(c.manager, MSG_SET_TITLE, &H::guarded<&H::set_title>);
  add(c.manager, MSG_BEGIN_TEXT_BLOCK, &H::guarded<&H::begin_text>);
  add(c.manager, MSG_END_TEXT_BLOCK, &H::guarded<&H::end_text>);
  add(c.manager, MSG_OUTPUT_GRAPH, &H::guarded<&H::output_graph>);

  init(c.table, "table", &c.base.cls);
  add(c.table, MSG_ADD_COLUMN, &H::guarded<&H::add_column>);
  add(c.table, MSG_SET_DYNAMIC, &H::guarded<&H::set_dynamic>);
  add(c.table, MSG_SET_COLUMN_FORMAT, &H::guarded<&H::set_column_format>);
  add(c.table, MSG_END_COLUMNS, &H::guarded<&H::end_columns>);
  add(c.table, MSG_ADD_ROW, &H::guarded<&H::add_row>);
  add(c.table, MSG_CLOSE_OBJECT, &H::guarded<&H::close>);

  init(c.factoid, "factoid", &c.base.cls);
  add(c.factoid, MSG_ADD_FACT, &H::guarded<&H::add_fact>);
  add(c.factoid, MSG_CLOSE_OBJECT, &H::guarded<&H::close>);

  init(c.group, "group", &c.base.cls);
  c.group.cls.close_ops = &c.close_ops;
  c.group.cls.close_data = this;

  init(c.rendered, "rendered", &c.base.cls);
}

}  // namespace kov
