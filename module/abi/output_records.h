// Records and constants of the output-object message interface.
//
// Every table, fact list, matrix, title, note and graph that the procedure
// produces is built by sending numbered messages, each with an array of
// 32-byte attribute slots, to host output objects. Both the module (which
// builds the slots and walks the class chain to find a handler) and the host
// (which implements the handlers) compile against this header, so the slot
// and class layouts below are fixed and checked.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kovdorv {

struct ObjectClass;
struct AttrSlot;

// A host output object: its first word points to its class.
struct OutputObject {
  ObjectClass* cls;
};

// Handler of one message: (object the message was sent to, handler data,
// extra word of the ops record, slot count, slots) -> status.
using ObjectHandler = int32_t (*)(OutputObject* object, void* data, int32_t extra, int32_t count, AttrSlot* slots);

struct MethodOps {
  ObjectHandler handler;  // 0x00
  void* reserved;         // 0x08
  int32_t extra;          // 0x10
  int32_t pad;
};
static_assert(offsetof(MethodOps, handler) == 0x00);
static_assert(offsetof(MethodOps, extra) == 0x10);

struct MethodEntry {
  MethodEntry* next;     // 0x00
  void* data;            // 0x08
  const MethodOps* ops;  // 0x10
  int32_t id;            // 0x18
  int32_t pad;
};
static_assert(offsetof(MethodEntry, next) == 0x00);
static_assert(offsetof(MethodEntry, data) == 0x08);
static_assert(offsetof(MethodEntry, ops) == 0x10);
static_assert(offsetof(MethodEntry, id) == 0x18);

struct ObjectClass {
  const char* name;            // 0x00 (diagnostics only)
  ObjectClass* parent;         // 0x08
  MethodEntry** buckets;       // 0x10: one chain head per bucket
  void* reserved18[3];         // 0x18
  const MethodOps* get_ops;    // 0x30: standard get-property method
  void* get_data;              // 0x38
  void* reserved40[2];         // 0x40
  const MethodOps* close_ops;  // 0x50: standard close method
  void* close_data;            // 0x58
  void* reserved60[4];         // 0x60
  uint32_t hash_mask;          // 0x80: bucket of an id is id & mask
  uint32_t pad84;
};
static_assert(offsetof(ObjectClass, parent) == 0x08);
static_assert(offsetof(ObjectClass, buckets) == 0x10);
static_assert(offsetof(ObjectClass, get_ops) == 0x30);
static_assert(offsetof(ObjectClass, get_data) == 0x38);
static_assert(offsetof(ObjectClass, close_ops) == 0x50);
static_assert(offsetof(ObjectClass, close_data) == 0x58);
static_assert(offsetof(ObjectClass, hash_mask) == 0x80);

// Standard methods, called directly through the class rather than by id.
inline constexpr int32_t OBJ_METHOD_GET = 2;    // extra code passed to the get handler
inline constexpr int32_t OBJ_METHOD_CLOSE = 4;  // extra code passed to the close handler

// ---- Statuses -------------------------------------------------------------
// bit 31 failure, bits 11..21 facility, bits 0..10 code.
inline constexpr int32_t OBJ_STATUS_OK = 0;
inline constexpr int32_t OBJ_STATUS_NO_HANDLER = static_cast<int32_t>(0x80008001u);
inline constexpr int32_t OBJ_STATUS_NO_PROPERTY = static_cast<int32_t>(0x80008026u);
inline constexpr uint32_t OBJ_STATUS_PROPERTY_MASK = 0x803FFFFFu;
inline constexpr uint32_t OBJ_STATUS_FACILITY_MASK = 0x3FF800u;
inline constexpr uint32_t OBJ_STATUS_CODE_MASK = 0x7FFu;
// The one failure that output writers tolerate: facility 0x1F800, code 0x35
// ("output suppressed": the object was excluded from the output).
inline constexpr uint32_t OBJ_FACILITY_OUTPUT = 0x1F800u;
inline constexpr uint32_t OBJ_CODE_SUPPRESSED = 0x35u;
inline constexpr int32_t OBJ_STATUS_SUPPRESSED =
    static_cast<int32_t>(0x80000000u | OBJ_FACILITY_OUTPUT | OBJ_CODE_SUPPRESSED);
