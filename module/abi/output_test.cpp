/*
 * Checks how messages reach host output objects and which slots the writer functions send. The
 * dispatch tests build small class records by hand and send ids through send_object_message, which
 * has to search bucket chains and parent links. The writer tests replace host services with
 * lambdas, send to an object whose handler copies the slots, and compare those slots as one line
 * of text. The captured messages and the status that handler answers are static. Building a new
 * Capture resets both, so a failing status set in one test does not reach the next.
 */
#include "module/abi/output.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "module/abi/host_test_double.h"

namespace kovdorv {
namespace {

using testing::FakeHost;

// ---- a small class hierarchy for the dispatcher -----------------------------

struct Call {
  std::string handler;
  OutputObject* object;
  int32_t count;
};
// Global because an ObjectHandler is a plain function pointer and has no place to carry the list.
// A test clears it before a send whose calls it counts or indexes from 0.
std::vector<Call> g_calls;

// The entry's data is the tag given to FakeClass::add, so the recorded name tells which entry was
// chosen. The result 7 is neither OBJ_STATUS_OK nor OBJ_STATUS_NO_HANDLER, so seeing 7 proves that
// the handler's own status came back.
int32_t record(OutputObject* o, void* data, int32_t, int32_t count, AttrSlot*) {
  g_calls.push_back({static_cast<const char*>(data), o, count});
  return 7;
}

// The object points into itself: cls.buckets is the vector's storage and each entry holds the
// address of ops. It must therefore not be copied, buckets must not be resized after construction,
// and a parent must outlive its children.
struct FakeClass {
  MethodOps ops{&record, nullptr, 0, 0};
  // A deque keeps the addresses of its elements when it grows at the end. The chains link entries
  // by address, so a growing vector would leave them dangling.
  std::deque<MethodEntry> entries;
  std::vector<MethodEntry*> buckets;
  ObjectClass cls{};
  // The mask must be one less than a power of two for id & mask to reach every bucket: mask 7
  // gives buckets 0 to 7.
  explicit FakeClass(uint32_t mask, ObjectClass* parent = nullptr) : buckets(mask + 1, nullptr) {
    cls.parent = parent;
    cls.buckets = buckets.data();
    cls.hash_mask = mask;
  }
  // Adds an entry at the head of its bucket's chain.
  void add(int32_t id, const char* tag) {
    entries.push_back(MethodEntry{nullptr, const_cast<char*>(tag), &ops, id, 0});
    MethodEntry* e = &entries.back();
    // For example MSG_END_COLUMNS is 298, and 298 & 7 = 2 in a class with mask 7; with mask 3 it
    // is also 2.
    uint32_t b = static_cast<uint32_t>(id) & cls.hash_mask;
    e->next = buckets[b];
    buckets[b] = e;
  }
};

TEST(OutputDispatch, WalksChainsAndParentsAndKeepsTheObject) {
  FakeClass parent(3);
  parent.add(MSG_ADD_ROW, "parent-row");
  parent.add(MSG_END_COLUMNS, "parent-end");
  FakeClass child(7, &parent.cls);
  child.add(MSG_END_COLUMNS, "child-end-old");  // further down the chain
  // Adding 8 keeps the low three bits, so 306 & 7 = 2, the same bucket as 298. After the next add
  // the chain reads 298 (new), 306, 298 (old), and finding 306 means stepping over a head with
  // another id.
  child.add(MSG_END_COLUMNS + 8, "child-same-bucket");
  child.add(MSG_END_COLUMNS, "child-end-new");  // chain head: wins
  OutputObject obj{&child.cls};

  struct Case {
    // MSG_PUT_NOTE is the telling miss: 358 & 7 = 6 is an empty child bucket, but 358 & 3 = 2 is
    // the parent bucket that holds MSG_END_COLUMNS. Without an id comparison the parent's handler
    // would be called.
    int32_t id;
    const char* want;  // null: no handler
  } cases[] = {
      {MSG_END_COLUMNS, "child-end-new"},  // nearer the head wins and hides the parent's
      {MSG_END_COLUMNS + 8, "child-same-bucket"},
      {MSG_ADD_ROW, "parent-row"},  // found in the parent
      {MSG_PUT_NOTE, nullptr},
  };
  for (const auto& c : cases) {
    g_calls.clear();
    AttrSlot slot = attr_int(ATTR_WIDTH, 1);
    int32_t st = send_object_message(&obj, nullptr, c.id, 1, &slot);
    if (c.want == nullptr) {
      EXPECT_EQ(st, OBJ_STATUS_NO_HANDLER) << c.id;
      EXPECT_TRUE(g_calls.empty());
      continue;
    }
    EXPECT_EQ(st, 7);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].handler, c.want);
    EXPECT_EQ(g_calls[0].object, &obj) << "the handler must get the object the message went to";
    EXPECT_EQ(g_calls[0].count, 1);
  }
  // An explicit class starts the search there.
  g_calls.clear();
  // The object's own class is still the child, whose entry for this id would win in a search from
  // there. Zero slots with a null slot array is accepted.
  EXPECT_EQ(send_object_message(&obj, &parent.cls, MSG_END_COLUMNS, 0, nullptr), 7);
  EXPECT_EQ(g_calls.at(0).handler, "parent-end");
  // A null object has no class to search, and the send must answer with a status instead of
  // reading through it.
  EXPECT_EQ(send_object_message(nullptr, nullptr, MSG_ADD_ROW, 0, nullptr), OBJ_STATUS_NO_HANDLER);
}

