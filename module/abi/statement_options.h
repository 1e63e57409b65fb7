// The options of the procedure statement as tables: the keyword, the field of
// ProcOptions it fills and how. The host's statement parser reads these tables
// to fill the record and the procedure driver reads the record, so a new
// option is a line here, its field in ProcOptions and the code that uses it.
#pragma once

#include <array>
#include <string_view>

#include "module/abi/statement_records.h"

namespace kovdorv {

// NAME=number. `checked`: the parser refuses a value below `low` (or equal to
// it unless `inclusive`), or above `high`; the others are checked by the
// driver or not at all.
struct NumberOptionSpec {
  std::string_view keyword;
  NumberOption ProcOptions::*field;
  double low;
  bool inclusive;
  bool checked;
  double high = 1.7976931348623157e308;
};

// The largest value of an option the procedure keeps as a 32-bit count.
inline constexpr double kLargestCount = 2147483647.0;

inline constexpr NumberOptionSpec PROC_NUMBER_OPTIONS[] = {
    {"ALPHA", &ProcOptions::alpha, 0, false, false},  // range checked by the driver
    {"BEST", &ProcOptions::best, 0, true, true, kLargestCount},
    {"MAXITER", &ProcOptions::maxiter, 0, true, true, kLargestCount},
    {"ITERATIONS", &ProcOptions::maxiter, 0, true, true, kLargestCount},
    {"ITER", &ProcOptions::maxiter, 0, true, true, kLargestCount},
    {"MAXSUBIT", &ProcOptions::maxsubit, 0, true, true, kLargestCount},
    {"MAXSUBITER", &ProcOptions::maxsubit, 0, true, true, kLargestCount},
    {"STEP", &ProcOptions::maxsubit, 0, true, true, kLargestCount},
    {"CONVERGE", &ProcOptions::converge, 0, false, true},
    {"CONVERGENCE", &ProcOptions::converge, 0, false, true},
    {"CONVERGEOBJ", &ProcOptions::converge_obj, 0, false, true},
    {"CONVERGEPARM", &ProcOptions::converge_parm, 0, false, true},
    {"CONVERGEPARMS", &ProcOptions::converge_parm, 0, false, true},
    {"SINGULAR", &ProcOptions::singular, 0, false, true},
    {"EPSILON", &ProcOptions::epsilon, 0, true, true},
    {"DF", &ProcOptions::df, 0, false, false},
    {"NTHREADS", &ProcOptions::nthreads, 0, false, false},  // range checked by the driver
    {"SIGSQ", &ProcOptions::sigsq, 0, false, false},        // any value: 0 and below are taken as given
    {"TAU", &ProcOptions::tau, 0, false, false},
    {"RHO", &ProcOptions::rho, 0, false, false},
};

// A flag: the keyword sets one field, or several (LISTALL, PRINT, TRACE).
struct FlagOptionSpec {
  using Flag = bool ProcOptions::*;
  std::string_view keyword;
  std::array<Flag, 5> fields;  // the unused ones null
};

inline constexpr FlagOptionSpec PROC_FLAG_OPTIONS[] = {
    {"NOPRINT", {&ProcOptions::noprint}},
    {"NOITPRINT", {&ProcOptions::noitprint}},
    {"NOHALVE", {&ProcOptions::nohalve}},
    {"NOHALF", {&ProcOptions::nohalve}},
    {"G4", {&ProcOptions::g4}},
    {"MP", {&ProcOptions::g4}},
    {"G4SINGULAR", {&ProcOptions::g4}},
    {"SAVE", {&ProcOptions::save}},
    {"CHECKDER", {&ProcOptions::checkder}},
    {"HOUGAARD", {&ProcOptions::hougaard}},
    {"HOUG", {&ProcOptions::hougaard}},
    {"SKEW", {&ProcOptions::hougaard}},
    {"UNCORRECTEDDF", {&ProcOptions::uncorrected_df}},
    {"NODF", {&ProcOptions::uncorrected_df}},
    {"TOTALSS", {&ProcOptions::total_ss}},
    {"BIAS", {&ProcOptions::bias}},
    {"BOXSBIAS", {&ProcOptions::bias}},
    {"DORVMEASURES", {&ProcOptions::dorvmeasures}},
    {"NONLINEARITY", {&ProcOptions::dorvmeasures}},
    {"ECOV", {&ProcOptions::ecov}},
    {"ECORR", {&ProcOptions::ecorr}},
    {"EDER", {&ProcOptions::eder}},
    {"LISTCODE", {&ProcOptions::list_code}},
    {"LISTDER", {&ProcOptions::list_der}},
    {"LIST", {&ProcOptions::list}},
    {"LST", {&ProcOptions::list}},
    {"LISTDEP", {&ProcOptions::list_dep}},
    {"XREF", {&ProcOptions::xref}},
    {"LISTALL",
     {&ProcOptions::list_all, &ProcOptions::list, &ProcOptions::list_code, &ProcOptions::list_dep,
      &ProcOptions::list_der}},
    {"FLOW", {&ProcOptions::flow}},
    {"PRINT", {&ProcOptions::print, &ProcOptions::flow}},
    {"TRACE", {&ProcOptions::trace, &ProcOptions::print, &ProcOptions::flow}},
    {"SE", {&ProcOptions::se}},
    {"EFORMAT", {&ProcOptions::eformat}},
    {"DEBUG", {&ProcOptions::debug}},
    {"DEBUGD", {&ProcOptions::debug_d}},
};

// NAME=keyword: the spellings of the option, and its values (spelling as
// written, canonical word, code).
template <class Code>
struct KeywordChoice {
  std::string_view spelling;
  std::string_view word;
  Code code;
};

inline constexpr std::string_view METHOD_KEYWORDS[] = {"METHOD"};
inline constexpr KeywordChoice<FitMethod> METHOD_CHOICES[] = {
    {"GAUSS", "GAUSS", FitMethod::Gauss},
    {"MARQUARDT", "MARQUARDT", FitMethod::Marquardt},
    {"GRADIENT", "GRADIENT", FitMethod::Gradient},
    {"NEWTON", "NEWTON", FitMethod::Newton},
    {"DUD", "DUD", FitMethod::Dud},
};

inline constexpr std::string_view SMETHOD_KEYWORDS[] = {"SMETHOD", "SEARCH", "SEARCHMETHOD"};
inline constexpr KeywordChoice<StepSearch> SMETHOD_CHOICES[] = {
    {"HALVE", "HALVE", StepSearch::Halve},   {"GOLDEN", "GOLDEN", StepSearch::Golden},
    {"CUBIC", "CUBIC", StepSearch::Cubic},   {"ARMGOLD", "ARMGOLD", StepSearch::ArmijoGolden},
    {"QUAD", "QUAD", StepSearch::Quadratic},
};

// Every option keyword is one the host's parser knows (STATEMENT_KEYWORDS,
// where a trailing '$' marks an alias).
namespace detail {
constexpr bool known_keyword(std::string_view k) {
  for (std::string_view s : STATEMENT_KEYWORDS) {
    if (s.ends_with('$')) s.remove_suffix(1);
    if (s == k) return true;
  }
  return false;
}
constexpr bool all_known() {
  for (const auto& o : PROC_NUMBER_OPTIONS)
    if (!known_keyword(o.keyword)) return false;
  for (const auto& o : PROC_FLAG_OPTIONS)
    if (!known_keyword(o.keyword)) return false;
  for (std::string_view k : METHOD_KEYWORDS)
    if (!known_keyword(k)) return false;
  for (std::string_view k : SMETHOD_KEYWORDS)
    if (!known_keyword(k)) return false;
  return true;
}
}  // namespace detail
static_assert(detail::all_known(), "an option keyword is missing from STATEMENT_KEYWORDS");

}  // namespace kovdorv
