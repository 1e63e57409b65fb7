/*
 * Turns requests for tables, facts, matrices and properties into attribute-slot arrays and
 * delivers them as numbered messages to output objects. A writer fills a local array, and
 * send_object_message walks the class chain to the handler, which may write its answer back into
 * the same slots. Negative statuses are failures. The shared writers pass them to
 * handle_failed_status through send_checked, while the property queries turn them into a default
 * or a zeroed slot. The standard get and close methods skip the chain and use the operations
 * stored in the object's own class.
 */
#include "module/abi/output.h"

#include <cstdint>
#include <cstring>

#include "module/abi/host_services.h"
#include "module/host/return_codes.h"

namespace kovdorv {

// Starting at the most derived class lets a class override its parent's handler. A non-null cls
// starts the search at another class, but the handler still receives the original object.
int32_t send_object_message(OutputObject* object, ObjectClass* cls, ObjectMessageId id, int32_t count,
                            AttrSlot* slots) {
  if (object == nullptr) return OBJ_STATUS_NO_HANDLER;
  for (ObjectClass* c = cls != nullptr ? cls : object->cls; c != nullptr; c = c->parent) {
    // A class without a table of its own adds no handlers, so the search passes on to its parent.
    if (c->buckets == nullptr) continue;
    // The mask keeps the bucket inside the class's table whatever the id.
    uint32_t bucket = static_cast<uint32_t>(id) & c->hash_mask;
    // Different ids can share a bucket, so each entry's id is compared: with a mask of 7, ids 5
    // and 13 both land in bucket 5.
    for (MethodEntry* e = c->buckets[bucket]; e != nullptr; e = e->next) {
      if (e->id != id) continue;
      // A matching entry without a handler ends the search here, so it hides any handler a parent
      // class has for the same id.
      if (e->ops == nullptr || e->ops->handler == nullptr) return OBJ_STATUS_NO_HANDLER;
      // The handler always gets the object the message was sent to.
      return e->ops->handler(object, e->data, e->ops->extra, count, count > 0 ? slots : nullptr);
    }
  }
  return OBJ_STATUS_NO_HANDLER;
}

// Parent classes are not consulted: the class itself must hold the get operation. The slot is both
// question and answer, so the caller sets its key and type beforehand.
int32_t get_object_standard_property(OutputObject* object, AttrSlot* slot) {
  if (object == nullptr || object->cls == nullptr) return OBJ_STATUS_NO_HANDLER;
  const MethodOps* ops = object->cls->get_ops;
  if (ops == nullptr || ops->handler == nullptr) return OBJ_STATUS_NO_HANDLER;
  return ops->handler(object, object->cls->get_data, OBJ_METHOD_GET, 1, slot);
}

bool output_graphics_enabled(OutputObject* manager) {
  // The slot starts as false, so a handler that succeeds without writing an answer counts as
  // graphics off.
  AttrSlot slot = attr_bool(ATTR_GRAPHICS_ON, false);
  if (get_object_standard_property(manager, &slot) < 0) return false;
  return slot.value.b.truth != 0;
}

bool output_graph_data_listed(OutputObject* manager) {
  static const char kName[] = "graphdatalisted";
  const AttrSlot v = get_object_property(manager, host_text_new(kName, sizeof kName - 1), 0);
  // Only a boolean answer of zero gives false; an answer of another type counts as true. Walk is
  // 0, so parents are not asked.
  return v.type != ATTR_TYPE_BOOL || v.value.b.truth != 0;
}

// The null check lets a caller close a group that was never made. A failed status is returned as
// it is, without being reported here.
int32_t close_output_group(OutputObject* group) {
  if (group == nullptr) return 0;
  if (group->cls == nullptr) return OBJ_STATUS_NO_HANDLER;
  const MethodOps* ops = group->cls->close_ops;
  if (ops == nullptr || ops->handler == nullptr) return OBJ_STATUS_NO_HANDLER;
  return ops->handler(group, group->cls->close_data, OBJ_METHOD_CLOSE, 0, nullptr);
}

int32_t handle_failed_status(int32_t status) {
  // The report comes before the test, so a suppressed output is reported too, although it leaves
  // the return code alone.
  host_msg_report_status(0, status);
  // Both facility and code must match, because the same code number under another facility is a
  // different failure.
  if (status_facility(status) == OBJ_FACILITY_OUTPUT && status_code(status) == OBJ_CODE_SUPPRESSED)
    return static_cast<int32_t>(OBJ_FACILITY_OUTPUT);
  return host_rc_set(RC_OUTPUT_FAILED, 0);
}

namespace {

// One row of a letter table: the width, decimals and value type sent to the host for a column of
// that letter.
struct Letter {
  char letter;
  int32_t width;
  int32_t decimals;
  int32_t type;
};

// Widths, decimals and value types of the column letters.
constexpr Letter kColumnLetters[] = {
    {'d', 3, 0, ATTR_TYPE_INT32},   {'i', 6, 0, ATTR_TYPE_INT32},  {'g', 12, 89, ATTR_TYPE_DOUBLE},
    {'n', 8, 89, ATTR_TYPE_DOUBLE}, {'s', 5, 2, ATTR_TYPE_DOUBLE}, {'L', 6, 0, ATTR_TYPE_INT32B},
};

// The letters of create_table_from_spec have widths of their own.
constexpr Letter kSpecLetters[] = {
    {'c', 9, 0, ATTR_TYPE_CHARS},  {'d', 3, 0, ATTR_TYPE_INT32},  {'g', 12, 89, ATTR_TYPE_DOUBLE},
    {'i', 6, 0, ATTR_TYPE_INT32},  {'l', 30, 0, ATTR_TYPE_CHARS}, {'n', 8, 89, ATTR_TYPE_DOUBLE},
    {'p', 6, 0, ATTR_TYPE_DOUBLE}, {'s', 5, 2, ATTR_TYPE_DOUBLE}, {'t', 15, 0, ATTR_TYPE_CHARS},
    {'L', 6, 0, ATTR_TYPE_INT32B},
};

// The match is case-sensitive: 'l' and 'L' are different letters. Null means the table has no such
// letter, and the caller then tries another layout or refuses it.
template <size_t N>
const Letter* find_letter(const Letter (&table)[N], char c) {
  for (const Letter& l : table)
    if (l.letter == c) return &l;
  return nullptr;
}

// Sends and reports: 0 on success, 1 after a failed status.
int32_t send_checked(OutputObject* object, ObjectMessageId id, int32_t count, AttrSlot* slots) {
  int32_t st = send_object_message(object, nullptr, id, count, slots);
  // Zero and positive statuses both count as success. A suppressed output still gives 1, since the
  // result of handle_failed_status is not passed on.
  if (st < 0) {
    handle_failed_status(st);
    return 1;
  }
  return 0;
}

}  // namespace

// The letter decides which slots are sent. For example, 'd' is found in kColumnLetters and sends
// width 3, decimals 0 and a 32-bit integer type, while 'p' sends a format and a character width
// instead. The address itself goes into the slot; nothing is read through it here.
int32_t add_table_column(OutputObject* table, TextObject label, const char* name, const char* letter, void* address) {
  // A null or empty letter becomes the NUL character, which matches no layout and ends in the
  // internal error below.
  char c = letter != nullptr ? letter[0] : '\0';
  TextObject name_object = host_text_new(name != nullptr ? name : "", -1);
  // Six is the largest layout: the number and 'p' branches fill it, the character branch uses
  // five. A longer layout needs a larger array.
  AttrSlot s[6];
  int32_t n = 0;
  if (const Letter* l = find_letter(kColumnLetters, c)) {
    s[n++] = attr_int(ATTR_WIDTH, l->width);
    s[n++] = attr_int(ATTR_DECIMALS, l->decimals);
    s[n++] = attr_string(ATTR_NAME, name_object);
    s[n++] = attr_string(ATTR_LABEL, label);
    s[n++] = attr_address(ATTR_VALUE_ADDRESS, address);
    s[n++] = attr_int(ATTR_COLUMN_TYPE, l->type);
  } else if (c == 'c' || c == 't' || c == 'l') {
    s[n++] = attr_string(ATTR_NAME, name_object);
    s[n++] = attr_string(ATTR_LABEL, label);
    s[n++] = attr_address(ATTR_VALUE_ADDRESS, address);
    // create_table_from_spec uses the same pair of widths for its character columns; keep the two
    // in step.
    s[n++] = attr_int(ATTR_CHAR_WIDTH, c == 'l' ? -256 : -32);
    s[n++] = attr_int(ATTR_COLUMN_TYPE, ATTR_TYPE_CHARS);
  } else if (c == 'p') {
    s[n++] = attr_string(ATTR_FORMAT, host_text_new("PVALUE", -1));
    s[n++] = attr_string(ATTR_NAME, name_object);
    s[n++] = attr_string(ATTR_LABEL, label);
    s[n++] = attr_address(ATTR_VALUE_ADDRESS, address);
    s[n++] = attr_int(ATTR_CHAR_WIDTH, -32);
    s[n++] = attr_int(ATTR_COLUMN_TYPE, ATTR_TYPE_DOUBLE);
  } else {
    // No caller sends another letter; refuse it rather than guess a layout.
    char text[2] = {c, '\0'};
    host_internal_error("add_table_column: unknown format %s", static_cast<const char*>(text));
    return 1;
  }
  return send_checked(table, MSG_ADD_COLUMN, n, s);
}

// The label is always the first slot; the letter then decides how value is read and which slots
// follow. An unknown letter sends no message and returns 1.
int32_t yomaddfact(OutputObject* factoid, TextObject label, const void* value, const char* letter) {
  char c = letter != nullptr ? letter[0] : '\0';
  AttrSlot s[3];
  int32_t n = 0;
  s[n++] = attr_string(ATTR_LABEL, label);
  switch (c) {
    case 'd':
    case 'i': {
      int32_t v = 0;
      // Copying the bytes makes no demand on the alignment of value. A null value leaves the fact
      // at 0.
      if (value != nullptr) std::memcpy(&v, value, sizeof v);
      // The letters differ from the column tables here: 'd' goes out as ATTR_TYPE_INT32B, which
      // columns use for 'L', and 'i' as ATTR_TYPE_INT32.
      s[n++] = attr_int(ATTR_VALUE, v, c == 'd' ? ATTR_TYPE_INT32B : ATTR_TYPE_INT32);
      break;
    }
    case 'n':
    case 'p': {
      double v = 0;
      if (value != nullptr) std::memcpy(&v, value, sizeof v);
      s[n++] = attr_double(ATTR_VALUE, v);
      s[n++] = attr_string(ATTR_FORMAT, host_text_new(c == 'n' ? "BEST8." : "PNAME6.", -1));
      break;
    }
    case 'l':
    case 's': {
      const char* text = static_cast<const char*>(value);
      int64_t length = text != nullptr ? static_cast<int64_t>(std::strlen(text)) : 0;
      // The cut applies to the text and to the width slot alike: 300 characters under 's' give 256
      // for both, while 'l' keeps all 300.
      if (c == 's' && length > 256) length = 256;
      // A null text is an empty fact.
      TextObject t = c == 'l' ? host_text_new(text != nullptr ? text : "", -1)
                              : host_text_new(text != nullptr ? text : "", length);
      s[n++] = attr_string(ATTR_VALUE, t);
      s[n++] = attr_int(ATTR_WIDTH, static_cast<int32_t>(length));
      break;
    }
    default: {
      char text[2] = {c, '\0'};
      host_internal_error("yomaddfact: unknown format %s", static_cast<const char*>(text));
      return 1;
    }
  }
  return send_checked(factoid, MSG_ADD_FACT, n, s);
}

namespace {

// A null array or a null entry becomes an empty text, so each of the n entries is set. The caller
// provides room for n objects.
void fill_name_objects(TextObject* name_objects, const char* const* names, int32_t n) {
  for (int32_t i = 0; i < n; ++i)
    name_objects[i] = host_text_new(names != nullptr && names[i] != nullptr ? names[i] : "", -1);
}

}  // namespace

// Values hold n(n+1)/2 doubles: for n = 3 that is 6, with element (2, 1) at index 2*3/2 + 1 = 4.
// The label is sent twice, as label and as title.
int32_t output_matrix_table(OutputObject* manager, TextObject template_path, TextObject* name_objects,
                            const double* values, int32_t n, const char* const* names, int32_t width,
                            int32_t /*decimals*/, TextObject text, TextObject label, TextObject name) {
  // The names must be filled before the send, because the slots carry a pointer to this array.
  // Rows and columns share it, as the matrix is symmetric.
  fill_name_objects(name_objects, names, n);
  static const char kStorage[] = "sc";
  // The array size and the count given to send_checked must change together when a slot is added
  // or removed.
  AttrSlot s[17] = {
      attr_string(ATTR_TEMPLATE, template_path),
      attr_string(ATTR_NAME, name),
      attr_string(ATTR_LABEL, label),
      attr_doubles(ATTR_MATRIX_VALUES, values),
      attr_int(ATTR_MATRIX_ROWS, n),
      attr_int(ATTR_MATRIX_COLUMNS, n),
      attr_text(ATTR_STORAGE_CODE, kStorage, 2),
      attr_int(ATTR_FIELD_WIDTH, width),
      attr_pointer(ATTR_ROW_NAMES, name_objects),
      attr_pointer(ATTR_COLUMN_NAMES, name_objects),
      attr_int(ATTR_MATRIX_MODE, 2),
      attr_string(ATTR_TITLE, label),
      attr_int(ATTR_MATRIX_SWITCH_A, 1),
      attr_int(ATTR_MATRIX_SWITCH_B, 1),
      attr_char(ATTR_MATRIX_CHAR_A, 0),
      attr_char(ATTR_MATRIX_CHAR_B, 0),
      attr_string(ATTR_MATRIX_TEXT, text),
  };
  return send_checked(manager, MSG_CREATE_MATRIX_OBJECT, 17, s);
}

// The vector goes out as a matrix of one row and n columns, so the names label the columns and no
// row names are sent.
int32_t output_vector_table(OutputObject* manager, TextObject template_path, TextObject* name_objects,
                            const double* values, int32_t n, const char* const* names, int32_t width,
                            int32_t /*decimals*/, TextObject label, TextObject name) {
  fill_name_objects(name_objects, names, n);
  AttrSlot s[12] = {
      attr_string(ATTR_TEMPLATE, template_path),
      attr_string(ATTR_NAME, name),
      attr_string(ATTR_LABEL, label),
      attr_doubles(ATTR_MATRIX_VALUES, values),
      attr_int(ATTR_MATRIX_ROWS, 1),
      attr_int(ATTR_MATRIX_COLUMNS, n),
      attr_int(ATTR_FIELD_WIDTH, width),
      attr_pointer(ATTR_COLUMN_NAMES, name_objects),
      attr_int(ATTR_MATRIX_SWITCH_A, 0),
      attr_string(ATTR_TITLE, label),
      attr_int(ATTR_MATRIX_SWITCH_A, 1),
      attr_int(ATTR_MATRIX_SWITCH_B, 1),
  };
  return send_checked(manager, MSG_CREATE_MATRIX_OBJECT, 12, s);
}

// Each round asks one object. If it lacks the property and walk is set, the object is asked for
// its parent and the loop goes on from there. A null object, or a chain that ends without an
// answer, gives the zeroed slot.
AttrSlot get_object_property(OutputObject* object, TextObject property_name, int32_t walk) {
  static const char kParent[] = "^P_S_T^";
  OutputObject* current = object;
  // A chain of parents is short; the bound only guards against a cycle.
  for (int hops = 0; current != nullptr && hops < 64; ++hops) {
    // The first slot is the key and the second receives the answer. Both are rebuilt in each round
    // because a handler may have written to them.
    AttrSlot s[2] = {attr_string(ATTR_POSITIONAL, property_name), attr_block(ATTR_POSITIONAL, nullptr, 0)};
    int32_t st = send_object_message(current, nullptr, MSG_GET_PROPERTY, 2, s);
    if (st >= 0) {
      // An answer can arrive as a block of slots, of which the first is copied out, or directly in
      // the second slot. A block left empty, as it was set up, counts as no answer.
      if (s[1].type == ATTR_TYPE_BLOCK) {
        if (s[1].data != nullptr && s[1].count > 0) return *static_cast<const AttrSlot*>(s[1].data);
        return AttrSlot{};
      }
      return s[1];
    }
    // Only a status that says the property is missing leads on to the parent; any other failure
    // ends the search at once.
    if ((static_cast<uint32_t>(st) & OBJ_STATUS_PROPERTY_MASK) != static_cast<uint32_t>(OBJ_STATUS_NO_PROPERTY) ||
        walk == 0)
      return AttrSlot{};
    AttrSlot p[2] = {attr_text(ATTR_POSITIONAL, kParent, 7), attr_block(ATTR_POSITIONAL, nullptr, 0)};
    if (send_object_message(current, nullptr, MSG_GET_PROPERTY, 2, p) < 0) return AttrSlot{};
    // A null parent handle ends the loop, and the zeroed slot is returned.
    current = p[1].value.handle;
  }
  return AttrSlot{};
}

// The kind must not be null, since its length is measured. The host hands the new object back
// through the result slot of the same message.
OutputObject* create_output_object(OutputObject* parent, const OutputObjectSpec& spec, int32_t* status) {
  static const char kYom[] = "yom";
  // At most 11 slots are filled: three fixed ones and eight optional ones. New options must stay
  // within the array.
  AttrSlot slots[13];
  int32_t n = 0;
  slots[n++] = attr_text(ATTR_DESTINATION, kYom, 3);
  slots[n++] = attr_text(ATTR_OBJECT_KIND, spec.kind, std::strlen(spec.kind));
  // The index is kept because the new handle is read from this slot after the send.
  const int32_t result = n;
  slots[n++] = attr_handle(ATTR_RESULT, nullptr);
  if (spec.at_end) slots[n++] = attr_int(ATTR_POSITION, -1);
  if (spec.label != nullptr) slots[n++] = attr_string(ATTR_LABEL, spec.label);
  if (spec.name != nullptr) slots[n++] = attr_string(ATTR_NAME, spec.name);
  if (spec.title != nullptr) slots[n++] = attr_string(ATTR_TITLE, spec.title);
  if (spec.template_path != nullptr) slots[n++] = attr_string(ATTR_TEMPLATE, spec.template_path);
  if (spec.streaming) slots[n++] = attr_int(ATTR_CREATE_OPTION_A, 1);
  if (spec.option_c) slots[n++] = attr_int(ATTR_CREATE_OPTION_C, 1);
  // A count of 3000000000 exceeds INT32_MAX (2147483647) and goes out as a double. A negative
  // count is left out, like 0.
  if (spec.row_count > 0)
    slots[n++] = spec.row_count <= INT32_MAX ? attr_int(ATTR_ROW_COUNT, static_cast<int32_t>(spec.row_count))
                                             : attr_double(ATTR_ROW_COUNT, static_cast<double>(spec.row_count));
  const int32_t st = send_object_message(parent, nullptr, MSG_CREATE_OBJECT, n, slots);
  // The status is stored before the failure test, so the caller receives it in both cases.
  if (status != nullptr) *status = st;
  if (st < 0) {
    handle_failed_status(st);
    return nullptr;
  }
  return slots[result].value.handle;
}

// Creates the table, adds the columns in order, then ends the column list. The names and addresses
// arrays and any letters given must cover column_count entries; a null labels array is allowed.
OutputObject* create_table_from_spec(const TableSpec* spec, OutputObject* manager) {
  if (spec == nullptr) return nullptr;
  int32_t ignored = 0;
  // The reference points to the caller's status or to a local one, so the code below can write it
  // without testing for null.
  int32_t& status = spec->status != nullptr ? *spec->status : ignored;
  status = 0;
  OutputObject* table = create_output_object(manager,
                                             {.label = spec->label,
                                              .name = host_text_new(spec->name != nullptr ? spec->name : "", -1),
                                              .streaming = spec->streaming,
                                              .row_count = spec->row_count},
                                             &status);
  // The failure has already been reported and its status stored by create_output_object.
  if (table == nullptr) return nullptr;
  for (int32_t i = 0; i < spec->column_count; ++i) {
    char c = spec->letters != nullptr ? spec->letters[i] : '\0';
    const Letter* l = find_letter(kSpecLetters, c);
    // No message has failed here, so status stays 0 and the null result alone tells the caller.
    if (l == nullptr) {
      char text[2] = {c, '\0'};
      host_internal_error("create_table_from_spec: unknown format %s", static_cast<const char*>(text));
      return nullptr;
    }
    // Unlike add_table_column, this sends the same seven slots for each letter, so number columns
    // carry a character width too.
    AttrSlot col[7] = {
        attr_int(ATTR_WIDTH, l->width),
        attr_int(ATTR_DECIMALS, l->decimals),
        attr_string(ATTR_NAME, host_text_new(spec->column_names[i] != nullptr ? spec->column_names[i] : "", -1)),
        attr_string(ATTR_LABEL, spec->column_labels != nullptr ? spec->column_labels[i] : nullptr),
        attr_address(ATTR_VALUE_ADDRESS, spec->addresses[i]),
        attr_int(ATTR_CHAR_WIDTH, c == 'l' ? -256 : -32),
        attr_int(ATTR_COLUMN_TYPE, l->type),
    };
    int32_t st = send_object_message(table, nullptr, MSG_ADD_COLUMN, 7, col);
    // The format of a 'p' column takes a second message, sent once the column exists. Column
    // numbers start at 1, so index 0 is column 1.
    if (st >= 0 && c == 'p') {
      AttrSlot fmt[2] = {attr_int(ATTR_COLUMN_NUMBER, i + 1), attr_string(ATTR_FORMAT, host_text_new("PVALUE", -1))};
      st = send_object_message(table, nullptr, MSG_SET_COLUMN_FORMAT, 2, fmt);
    }
    if (st < 0) {
      // Failures from here on are reported and stored in status but do not pass through
      // handle_failed_status, so return code 120 is not set here.
      host_msg_report_status(0, st);
      status = st;
      return nullptr;
    }
  }
  // Sent after the last column has been accepted, and also when the table has no columns.
  const int32_t st = send_object_message(table, nullptr, MSG_END_COLUMNS, 0, nullptr);
  if (st < 0) {
    host_msg_report_status(0, st);
    status = st;
    return nullptr;
  }
  return table;
}

}  // namespace kovdorv