TEST(OutputDispatch, SlotValuesSitAtTheirOffsets) {
  AttrSlot b = attr_bool(ATTR_GRAPHICS_ON, true);
  AttrSlot i = attr_int(ATTR_WIDTH, -5);
  unsigned char raw[32];
  // Copying the slot to raw bytes checks the layout the host reads, independently of the union
  // members the builders write through.
  std::memcpy(raw, &b, 32);
  int32_t at12;
  std::memcpy(&at12, raw + 12, 4);
  EXPECT_EQ(at12, 1);
  // The truth word sits in the upper half of the 8-byte value, so the lower half must stay zero.
  EXPECT_EQ(raw[8] | raw[9] | raw[10] | raw[11], 0);
  std::memcpy(raw, &i, 32);
  int32_t at8;
  std::memcpy(&at8, raw + 8, 4);
  EXPECT_EQ(at8, -5);
  uint16_t key;
  std::memcpy(&key, raw, 2);
  EXPECT_EQ(key, ATTR_WIDTH);
  EXPECT_EQ(raw[2], ATTR_TYPE_INT32);
}

// ---- writers ------------------------------------------------------------------

// Captures the slots of every message sent to a one-class object.
struct Capture {
  struct Msg {
    int32_t id;
    std::vector<AttrSlot> slots;
  };
  // Static because the handler is a plain function without access to a Capture object. Two live
  // Captures would therefore share one message list.
  static inline std::vector<Msg> msgs;
  static inline int32_t status = 0;
  // The handler arguments do not include the message id, so each entry stores its id in the data
  // pointer and it is read back here. The slots are copied because the sender's array need not
  // outlive the call, but pointers inside them are copied as they are.
  static int32_t handler(OutputObject*, void* data, int32_t, int32_t count, AttrSlot* slots) {
    msgs.push_back(
        {static_cast<int32_t>(reinterpret_cast<intptr_t>(data)), std::vector<AttrSlot>(slots, slots + count)});
    return status;
  }
  MethodOps ops{&handler, nullptr, 0, 0};
  std::deque<MethodEntry> entries;
  std::vector<MethodEntry*> buckets = std::vector<MethodEntry*>(1, nullptr);
  ObjectClass cls{};
  OutputObject obj{&cls};
  Capture() {
    cls.buckets = buckets.data();
    // With mask 0 every id falls in bucket 0, so one chain holds all the entries. An id absent
    // from the constructor's list gets OBJ_STATUS_NO_HANDLER and is not captured, so a test of a
    // further message must add it there.
    cls.hash_mask = 0;
    for (int32_t id : {MSG_ADD_COLUMN, MSG_ADD_FACT, MSG_CREATE_MATRIX_OBJECT, MSG_CREATE_OBJECT, MSG_END_COLUMNS,
                       MSG_SET_COLUMN_FORMAT}) {
      entries.push_back(MethodEntry{buckets[0], reinterpret_cast<void*>(static_cast<intptr_t>(id)), &ops, id, 0});
      buckets[0] = &entries.back();
    }
    msgs.clear();
    status = 0;
  }
};

