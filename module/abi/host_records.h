// Records that the host owns and the module reads: the host context handed to
// mcn_main, the session and step records, memory pools, the kernel-service
// table and extension handles.
//
// Both sides of the boundary are compiled from these definitions, so they are
// plain structs with named fields; only records that the module itself hands
// to a host with a fixed layout (image, version and procedure records, AttrSlot)
// keep byte layouts, and those live in their own headers.
//
// Records owned by other areas are only declared here:
//   module/abi/output_records.h   OutputObject, ObjectClass, AttrSlot, FormatRequest, ListingLayout
//   module/abi/dataset_records.h  DataSet, DataSetStream, TransferMap, IoControl, VarDescriptor,
//                                  UtilityFile, UtilityOpenRequest
//   module/abi/program_records.h  ProgramContext, ProgramObject, HostSymbol, HostSymList, CodeBlock,
//                                  ProgramStatement, ParseToken, ParserHandle, CompilerStatus,
//                                  StatementText, StatementLabel, SymbolAttr, ParsedOperand, NameList,
//                                  GrammarDescriptor
//   module/proc                    ProcBlock, RecoveryPoint
#pragma once

#include <cstdint>

#include "module/abi/host_arg.h"

namespace kovdorv {

// ---- records defined by other areas -------------------------------------
struct OutputObject;
struct ObjectClass;
struct AttrSlot;
struct FormatRequest;
struct ListingLayout;

struct DataSet;
struct DataSetStream;
struct TransferMap;
struct IoControl;
struct VarDescriptor;
struct UtilityFile;
struct UtilityOpenRequest;

struct ProgramContext;
struct ProgramObject;
struct HostSymbol;
struct HostSymList;
struct CodeBlock;
struct ProgramStatement;
struct ParseToken;
struct ParserHandle;
struct CompilerStatus;
struct StatementText;
struct StatementLabel;
struct SymbolAttr;
struct ParsedOperand;
struct NameList;
struct GrammarDescriptor;
struct StatementNode;

struct ProcBlock;
struct RecoveryPoint;

// Opaque host handles: the module stores and passes them, never looks inside.
struct HostText;    // a text object (vector 329); lives until the step's output is emitted
struct MacroTable;  // the macro-variable table of host_macro_set
using TextObject = HostText*;

struct StepRecord;
struct KernelServices;

// ---- call-back types the module hands to the host ------------------------
// Interrupt handler, installed under HANDLER_KIND_INTERRUPT; the host calls it on the step's own thread.
using InterruptHandler = int32_t (*)(void* a, void* b, void* c, void* d);
inline constexpr int32_t HANDLER_KIND_INTERRUPT = 3;
// Termination callback, called once when the step ends.
using TermCallback = void (*)();
// Per-statement callback of host_code_parse; gets the program context.
using StatementCallback = int32_t (*)(ProgramContext* ctx);

// ---- service vectors -----------------------------------------------------
// One numbered vector of host functions. Slots hold functions of different
// signatures; each is stored as a generic function pointer and called through
// the signature that host_services.def gives for that vector and slot.
using HostServiceFn = void (*)();

struct ServiceVector {
  HostServiceFn* slots = nullptr;
  uint32_t slot_count = 0;
};

// ---- memory pools --------------------------------------------------------
// Allocation flags. Bit 0x2 asks for zero-filled memory.
inline constexpr uint32_t MEM_ZEROED = 0x3006;         // zero-filled
inline constexpr uint32_t MEM_UNINIT = 0x3004;         // caller sets the contents
inline constexpr uint32_t MEM_SECOND_UNINIT = 0x2004;  // second pool, caller sets the contents
inline constexpr uint32_t MEM_FLAG_ZERO_FILL = 0x2;
// Third word of a free: -1 for the main pool, 0 for the second pool.
inline constexpr int32_t MEM_FREE_MAIN = -1;
inline constexpr int32_t MEM_FREE_SECOND = 0;
inline constexpr int32_t MEM_FREE_KIND = 4;
// Flags of host_mem_pool_create.
inline constexpr uint32_t MEM_POOL_CREATE_FLAGS = 0x5004;

// A host memory pool. The host derives its own pool type from this record.
struct MemoryPool {
  // Returns `size` bytes (zero-filled when flags has MEM_FLAG_ZERO_FILL), or null.
  void* (*allocate)(MemoryPool* pool, int64_t size, uint32_t flags) = nullptr;
  // Gives back a block of this pool; `word` is MEM_FREE_MAIN or MEM_FREE_SECOND, `kind` 4.
  void (*free)(MemoryPool* pool, void* block, int32_t word, int32_t kind) = nullptr;
};

// ---- owner, session, step and call records --------------------------------
// The owner object: passed as the owner handle to host services that ask for
// one (layout, root object, pool creation, slot 132), and the source of the
// second pool and of the kernel services in a wide-text format request.
struct HostOwner {
  MemoryPool* pool = nullptr;
  KernelServices* services = nullptr;
};

struct HostSession {
  void* handler_owner = nullptr;  // owner of the interrupt handler when the context names none
  StepRecord* step = nullptr;     // the running procedure step
  HostOwner* owner = nullptr;     // owner handle of the session
};

// The host's record of the running step. The module reads and writes these
// three fields and nothing else.
struct CallRecord;
struct StepRecord {
  ProcBlock* proc_block = nullptr;    // written by the procedure entry, read by every callback
  CallRecord* call_record = nullptr;  // written by init_call_context
  void* title_cache = nullptr;        // kept by the matrix printer's title helpers
};

// Per-invocation record: made zero-filled by init_call_context from the second
// pool; the host's parser uses it as the statement source.
struct CallRecord {
  StatementNode* first_statement = nullptr;  // filled by host_code_parse
  int16_t parse_error = 0;                   // nonzero after a failed parse
  void* handle_116 = nullptr;                // results of the step-start hooks; never read
  void* handle_119 = nullptr;
  void* handle_117 = nullptr;
  ListingLayout* layout_slot = nullptr;  // handed to host_list_layout with the owner
  uint8_t syntax_trace = 0;              // DEBUG holds "SYN"
  uint8_t semantics_trace = 0;           // DEBUG holds "SEM"
};

// The host's text-handling record: when use_host_upcase is nonzero, 8-bit text
// is upper-cased through host_text_upcase rather than the context's table.
struct HostTextHandling {
  uint64_t use_host_upcase = 0;
};

// The host's processor information: the feature word handed over at load.
// Bit 0x20 selects the wide-vector (AVX) path of the packed row kernel.
inline constexpr uint32_t CPU_FEATURE_AVX = 0x20;
struct HostProcessorInfo {
  const uint32_t* feature_word = nullptr;
};

// The host context handed to mcn_main; the module never writes it.
struct HostContext {
  const ServiceVector* service_vectors = nullptr;  // indexed by vector number
  uint32_t service_vector_count = 0;
  uint8_t* vector_used = nullptr;  // one byte per vector, set by each stub call
  HostSession* session = nullptr;  // valid only when no_session is 0
  MemoryPool* second_pool = nullptr;
  const uint8_t* upcase_table = nullptr;            // 256 entries: upper case of each byte
  const HostTextHandling* text_handling = nullptr;  // may be null
  MemoryPool* main_pool = nullptr;
  void* const* handler_owner_record = nullptr;  // when set, its first word owns the interrupt handler
  const HostProcessorInfo* processor = nullptr;
  KernelServices* kernel_services = nullptr;
  uint64_t no_session = 0;  // nonzero: there is no HostSession
};

// ---- kernel-service table -------------------------------------------------
// Value types of qzNameValueGet / qzNameValueSet.
inline constexpr int32_t NV_TYPE_DOUBLE = 2;
inline constexpr int32_t NV_TYPE_INT64 = 3;
inline constexpr int32_t NV_TYPE_TEXT = 4;
// Statuses of the name-value store.
inline constexpr int32_t NV_STATUS_NOT_SET = static_cast<int32_t>(0x803FC26Au);
inline constexpr int32_t NV_STATUS_TYPE_A = static_cast<int32_t>(0x803FC009u);
inline constexpr int32_t NV_STATUS_TYPE_B = static_cast<int32_t>(0x803FC264u);

// Query codes of host_kernel_query.
inline constexpr uint32_t QUERY_CLOCK = 0x10800000u;
inline constexpr uint32_t QUERY_SYSTEM = 0x10000000u;
inline constexpr uint32_t QUERY_CPU = 0x10200000u;

// Message severities of the message interface.
inline constexpr int32_t SEVERITY_LISTING = 0;
inline constexpr int32_t SEVERITY_TRACE = 1;
inline constexpr int32_t SEVERITY_NOTE = 2;
inline constexpr int32_t SEVERITY_ERROR = 4;

// Record of query QUERY_CLOCK: first minus origin is a reading that advances.
struct HostClockPair {
  double reading = 0.0;
  double origin = 0.0;
};
// Record of query QUERY_SYSTEM. Seed makers mix system_value into their seeds.
struct HostSystemRecord {
  uint64_t host_words[5] = {};
  uint64_t system_value = 0;
};
// Processor-feature block reached through the QUERY_CPU record.
struct HostCpuBlock {
  uint32_t status = 1;     // 0 when the block is valid
  uint8_t has_rdrand = 0;  // the processor has the hardware random-number instruction
  uint8_t has_avx = 0;
};
struct HostCpuRecord {
  const HostCpuBlock* features = nullptr;
};
// Result of host_kernel_self_info.
struct HostSelfInfo {
  uint64_t process_value = 0;  // mixed into clock seeds
};

// Drain wait of the thread pool: the caller zeroes both records, links the
// wait block to the signal record, and creates the signal object on the block.
struct HostSignal {
  void (*destroy)(HostSignal* self) = nullptr;
};
struct HostSignalRecord {
  void* host_words[3] = {};
};
struct HostWaitBlock {
  void* host_words[4] = {};
  HostSignal* signal = nullptr;
  HostSignalRecord* record = nullptr;
  void* host_tail[2] = {};
};

// Message interface (may be absent): every entry takes the interface first.
// Formatted entries take their arguments as a HostArg array.
struct MessageInterface {
  // Formats a UTF-16 text into buffer (capacity in units); stores the length in units.
  int32_t (*host_log_vformat)(MessageInterface* self, const char16_t* format, int64_t zero, char16_t* buffer,
                              int64_t capacity, int64_t* length, const HostArg* args, int32_t count) = nullptr;
  // Writes a line at a severity; 0, or a nonzero message code when writing failed.
  int32_t (*host_log_vprint)(MessageInterface* self, int32_t severity, const char16_t* format, int64_t zero,
                             const HostArg* args, int32_t count) = nullptr;
  // Issues the message that belongs to a status or message code; 0, or a nonzero code.
  int32_t (*host_log_vreport)(MessageInterface* self, int32_t severity, int32_t code, const HostArg* args,
                              int32_t count) = nullptr;
};

// Case map (may be absent); asked only for characters from 128 up.
struct CaseMap {
  char16_t (*host_case_to_upper)(CaseMap* self, char16_t c, int32_t one) = nullptr;
  char16_t (*host_case_to_lower)(CaseMap* self, char16_t c, int32_t one) = nullptr;
};

// ASCII to UTF-16 conversion; 0 on success.
struct Transcoder {
  int32_t (*host_kernel_transcode)(Transcoder* self, const char* text, int64_t length, char16_t* buffer,
                                   int64_t capacity_bytes, int64_t* out_bytes, int64_t zero) = nullptr;
};

// Delivery of a structured exception (floating-point faults, domain errors).
struct RaiseService {
  void (*host_kernel_raise)(uint32_t code, uint32_t flags, uint32_t count, const uint64_t* args,
                            uint64_t tag) = nullptr;
};

// Format record of host_kernel_vformat: the owner object (or null) and a zero word.
struct WideFormatRecord {
  HostOwner* owner = nullptr;
  uint64_t zero = 0;
};

struct HostExtension;

// The host's kernel-service table. Entries whose first parameter is the table
// take the table itself.
struct KernelServices {
  // A signal object on the wait block, or null.
  HostSignal* (*host_kernel_event_create)(KernelServices* svc, HostWaitBlock* wait, int64_t zero1,
                                          int64_t zero2) = nullptr;
  // Loads an extension by UTF-16 name; null when it cannot be loaded.
  HostExtension* (*qzExtensionLoad)(KernelServices* svc, const char16_t* name, int32_t length, int64_t zero) = nullptr;
  // The host's own-process information.
  const HostSelfInfo* (*host_kernel_self_info)(KernelServices* svc) = nullptr;
  // Nonzero when the name-value option is set.
  uint8_t (*host_opt_is_set)(KernelServices* svc, const char16_t* name, int32_t length) = nullptr;
  // Reads an option of a type into value; *size is the capacity in bytes on input, the bytes stored on output.
  int32_t (*qzNameValueGet)(KernelServices* svc, const char16_t* name, int32_t length, int32_t type, void* value,
                            int64_t* size) = nullptr;
  // Stores an option; `one` is always 1.
  int32_t (*qzNameValueSet)(KernelServices* svc, const char16_t* name, int32_t length, int32_t one, int32_t type,
                            const void* value, int64_t size, int64_t zero1, int64_t zero2) = nullptr;
  MessageInterface* messages = nullptr;  // may be null: then nothing is written
  CaseMap* case_map = nullptr;           // may be null: then the module's tables decide
  // Queries: QUERY_CLOCK (HostClockPair), QUERY_SYSTEM (HostSystemRecord), QUERY_CPU (HostCpuRecord).
  int32_t (*host_kernel_query)(int64_t size, void* record, uint32_t code) = nullptr;
  Transcoder* transcoder = nullptr;
  RaiseService* raise = nullptr;
  // UTF-16 formatting with the host's directives; stores the length in units.
  int32_t (*host_kernel_vformat)(KernelServices* svc, const WideFormatRecord* record, const char16_t* format,
                                 int64_t format_length, char16_t* buffer, int64_t capacity, int64_t* length,
                                 int64_t zero, const HostArg* args, int32_t count) = nullptr;
};

// A loaded host extension. The host's extension objects derive from this
// record and add their factory entries; the part that loads an extension
// knows which derived record it gets (see the extension's own header).
struct HostExtension {
  void (*release)(HostExtension* self) = nullptr;
  const char16_t* name = nullptr;
};

// Standard mathematical-exception record handed to host_matherr.
struct MathErrorRecord {
  int32_t type = 0;
  const char* name = nullptr;
  double arg1 = 0.0;
  double arg2 = 0.0;
  double retval = 0.0;
};

}  // namespace kovdorv
