// Records of the program compiler that the module reads and writes: the
// compiler context, symbols, symbol lists, derivative code blocks and the
// compiled statements. The compiler fills them; the module tests the fields
// named here and never looks at the compiler's private pointers.
//
// The statement-parser records (ParseToken, ParserHandle, StatementLabel,
// ParsedOperand, NameList, GrammarDescriptor) live in statement_records.h.
#pragma once

#include <cstdint>

namespace kovdorv {

struct OutputObject;
struct ProcBlock;
struct ParserHandle;

// Kind letters of HostSymbol::kind.
inline constexpr char kSymVariable = 'v';
inline constexpr char kSymTemporary = 't';
inline constexpr char kSymLiteral = 'l';     // constants, and derivatives that are constant
inline constexpr char kSymDerivative = 'd';  // set by the module around the input binding
inline constexpr char kSymArrayElement = 'a';
inline constexpr char kSymArray = 'm';

// HostSymbol::flags
inline constexpr uint8_t kSymAssigned = 0x80;     // the program gives the symbol a value
inline constexpr uint8_t kSymArrayMember = 0x40;  // an element of an ARRAY
inline constexpr uint8_t kSymMarked = 0x20;       // parameter or derivative mark (module-written)
inline constexpr uint8_t kSymInput = 0x10;        // a variable of the input data set
inline constexpr uint8_t kSymInitial = 0x08;      // declared with initial values (RETAIN, PARMS)
// HostSymbol::flags2
inline constexpr uint8_t kSymRead = 0x40;   // the program reads the symbol
inline constexpr uint8_t kSymPdata = 0x20;  // parameter found in PDATA= (module-written)
// HostSymbol::flags3
inline constexpr uint8_t kSymParameter = 0x80;  // parameter mark (module-written)
// HostSymbol::status
inline constexpr uint8_t kSymDropped = 25;  // parameter dropped from the fit

// Text and initial values hung on a symbol (label, BOUNDS text, PARMS values).
struct SymbolAttr {
  const char* text = nullptr;  // the symbol's label
  int64_t text_length = 0;
  int32_t value_count = 0;
  double* values = nullptr;
  int16_t format_width = 0;     // the numeric format a FORMAT statement gives it (0: none)
  int16_t format_decimals = 0;  // its decimals code (0..31 fixed, 89 best fit, negative E-notation)
};

// One symbol of the program: variables, parameters, derivatives, constants and
// temporaries.
struct HostSymbol {
  const char* name = nullptr;  // NUL-terminated for convenience; name_length is authoritative
  uint16_t name_length = 0;
  char kind = kSymVariable;
  char type = 'n';  // 'n' numeric, 'c' character, ' ' undecided; 'a' written for parameters
  uint8_t flags = 0;
  uint8_t flags2 = 0;
  uint8_t flags3 = 0;
  uint8_t status = 0;
  int32_t param_index = -1;    // position among the PARMS parameters, -1 otherwise
  int32_t length = 8;          // storage length (LENGTH statement; 8 for numbers)
  HostSymbol* next = nullptr;  // next symbol of the program (from host_sym_first)
  int32_t init_count = 0;      // number of initial values (PARMS, RETAIN)
  SymbolAttr* attr = nullptr;
  double* value = nullptr;  // the value cell
  int32_t input_count = 0;  // > 0: a variable of the input data set; < 0: kept from it by the procedure
  int32_t id = -1;          // the compiler's number of the symbol
};

// A counted list of symbols. The compiler owns the array.
struct HostSymList {
  int32_t count = 0;
  int32_t capacity = 0;  // 0 after host_symlist_init: no memory
  HostSymbol** items = nullptr;
  void* host = nullptr;
};

// One generated derivative: d(function[row]) / d(variable[column]) for
// host_code_derive; for compiled expressions, row is the expression and column
// the parameter. For order 201 the entries cover the packed lower triangle.
struct DerivEntry {
  int32_t row = 0;
  int32_t column = 0;
  HostSymbol* symbol = nullptr;
};

// Derivative code block: allocated zero-filled by the module, filled by
// host_code_derive or host_code_compile_exprs.
struct CodeBlock {
  int32_t order = 0;  // 101 or 201
  int32_t function_count = 0;
  int32_t var_count = 0;  // number of variables of the request
  int32_t entry_count = 0;
  int32_t* has_derivative = nullptr;  // per variable: nonzero when some function depends on it
  DerivEntry* entries = nullptr;
  HostSymList derivatives;  // order 101: one symbol per variable of the first function (null when none)
  HostSymList results;      // compiled expressions: their result symbols
  void* host = nullptr;
};

// One compiled statement, in program order.
struct ProgramStatement {
  ProgramStatement* next = nullptr;
  const char* text = nullptr;  // "label: text" when the statement has a label
  int64_t text_length = 0;
  int64_t label_length = 0;  // > 0: text begins with the label and one separator
  int32_t line = 0;
  int32_t column = 0;
  void* host = nullptr;
};

// Text record filled by host_code_next_stmt.
struct StatementText {
  int32_t unused = 0;
  int32_t length = 0;
  const char* text = nullptr;
};

// Status record handed to host_code_init.
struct CompilerStatus {
  int32_t* error_flag = nullptr;
  int32_t* shortfall = nullptr;
  int32_t* status_word = nullptr;
  int32_t zero = 0;
  OutputObject* output_manager = nullptr;
};

// The compiled program as the module sees it.
struct ProgramObject {
  ParserHandle* parser = nullptr;  // handle the statement-parser services take
  ProgramStatement* first_statement = nullptr;
  void* host = nullptr;
};

// The compiler's context of one step, kept inside ProcBlock.
struct ProgramContext {
  ProgramObject* program = nullptr;
  CompilerStatus status;
  void* host = nullptr;
  ProcBlock* owner = nullptr;  // the procedure's block, for the per-statement callback
};

// Derivative order codes and symbol-list categories.
inline constexpr int32_t kDeriveFirst = 101;
inline constexpr int32_t kDeriveSecond = 201;
inline constexpr int32_t kCategoryParameters = 20;
inline constexpr int32_t kCategoryInitialValues = 30;

}  // namespace kovdorv