// Host texts: a handle points at a std::string that the test keeps.
struct Texts {
  // Handles are addresses of these strings, so the container must not move them when another text
  // is made.
  std::deque<std::string> store;
  TextObject make(const char* t, int64_t n) {
    // A negative length means the text is NUL-terminated, otherwise exactly n characters are
    // taken. A null pointer gives an empty string whatever the length.
    store.emplace_back(t == nullptr ? "" : (n < 0 ? std::string(t) : std::string(t, static_cast<size_t>(n))));
    return reinterpret_cast<TextObject>(&store.back());
  }
  static std::string of(const void* h) { return h == nullptr ? "<null>" : *static_cast<const std::string*>(h); }
};

struct OutputWriters : ::testing::Test {
  FakeHost host;
  Texts texts;
  Capture cap;
  std::vector<int32_t> reported, rc_codes;
  TextObject label;
  void SetUp() override {
    // Any text object a writer creates comes from this store, which is what lets describe read a
    // STRING slot as a std::string.
    host.on<KOV_SVC_host_text_new>([this](const char* t, int64_t n) { return texts.make(t, n); });
    host.on<KOV_SVC_host_msg_report_status>([this](int64_t, int32_t st) {
      reported.push_back(st);
      return 0;
    });
    host.on<KOV_SVC_host_rc_set>([this](int32_t code, int32_t) {
      rc_codes.push_back(code);
      return code;
    });
    label = texts.make("Label", -1);
  }
};

// key, type, and the value as text (ints, doubles, strings, or "addr").
std::string describe(const AttrSlot& s) {
  std::string v;
  switch (s.type) {
    case ATTR_TYPE_INT32:
    case ATTR_TYPE_INT32B: v = std::to_string(s.value.i32); break;
    case ATTR_TYPE_DOUBLE: v = std::to_string(s.value.d); break;
    case ATTR_TYPE_STRING: v = Texts::of(s.value.ptr); break;
    case ATTR_TYPE_ADDRESS: v = "addr"; break;
    case ATTR_TYPE_CHAR: v = std::to_string(static_cast<int>(s.value.ch)); break;
    case ATTR_TYPE_TEXT: v = std::string(static_cast<const char*>(s.data), s.count); break;
    case ATTR_TYPE_POINTER: v = "ptr"; break;
    case ATTR_TYPE_DOUBLE_ARRAY: v = "values"; break;
    default: v = "?";
  }
  return std::to_string(s.key) + ":" + std::to_string(s.type) + "=" + v;
}

// Slots are joined in sending order, so one string comparison also catches a missing, extra or
// reordered slot.
std::string describe(const std::vector<AttrSlot>& slots) {
  std::string out;
  for (const auto& s : slots) out += (out.empty() ? "" : " ") + describe(s);
  return out;
}

TEST_F(OutputWriters, AddTableColumnSendsTheSlotsOfEachLetter) {
  double cell = 0;
  struct Case {
    const char* letter;
    // Each item reads key:type=value: 272:3=6 is ATTR_WIDTH as an INT32 holding 6, and 285:17=addr
    // is ATTR_VALUE_ADDRESS as an ADDRESS.
    const char* want;
  } cases[] = {
      {"d", "272:3=3 270:3=0 138:66=Col 296:66=Label 285:17=addr 103:3=3"},
      {"i", "272:3=6 270:3=0 138:66=Col 296:66=Label 285:17=addr 103:3=3"},
      {"g", "272:3=12 270:3=89 138:66=Col 296:66=Label 285:17=addr 103:3=5"},
      {"n", "272:3=8 270:3=89 138:66=Col 296:66=Label 285:17=addr 103:3=5"},
      {"s", "272:3=5 270:3=2 138:66=Col 296:66=Label 285:17=addr 103:3=5"},
      {"L", "272:3=6 270:3=0 138:66=Col 296:66=Label 285:17=addr 103:3=4"},
      {"c", "138:66=Col 296:66=Label 285:17=addr 289:3=-32 103:3=6"},
      {"t", "138:66=Col 296:66=Label 285:17=addr 289:3=-32 103:3=6"},
      {"l", "138:66=Col 296:66=Label 285:17=addr 289:3=-256 103:3=6"},
      {"pxx", "340:66=PVALUE 138:66=Col 296:66=Label 285:17=addr 289:3=-32 103:3=5"},
  };
  for (const auto& c : cases) {
    Capture::msgs.clear();
    EXPECT_EQ(add_table_column(&cap.obj, label, "Col", c.letter, &cell), 0) << c.letter;
    ASSERT_EQ(Capture::msgs.size(), 1u) << c.letter;
    EXPECT_EQ(Capture::msgs[0].id, MSG_ADD_COLUMN);
    EXPECT_EQ(describe(Capture::msgs[0].slots), c.want) << c.letter;
    // The address slot moves with the letter. It follows format, name and label for p (index 3),
    // only name and label for c, t and l (index 2), and width, decimals, name and label for the
    // rest (index 4).
    EXPECT_EQ(
        Capture::msgs[0]
            .slots[c.letter[0] == 'p' ? 3 : (c.letter[0] == 'c' || c.letter[0] == 't' || c.letter[0] == 'l' ? 2 : 4)]
            .value.ptr,
        &cell);
  }
  Capture::msgs.clear();
  // An unknown letter must be refused before anything is sent, so the table gets no half-described
  // column.
  EXPECT_EQ(add_table_column(&cap.obj, label, "Col", "q", &cell), 1);
  EXPECT_TRUE(Capture::msgs.empty());
}