// Other failures our host reports (facility 0x10 << 11).
inline constexpr int32_t OBJ_STATUS_BAD_ARGUMENT = static_cast<int32_t>(0x80008002u);
inline constexpr int32_t OBJ_STATUS_BAD_STATE = static_cast<int32_t>(0x80008003u);
inline constexpr int32_t OBJ_STATUS_NO_MEMORY = static_cast<int32_t>(0x80008004u);

constexpr uint32_t status_facility(int32_t status) { return static_cast<uint32_t>(status) & OBJ_STATUS_FACILITY_MASK; }
constexpr uint32_t status_code(int32_t status) { return static_cast<uint32_t>(status) & OBJ_STATUS_CODE_MASK; }

// ---- Attribute types --------------------------------------------------------
enum AttrType : uint8_t {
  ATTR_TYPE_NONE = 0,
  ATTR_TYPE_CHAR = 1,
  ATTR_TYPE_INT32 = 3,
  ATTR_TYPE_INT32B = 4,
  ATTR_TYPE_DOUBLE = 5,
  ATTR_TYPE_CHARS = 6,
  ATTR_TYPE_VARIABLE = 7,
  ATTR_TYPE_DOUBLE_ARRAY = 11,
  ATTR_TYPE_HANDLE = 12,
  ATTR_TYPE_BOOL = 13,
  ATTR_TYPE_ADDRESS = 17,
  ATTR_TYPE_TEXT = 20,
  ATTR_TYPE_HANDLES = 27,
  ATTR_TYPE_BLOCK = 28,
  ATTR_TYPE_STRING = 66,
  ATTR_TYPE_POINTER = 67,
};

// ---- Attribute keys ---------------------------------------------------------
using AttrKey = uint16_t;
inline constexpr AttrKey ATTR_POSITIONAL = 0;
inline constexpr AttrKey ATTR_COLUMN_TYPE = 103;
inline constexpr AttrKey ATTR_STORAGE_CODE = 105;
inline constexpr AttrKey ATTR_NAME = 138;
inline constexpr AttrKey ATTR_DESTINATION = 143;
inline constexpr AttrKey ATTR_RESULT = 144;
inline constexpr AttrKey ATTR_OBJECT_KIND = 146;
inline constexpr AttrKey ATTR_POSITION = 148;
inline constexpr AttrKey ATTR_DYNAMIC_BLOCK = 174;
inline constexpr AttrKey ATTR_TITLE = 267;
inline constexpr AttrKey ATTR_DECIMALS = 270;
inline constexpr AttrKey ATTR_WIDTH = 272;
inline constexpr AttrKey ATTR_NOTE_KIND = 273;
inline constexpr AttrKey ATTR_FIELD_WIDTH = 278;
inline constexpr AttrKey ATTR_MATRIX_SWITCH_A = 280;
inline constexpr AttrKey ATTR_VALUE_ADDRESS = 285;
inline constexpr AttrKey ATTR_VALUE = 287;
inline constexpr AttrKey ATTR_CHAR_WIDTH = 289;
inline constexpr AttrKey ATTR_LABEL = 296;
inline constexpr AttrKey ATTR_CLOSE_OPTION = 300;
inline constexpr AttrKey ATTR_SUBLABEL = 310;
inline constexpr AttrKey ATTR_DYNAMIC_NAME = 311;
inline constexpr AttrKey ATTR_CREATE_OPTION_A = 332;  // the table streams its rows (iteration tables)
inline constexpr AttrKey ATTR_ROW_COUNT = 333;
inline constexpr AttrKey ATTR_CREATE_OPTION_C = 336;
inline constexpr AttrKey ATTR_VALUE_TYPE = 337;
inline constexpr AttrKey ATTR_TEMPLATE = 339;
inline constexpr AttrKey ATTR_FORMAT = 340;
inline constexpr AttrKey ATTR_COLUMN_NUMBER = 347;
inline constexpr AttrKey ATTR_MATRIX_SWITCH_B = 366;
inline constexpr AttrKey ATTR_MATRIX_MODE = 371;
inline constexpr AttrKey ATTR_FOOTNOTE = 377;
inline constexpr AttrKey ATTR_NOTE = 378;
inline constexpr AttrKey ATTR_MATRIX_VALUES = 389;
inline constexpr AttrKey ATTR_MATRIX_ROWS = 390;
inline constexpr AttrKey ATTR_MATRIX_COLUMNS = 391;
inline constexpr AttrKey ATTR_MATRIX_TEXT = 394;
inline constexpr AttrKey ATTR_MATRIX_CHAR_A = 396;
inline constexpr AttrKey ATTR_MATRIX_CHAR_B = 397;
inline constexpr AttrKey ATTR_COLUMN_NAMES = 399;
inline constexpr AttrKey ATTR_ROW_NAMES = 409;
inline constexpr AttrKey ATTR_GROUP_FLAG = 435;
inline constexpr AttrKey ATTR_TITLE_LINE = 440;
inline constexpr AttrKey ATTR_TITLE_LEVEL = 442;
inline constexpr AttrKey ATTR_DATA_OBJECT = 504;
inline constexpr AttrKey ATTR_TEXT = 577;
// Address of an 8-byte cell into which the host stores the handle of a
// rendered graph-data object (the five-slot output form).
inline constexpr AttrKey ATTR_OUTPUT_CONTEXT = 784;
inline constexpr AttrKey ATTR_GRAPHICS_ON = 1334;
inline constexpr AttrKey ATTR_SOURCE_VARIABLE = 2224;
inline constexpr AttrKey ATTR_TITLE_FLAG = 2558;
inline constexpr AttrKey ATTR_OUTPUT_FLAG = 2640;
inline constexpr AttrKey ATTR_GRAPH_DATA = 2829;

