// Output-object messaging: the dispatcher and the shared writers.
//
// Every table, fact list, matrix, title, note and graph goes to the host as
// numbered messages with attribute slots (module/abi/output_records.h).
// send_object_message finds the handler by walking the object's class chain;
// the writers below build the slot arrays that several parts of the module
// share. A writer that gets a failed status reports it through
// handle_failed_status and returns 1; 0 means success.
#pragma once

#include <cstdint>

#include "module/abi/host_records.h"
#include "module/abi/output_records.h"

namespace kovdorv {

// Delivers one message. cls null means the object's own class. Returns the
// handler's status, or OBJ_STATUS_NO_HANDLER when no class in the chain
// handles `id` (also for a null object).
int32_t send_object_message(OutputObject* object, ObjectClass* cls, ObjectMessageId id, int32_t count, AttrSlot* slots);

// The standard get-property method: one slot with the key and type; the
// value comes back in it. OBJ_STATUS_NO_HANDLER when the class has none.
int32_t get_object_standard_property(OutputObject* object, AttrSlot* slot);
// Whether graphs may be made (ATTR_GRAPHICS_ON of the output manager); false
// when the query fails.
bool output_graphics_enabled(OutputObject* manager);
// Whether the rows of graph data objects are read beyond the graphs drawn
// from them (a report lists them): the manager's property
// "graphdatalisted"; true when the host does not say.
bool output_graph_data_listed(OutputObject* manager);
// The standard close method on a group handle; a null group is not closed (0).
int32_t close_output_group(OutputObject* group);

// One column through MSG_ADD_COLUMN. letter: d i g n s L (numbers), c t l
// (characters), p (p-values); only the first character counts.
int32_t add_table_column(OutputObject* table, TextObject label, const char* name, const char* letter, void* address);

// One fact through MSG_ADD_FACT. letter: d i (int32 at value), n p (double),
// l s (NUL-terminated text; s cuts it to 256 characters).
int32_t yomaddfact(OutputObject* factoid, TextObject label, const void* value, const char* letter);

// An n x n packed symmetric matrix (lower triangle by rows) through one
// MSG_CREATE_MATRIX_OBJECT. name_objects (n entries) is filled with text
// objects of names[i]. decimals is accepted and not sent.
int32_t output_matrix_table(OutputObject* manager, TextObject template_path, TextObject* name_objects,
                            const double* values, int32_t n, const char* const* names, int32_t width, int32_t decimals,
                            TextObject text, TextObject label, TextObject name);

// A vector of n values through one MSG_CREATE_MATRIX_OBJECT.
int32_t output_vector_table(OutputObject* manager, TextObject template_path, TextObject* name_objects,
                            const double* values, int32_t n, const char* const* names, int32_t width, int32_t decimals,
                            TextObject label, TextObject name);

// Reports a failed status; sets return code 120 unless the status is the
// tolerated one (output suppressed), for which it returns 0x1F800.
int32_t handle_failed_status(int32_t status);

// Asks an object for a named property; with walk set, a property the object
// lacks is asked of its parents. The result slot is all zero on failure.
AttrSlot get_object_property(OutputObject* object, TextObject property_name, int32_t walk);

// What an output object is made from: its kind and the attributes its kind
// takes, each sent only when given (a null text, a row count of 0, a false
// option is not sent).
struct OutputObjectSpec {
  const char* kind = "data";           // "data" (a table), "factoid" (a fact list), "manager"
  TextObject label = nullptr;          // ATTR_LABEL
  TextObject name = nullptr;           // ATTR_NAME
  TextObject title = nullptr;          // ATTR_TITLE
  TextObject template_path = nullptr;  // ATTR_TEMPLATE
  bool streaming = false;              // ATTR_CREATE_OPTION_A: the table streams its rows
  bool option_c = false;               // ATTR_CREATE_OPTION_C
  int64_t row_count = 0;               // ATTR_ROW_COUNT: the rows to expect (a double above 2^31 - 1)
  bool at_end = true;                  // ATTR_POSITION -1: at the end of the parent's output
};

// Makes an output object by one MSG_CREATE_OBJECT to `parent` (the output
// manager; the root object makes only the manager). A failed creation is
// reported and sets return code 120 unless the output was suppressed
// (handle_failed_status); it gives null, as does a host that made no object.
// `status`, when given, receives the host's status.
OutputObject* create_output_object(OutputObject* parent, const OutputObjectSpec& spec, int32_t* status = nullptr);

// A table defined column by column from a description (letters as for
// add_table_column, with their own widths); null on failure.
struct TableSpec {
  TextObject label;
  const char* name;
  const TextObject* column_labels;
  const char* const* column_names;
  const char* letters;  // one character per column
  void* const* addresses;
  int32_t column_count;
  bool streaming = false;  // the table streams its rows (ATTR_CREATE_OPTION_A)
  int64_t row_count = 0;   // the rows to expect (ATTR_ROW_COUNT), 0: not said
  // When given: the host's status of the message that failed (0 when none
  // did), so that a caller tells a table left out of the output
  // (OBJ_STATUS_SUPPRESSED) or refused for want of memory from other failures.
  int32_t* status = nullptr;
};
OutputObject* create_table_from_spec(const TableSpec* spec, OutputObject* manager);

}  // namespace kovdorv