TEST_F(OutputWriters, YomaddfactLettersAndTextLengths) {
  int32_t iv = 42;
  double dv = 2.5;
  std::string long_text(300, 'x');
  struct Case {
    const char* letter;
    // The letter decides how this pointer is read: int32_t for d and i, double for n and p,
    // characters for l and s. A pointer to the wrong type would not be noticed by the compiler.
    // Null text with l counts as empty, with width 0.
    const void* value;
    const char* want;
  } cases[] = {
      {"d", &iv, "296:66=Label 287:4=42"},
      {"i", &iv, "296:66=Label 287:3=42"},
      {"n", &dv, "296:66=Label 287:5=2.500000 340:66=BEST8."},
      {"p", &dv, "296:66=Label 287:5=2.500000 340:66=PNAME6."},
      {"l", "abc", "296:66=Label 287:66=abc 272:3=3"},
      {"l", nullptr, "296:66=Label 287:66= 272:3=0"},
      {"s", "abc", "296:66=Label 287:66=abc 272:3=3"},
  };
  for (const auto& c : cases) {
    Capture::msgs.clear();
    EXPECT_EQ(yomaddfact(&cap.obj, label, c.value, c.letter), 0);
    ASSERT_EQ(Capture::msgs.size(), 1u);
    EXPECT_EQ(Capture::msgs[0].id, MSG_ADD_FACT);
    EXPECT_EQ(describe(Capture::msgs[0].slots), c.want) << c.letter;
  }
  // s cuts a 300-character text to 256; l sends all of it.
  for (auto [letter, n] : {std::pair{"s", 256}, std::pair{"l", 300}}) {
    Capture::msgs.clear();
    ASSERT_EQ(yomaddfact(&cap.obj, label, long_text.c_str(), letter), 0);
    const auto& s = Capture::msgs.at(0).slots;
    EXPECT_EQ(Texts::of(s[1].value.ptr).size(), static_cast<size_t>(n)) << letter;
    // The width slot must give the length after the cut, so for s both the text and this number
    // are 256.
    EXPECT_EQ(s[2].value.i32, n) << letter;
  }
  // An unknown letter: internal error, result 1, nothing sent.
  Capture::msgs.clear();
  host.internal_errors.clear();
  EXPECT_EQ(yomaddfact(&cap.obj, label, &iv, "x"), 1);
  EXPECT_TRUE(Capture::msgs.empty());
  ASSERT_EQ(host.internal_errors.size(), 1u);
  EXPECT_EQ(host.internal_errors[0], "yomaddfact: unknown format %s");
  // The names list is not cleared above, unlike internal_errors, so only its last element is
  // checked.
  EXPECT_EQ(host.internal_error_names.back(), "x");
}