// ---- Message ids --------------------------------------------------------------
using ObjectMessageId = int32_t;
inline constexpr ObjectMessageId MSG_CREATE_OBJECT = 147;
inline constexpr ObjectMessageId MSG_ADD_FACT = 164;
inline constexpr ObjectMessageId MSG_GET_PROPERTY = 175;
inline constexpr ObjectMessageId MSG_END_COLUMNS = 298;
inline constexpr ObjectMessageId MSG_CLOSE_OBJECT = 299;
inline constexpr ObjectMessageId MSG_OPEN_GROUP = 300;
inline constexpr ObjectMessageId MSG_SET_DYNAMIC = 316;
inline constexpr ObjectMessageId MSG_ADD_ROW = 329;
inline constexpr ObjectMessageId MSG_ADD_COLUMN = 338;
inline constexpr ObjectMessageId MSG_SET_COLUMN_FORMAT = 346;
inline constexpr ObjectMessageId MSG_PUT_NOTE = 358;
inline constexpr ObjectMessageId MSG_CREATE_MATRIX_OBJECT = 388;
inline constexpr ObjectMessageId MSG_OUTPUT_OBJECT = 422;
inline constexpr ObjectMessageId MSG_RELEASE_OUTPUT = 428;
// Titles set so far apply to the output that follows (a new section starts).
inline constexpr ObjectMessageId MSG_COMMIT_TITLES = 435;
inline constexpr ObjectMessageId MSG_CLEAR_TITLES = MSG_COMMIT_TITLES;
inline constexpr ObjectMessageId MSG_SET_TITLE = 439;
inline constexpr ObjectMessageId MSG_BEGIN_TEXT_BLOCK = 446;
inline constexpr ObjectMessageId MSG_END_TEXT_BLOCK = 447;
inline constexpr ObjectMessageId MSG_OUTPUT_GRAPH = 2826;