TEST_F(OutputWriters, MatrixAndVectorObjectsSendTheirSlotsInOrder) {
  // Three values describe a 2 by 2 matrix, the size of a packed triangle: 2 * 3 / 2 = 3.
  const double values[] = {1, 0.5, 1};
  const char* names[] = {"a", "b"};
  TextObject objs[2] = {};
  TextObject tmpl = texts.make("qab.fenra.XPXMatrix", -1), text = texts.make("", -1), name = texts.make("XPXMat", -1);
  ASSERT_EQ(output_matrix_table(&cap.obj, tmpl, objs, values, 2, names, 12, 99, text, label, name), 0);
  ASSERT_EQ(Capture::msgs.size(), 1u);
  EXPECT_EQ(Capture::msgs[0].id, MSG_CREATE_MATRIX_OBJECT);
  EXPECT_EQ(describe(Capture::msgs[0].slots),
            "339:66=qab.fenra.XPXMatrix 138:66=XPXMat 296:66=Label 389:11=values 390:3=2 391:3=2 105:20=sc "
            "278:3=12 409:67=ptr 399:67=ptr 371:3=2 267:66=Label 280:3=1 366:3=1 396:1=0 397:1=0 394:66=");
  // The writer fills the caller's objs array with one text object per name. The row-name slot,
  // index 8, points at that same array, so the array has to live through the send.
  EXPECT_EQ(Texts::of(objs[0]), "a");
  EXPECT_EQ(Texts::of(objs[1]), "b");
  EXPECT_EQ(Capture::msgs[0].slots[8].value.ptr, objs);

  Capture::msgs.clear();
  // The vector form sends one row by two columns, with column names but no row names.
  ASSERT_EQ(output_vector_table(&cap.obj, tmpl, objs, values, 2, names, 12, 99, label, name), 0);
  EXPECT_EQ(describe(Capture::msgs.at(0).slots),
            "339:66=qab.fenra.XPXMatrix 138:66=XPXMat 296:66=Label 389:11=values 390:3=1 391:3=2 278:3=12 "
            "399:67=ptr 280:3=0 267:66=Label 280:3=1 366:3=1");
}

TEST_F(OutputWriters, FailedStatusesSetReturnCode120ExceptTheToleratedOne) {
  struct Case {
    int32_t status;
    int32_t want_result;
    bool want_rc;
  } cases[] = {
      {OBJ_STATUS_SUPPRESSED, 0x1F800, false},
      {static_cast<int32_t>(0x80000000u | (0x10u << 11) | 0x35u), 120, true},  // same code, other facility
      {static_cast<int32_t>(0x80000000u | 0x1F800u | 0x36u), 120, true},       // same facility, other code
      {OBJ_STATUS_NO_HANDLER, 120, true},
  };
  for (const auto& c : cases) {
    reported.clear();
    rc_codes.clear();
    EXPECT_EQ(handle_failed_status(c.status), c.want_result);
    EXPECT_EQ(reported, std::vector<int32_t>{c.status});
    // Only whether a code was set is compared here; its value, 120, is checked further down.
    EXPECT_EQ(rc_codes.empty(), !c.want_rc);
  }
  // A writer whose message fails reports, sets 120 and returns 1.
  reported.clear();
  rc_codes.clear();
  Capture::status = OBJ_STATUS_BAD_ARGUMENT;
  double cell = 0;
  EXPECT_EQ(add_table_column(&cap.obj, label, "X", "g", &cell), 1);
  EXPECT_EQ(reported, std::vector<int32_t>{OBJ_STATUS_BAD_ARGUMENT});
  EXPECT_EQ(rc_codes, std::vector<int32_t>{120});
  // The tolerated status still gives 1 (the object is given up) and leaves the code.
  rc_codes.clear();
  Capture::status = OBJ_STATUS_SUPPRESSED;
  EXPECT_EQ(yomaddfact(&cap.obj, label, &cell, "n"), 1);
  EXPECT_TRUE(rc_codes.empty());
}

// An output object is made from its description: only the attributes given
// are sent; a failed creation is reported and gives no object, with return
// code 120 unless the output was suppressed.
TEST_F(OutputWriters, OutputObjectFromItsDescription) {
  TextObject name = texts.make("Summary", -1), tmpl = texts.make("mekt.dorv.S", -1);
  OutputObject* made =
      create_output_object(&cap.obj, {.kind = "factoid", .name = name, .title = label, .template_path = tmpl});
  // Slot 144 is where the host returns the new handle. Capture leaves it null, so a success status
  // alone does not produce an object.
  EXPECT_EQ(made, nullptr);  // the capture answers success without an object
  ASSERT_EQ(Capture::msgs.size(), 1u);
  EXPECT_EQ(describe(Capture::msgs[0].slots),
            "143:20=yom 146:20=factoid 144:12=? 148:3=-1 138:66=Summary 267:66=Label 339:66=mekt.dorv.S");
  Capture::msgs.clear();
  // Turning at_end off drops the position slot 148, which is otherwise sent as -1. The next call
  // omits kind and gets "data".
  create_output_object(&cap.obj, {.kind = "manager", .at_end = false});
  create_output_object(&cap.obj, {.label = label, .name = name, .streaming = true, .option_c = true, .row_count = 3});
  ASSERT_EQ(Capture::msgs.size(), 2u);
  EXPECT_EQ(describe(Capture::msgs[0].slots), "143:20=yom 146:20=manager 144:12=?");
  EXPECT_EQ(describe(Capture::msgs[1].slots),
            "143:20=yom 146:20=data 144:12=? 148:3=-1 296:66=Label 138:66=Summary 332:3=1 336:3=1 333:3=3");
  struct Case {
    int32_t status;
    bool want_rc;
  } cases[] = {{OBJ_STATUS_BAD_ARGUMENT, true}, {OBJ_STATUS_SUPPRESSED, false}};
  for (const Case& c : cases) {
    reported.clear();
    rc_codes.clear();
    Capture::status = c.status;
    int32_t status = 0;
    EXPECT_EQ(create_output_object(&cap.obj, {.label = label, .name = name}, &status), nullptr);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(reported, std::vector<int32_t>{c.status});
    EXPECT_EQ(rc_codes, c.want_rc ? std::vector<int32_t>{120} : std::vector<int32_t>{});
  }
}

TEST_F(OutputWriters, TableFromSpecCreatesColumnsAndPValueFormats) {
  // The create handler must return a table handle: answer with the capture object itself.
  struct Creator {
    static int32_t handler(OutputObject* o, void* data, int32_t e, int32_t n, AttrSlot* s) {
      // Capturing comes first, so the recorded slots are those the writer sent, before the handle
      // is filled in.
      Capture::handler(o, data, e, n, s);
      // Index 2 is ATTR_RESULT, after the destination and the object kind. Returning the receiving
      // object makes the later table messages arrive at this same capture.
      if (reinterpret_cast<intptr_t>(data) == MSG_CREATE_OBJECT) s[2].value.handle = o;
      return 0;
    }
  };
  // All entries point at this one ops record, so a single assignment changes the handler for every
  // message id.
  cap.ops.handler = &Creator::handler;
  double a = 0, b = 0;
  void* addresses[] = {&a, &b};
  const char* names[] = {"Est", "P"};
  TextObject labels[] = {label, label};
  TableSpec spec{label, "T", labels, names, "gp", addresses, 2};
  EXPECT_EQ(create_table_from_spec(&spec, &cap.obj), &cap.obj);
  // One create, two columns, one format for the p column and one end of columns make five.
  ASSERT_EQ(Capture::msgs.size(), 5u);
  EXPECT_EQ(Capture::msgs[0].id, MSG_CREATE_OBJECT);
  EXPECT_EQ(describe(Capture::msgs[0].slots), "143:20=yom 146:20=data 144:12=? 148:3=-1 296:66=Label 138:66=T");
  // Here the p column carries width and decimals but no format, whereas add_table_column sent 340
  // within the column for "pxx". The format follows in a message of its own.
  EXPECT_EQ(describe(Capture::msgs[2].slots), "272:3=6 270:3=0 138:66=P 296:66=Label 285:17=addr 289:3=-32 103:3=5");
  EXPECT_EQ(Capture::msgs[3].id, MSG_SET_COLUMN_FORMAT);
  // Column numbers count from 1: p is at index 1 of "gp" and is sent as 2.
  EXPECT_EQ(describe(Capture::msgs[3].slots), "347:3=2 340:66=PVALUE");
  EXPECT_EQ(Capture::msgs[4].id, MSG_END_COLUMNS);
}

}  // namespace
}  // namespace kovdorv