// ---- The 32-byte attribute slot ------------------------------------------------
struct AttrSlot {
  AttrKey key;     // 0
  uint8_t type;    // 2 (an AttrType)
  uint8_t pad[5];  // 3
  union Value {
    char ch;               // ATTR_TYPE_CHAR
    int32_t i32;           // INT32, INT32B
    double d;              // DOUBLE
    const void* ptr;       // STRING, POINTER, VARIABLE, DOUBLE_ARRAY, ADDRESS
    OutputObject* handle;  // HANDLE (in and out)
    struct {
      int32_t low;    // zero
      int32_t truth;  // BOOL: the truth word at offset 12
    } b;
    uint64_t raw;
  } value;           // 8
  uint64_t count;    // 16: length or count (TEXT, HANDLES, BLOCK)
  const void* data;  // 24: pointer (TEXT, HANDLES, BLOCK)
};
static_assert(sizeof(AttrSlot) == 32);
static_assert(offsetof(AttrSlot, key) == 0);
static_assert(offsetof(AttrSlot, type) == 2);
static_assert(offsetof(AttrSlot, value) == 8);
static_assert(offsetof(AttrSlot, value.b.truth) == 12);
static_assert(offsetof(AttrSlot, count) == 16);
static_assert(offsetof(AttrSlot, data) == 24);

// Slot builders. Every builder returns a slot whose unused bytes are zero.
inline AttrSlot attr_empty() { return AttrSlot{}; }
inline AttrSlot attr_int(AttrKey k, int32_t v, uint8_t type = ATTR_TYPE_INT32) {
  AttrSlot s{};
  s.key = k;
  s.type = type;
  s.value.i32 = v;
  return s;
}
inline AttrSlot attr_double(AttrKey k, double v) {
  AttrSlot s{};
  s.key = k;
  s.type = ATTR_TYPE_DOUBLE;
  s.value.d = v;
  return s;
}
inline AttrSlot attr_bool(AttrKey k, bool v) {
  AttrSlot s{};
  s.key = k;
  s.type = ATTR_TYPE_BOOL;
  s.value.b.truth = v ? 1 : 0;
  return s;
}
inline AttrSlot attr_char(AttrKey k, char c) {
  AttrSlot s{};
  s.key = k;
  s.type = ATTR_TYPE_CHAR;
  s.value.ch = c;
  return s;
}
// Counted 8-bit text (not NUL-terminated); the characters must outlive the call.
inline AttrSlot attr_text(AttrKey k, const char* chars, uint64_t length) {
  AttrSlot s{};
  s.key = k;
  s.type = ATTR_TYPE_TEXT;
  s.count = length;
  s.data = chars;
  return s;
}
// A host string object (text object handle).
inline AttrSlot attr_string(AttrKey k, const void* text_object) {
  AttrSlot s{};
  s.key = k;
  s.type = ATTR_TYPE_STRING;
  s.value.ptr = text_object;
  return s;
}
inline AttrSlot attr_pointer(AttrKey k, const void* p, uint8_t type = ATTR_TYPE_POINTER) {
  AttrSlot s{};
  s.key = k;
  s.type = type;
  s.value.ptr = p;
  return s;
}
inline AttrSlot attr_address(AttrKey k, const void* p) { return attr_pointer(k, p, ATTR_TYPE_ADDRESS); }
inline AttrSlot attr_doubles(AttrKey k, const double* p) { return attr_pointer(k, p, ATTR_TYPE_DOUBLE_ARRAY); }
inline AttrSlot attr_handle(AttrKey k, OutputObject* h) {
  AttrSlot s{};
  s.key = k;
  s.type = ATTR_TYPE_HANDLE;
  s.value.handle = h;
  return s;
}
inline AttrSlot attr_handles(AttrKey k, OutputObject* const* handles, uint64_t n) {
  AttrSlot s{};
  s.key = k;
  s.type = ATTR_TYPE_HANDLES;
  s.count = n;
  s.data = handles;
  return s;
}
inline AttrSlot attr_block(AttrKey k, const AttrSlot* slots, uint64_t n) {
  AttrSlot s{};
  s.key = k;
  s.type = ATTR_TYPE_BLOCK;
  s.count = n;
  s.data = slots;
  return s;
}

}  // namespace kovdorv
