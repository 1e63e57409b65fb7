#include "platform/data/csv.h"

#include <unistd.h>

#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kov {
namespace {

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

TEST(CsvRead, InfersTypesQuotingLineEndsAndMissingValues) {
  const std::string text =
      "\xEF\xBB\xBF"
      "id,Site,y,note\r\n"
      "1,\"a, b\",2.5,\"say \"\"hi\"\"\"\r\n"
      "2,c,.,\r\n"
      "\r\n"
      "3,\"multi\nline\",,plain\n";
  Table t = parse_csv(text, "x.csv");
  ASSERT_EQ(t.vars.size(), 4u);
  ASSERT_EQ(t.nobs, 3u);
  EXPECT_EQ(t.vars[0].type, VarType::numeric);
  EXPECT_EQ(t.vars[1].type, VarType::character);
  EXPECT_EQ(t.vars[1].name, "Site");
  EXPECT_EQ(t.vars[1].length, 10);  // "multi\nline"
  EXPECT_EQ(t.vars[2].type, VarType::numeric);
  EXPECT_EQ(t.vars[3].type, VarType::character);
  EXPECT_EQ(t.text(0, 1), "a, b");
  EXPECT_EQ(t.text(0, 3), "say \"hi\"");
  EXPECT_EQ(t.text(2, 1), "multi\nline");
  EXPECT_EQ(t.number(0, 2), 2.5);
  EXPECT_EQ(bits(t.number(1, 2)), kMissingBits);
  EXPECT_EQ(bits(t.number(2, 2)), kMissingBits);
  EXPECT_EQ(t.text(1, 3), "");
  // Lines of the observations, counting the blank line and the embedded line end.
  EXPECT_EQ(t.line_of(0), 2u);
  EXPECT_EQ(t.line_of(1), 3u);
  EXPECT_EQ(t.line_of(2), 5u);
  EXPECT_EQ(t.find("SITE"), 1);
  EXPECT_EQ(t.find("nope"), -1);
}

TEST(CsvRead, ColumnThatTurnsCharacterLateKeepsEarlierTextsAsWritten) {
  Table t = parse_csv("k,v,w\r\n1,1.50,7\r\n\r\n2,\"x\"\"y\",8\n3,abc,9\n4,.,10\n", "f.csv");
  EXPECT_EQ(t.vars[2].type, VarType::numeric);
  EXPECT_EQ(t.number(3, 2), 10.0);
  EXPECT_EQ(t.line_of(1), 4u);
  ASSERT_EQ(t.vars[1].type, VarType::character);
  EXPECT_EQ(t.text(0, 1), "1.50");
  EXPECT_EQ(t.text(1, 1), "x\"y");
  EXPECT_EQ(t.text(2, 1), "abc");
  EXPECT_EQ(t.text(3, 1), "");  // "." is missing
}

TEST(CsvRead, NumbersAreExact) {
  // Values whose decimal text must map to one exact double each.
  const char* cells[] = {
      "0.1",    "-2.5e-3", "1e-300", "4.9406564584124654e-324", "1.7976931348623157e308", "+7", "123456789012345678",
      "  3.25 "};
  double expect[] = {0.1, -2.5e-3, 1e-300, 4.9406564584124654e-324, 1.7976931348623157e308, 7.0, 123456789012345678.0,
                     3.25};
  for (std::size_t i = 0; i < std::size(cells); ++i) {
    double v = 0;
    ASSERT_TRUE(parse_number(cells[i], v)) << cells[i];
    EXPECT_EQ(bits(v), bits(expect[i])) << cells[i];
  }
  // Below the smallest subnormal: the nearest double, as strtod rounds.
  const std::pair<const char*, double> tiny[] = {
      {"1e-400", 0.0}, {"-1e-400", -0.0}, {"3e-324", 4.9406564584124654e-324}, {"2e-324", 0.0}};
  for (const auto& [cell, want] : tiny) {
    double v = 1;
    ASSERT_TRUE(parse_number(cell, v)) << cell;
    EXPECT_EQ(bits(v), bits(want)) << cell;
  }
  for (const char* bad : {"inf", "nan", "-inf", "0x10", "1e999", "1.2.3", "12abc", "+", "-", "--1"}) {
    double v;
    EXPECT_FALSE(parse_number(bad, v)) << bad;
  }
}

// Numbers of every length and exponent, read from data rows, are the doubles
// std::from_chars makes of the same text (short ones take a quicker path).
TEST(CsvRead, RowNumbersMatchFromChars) {
  std::mt19937_64 rng(42);
  std::vector<std::string> cells = {
      "0",    "-0",   "0.0",  "1.",       "-.5",  "9007199254740993", "123456789012345", "1234567890123456", "0.1e-22",
      "1e22", "1e23", "9e22", "4.35e-22", "1E+5", "2.5e-0",           "17e0004",         "0.000000000000001"};
  for (int i = 0; i < 20000; ++i) {
    std::string c;
    if (rng() % 4 == 0) c += '-';
    const int n = 1 + static_cast<int>(rng() % 18);
    const int point = static_cast<int>(rng() % (n + 2)) - 1;  // -1: none
    for (int k = 0; k < n; ++k) {
      if (k == point) c += '.';
      c += static_cast<char>('0' + rng() % 10);
    }
    if (rng() % 3 == 0) c += "e" + std::to_string(static_cast<int>(rng() % 61) - 30);
    cells.push_back(c);
  }
  std::string text = "v,k\n";
  for (std::size_t i = 0; i < cells.size(); ++i) text += cells[i] + "," + std::to_string(i) + "\n";
  Table t = parse_csv(text, "r.csv");
  ASSERT_EQ(t.vars[0].type, VarType::numeric);
  ASSERT_EQ(t.nobs, cells.size());
  for (std::size_t i = 0; i < cells.size(); ++i) {
    double want = 0;
    const std::string& c = cells[i];
    auto [ptr, ec] = std::from_chars(c.data(), c.data() + c.size(), want);
    ASSERT_TRUE(ec == std::errc() && ptr == c.data() + c.size()) << c;
    EXPECT_EQ(bits(t.number(i, 0)), bits(want)) << c;
  }
}

// Cells of data rows, in the middle and at the end of the line: a number
// must fill its cell to be one; anything after it makes the column text.
TEST(CsvRead, CellIsANumberOnlyWhenTheNumberFillsIt) {
  struct Case {
    const char* cell;
    bool numeric;
    double value;  // when numeric; NaN: missing
  } cases[] = {
      {"1e5", true, 1e5}, {"-.5", true, -0.5}, {".25", true, 0.25},   {"", true, NAN},     {".", true, NAN},
      {" 3", true, 3.0},  {"3 ", true, 3.0},   {"+7", true, 7.0},     {"12abc", false, 0}, {"1.2.3", false, 0},
      {"0x10", false, 0}, {"NA", true, NAN},   {"1e-400", true, 0.0}, {"inf", false, 0},   {"-", false, 0},
      {"1-", false, 0},   {"..", false, 0},
  };
  for (const Case& c : cases)
    for (int last = 0; last < 2; ++last) {
      const std::string row = last ? std::string("0,") + c.cell : std::string(c.cell) + ",0";
      Table t = parse_csv(last ? "a,v\n0,1\n" + row + "\n" : "v,a\n1,0\n" + row + "\n", "c.csv");
      const int k = last ? 1 : 0;
      ASSERT_EQ(t.nobs, 2u) << c.cell;
      EXPECT_EQ(t.vars[1 - k].type, VarType::numeric) << c.cell;
      EXPECT_EQ(t.number(1, 1 - k), 0.0) << c.cell;
      ASSERT_EQ(t.vars[k].type, c.numeric ? VarType::numeric : VarType::character) << c.cell << " last " << last;
      if (!c.numeric) EXPECT_EQ(t.text(1, k), c.cell);
      else if (std::isnan(c.value)) EXPECT_EQ(bits(t.number(1, k)), kMissingBits) << c.cell;
      else EXPECT_EQ(t.number(1, k), c.value) << c.cell;
    }
}

TEST(CsvWrite, ReadsBackToTheSameValues) {
  Table t;
  t.name = "out";
  t.vars = {{"x", "", VarType::numeric, 8}, {"s", "", VarType::character, 12}};
  t.layout();
  const double xs[] = {0.1, 1.0 / 3.0, -0.0, 5e-324, 1e300, missing_value(), std::numeric_limits<double>::infinity(),
                       2.0};
  const char* ss[] = {"a,b", "q\"uote", ".", "", " lead", "line\nend", "x", "12"};
  t.nobs = std::size(xs);
  t.data.resize(t.nobs * static_cast<std::size_t>(t.record_length));
  for (std::size_t r = 0; r < t.nobs; ++r) {
    std::memcpy(t.record(r) + t.vars[0].offset, &xs[r], 8);
    std::string s(ss[r]);
    s.resize(12, ' ');
    std::memcpy(t.record(r) + t.vars[1].offset, s.data(), 12);
  }
  const std::string text = format_csv(t);
  Table back = parse_csv(text, "out.csv", CsvHints{{t.vars}});
  ASSERT_EQ(back.nobs, t.nobs);
  ASSERT_EQ(back.vars[1].type, VarType::character);
  for (std::size_t r = 0; r < t.nobs; ++r) {
    if (is_finite_value(xs[r])) EXPECT_EQ(bits(back.number(r, 0)), bits(xs[r])) << r;
    else EXPECT_EQ(bits(back.number(r, 0)), kMissingBits) << r;  // every non-finite value is written missing
    EXPECT_EQ(back.text(r, 1), std::string_view(ss[r])) << r;
  }
}

// The fast shortest text against the standard library's: the same bytes for
// the edges of every layout (zero and its sign, subnormals, the ends of the
// range, powers of ten and their neighbours, where fixed and scientific
// notation change places or tie, whole numbers beyond 2^53 in fixed notation),
// then random bit patterns and random doubles of every exponent.
TEST(CsvWrite, ShortestTextIsByteForByteThatOfToChars) {
  auto expect_same = [](double x) {
    char want[64], got[64];
    const auto [end, ec] = std::to_chars(want, want + sizeof want, x);
    ASSERT_EQ(ec, std::errc{});
    const char* const got_end = put_shortest(got, x);
    ASSERT_LE(got_end - got, 24) << std::string_view(want, static_cast<std::size_t>(end - want));
    ASSERT_EQ(std::string_view(got, static_cast<std::size_t>(got_end - got)),
              std::string_view(want, static_cast<std::size_t>(end - want)))
        << std::hex << bits(x);
  };
  using L = std::numeric_limits<double>;
  std::vector<double> edges = {0.0,
                               -0.0,
                               5e-324,
                               -5e-324,
                               L::denorm_min() * 3,
                               L::min(),
                               -L::min(),
                               L::max(),
                               -L::max(),
                               L::min() - L::denorm_min(),
                               0.1,
                               0.2,
                               0.3,
                               1.0 / 3.0,
                               2.0 / 3.0,
                               1.0,
                               -1.0,
                               10.0,
                               100.0,
                               1e4,
                               1e5,
                               123456.0,
                               1234567.0,
                               0.001,
                               0.0001,
                               0.00012,
                               1.5e-5,
                               9007199254740992.0,
                               9007199254740993.0,
                               1e15,
                               1e16,
                               1e17,
                               1e21,
                               1e22,
                               1e23,
                               12300000000000001048576.0,
                               123456789012345680000.0,
                               4.35e-5,
                               1.7976931348623157e308,
                               2.2250738585072014e-308,
                               1e-7,
                               1.2e-7,
                               9.5367431640625e-7,
                               0.5,
                               4294967296.0,
                               18446744073709551616.0,
                               1.8446744073709552e19};
  for (int e = -325; e <= 308; ++e) {
    const double p = std::strtod(("1e" + std::to_string(e)).c_str(), nullptr);
    edges.insert(edges.end(), {p, std::nextafter(p, 0.0), std::nextafter(p, L::infinity()), 2 * p, 5 * p, 9.5 * p,
                               123.0 * p, 12345.0 * p, 1234567.0 * p});
  }
  // Whole numbers on both sides of 2^53, where fixed notation stops being
  // the shortest digits padded with zeros and shows the exact value instead.
  for (int k = -64; k <= 64; ++k)
    for (const double at : {9007199254740992.0, 72057594037927936.0, 1e16, 1e17}) edges.push_back(at + 10.0 * k);
  for (std::int64_t k = 1; k < (std::int64_t{1} << 62); k = k * 3 + 1) {  // whole numbers of every length
    edges.push_back(static_cast<double>(k));
    edges.push_back(static_cast<double>(k) * 1024.0);
  }
  for (const double x : edges) {
    if (!is_finite_value(x)) continue;
    expect_same(x);
    expect_same(-x);
  }
  std::mt19937_64 gen(20261216);
  for (int k = 0; k < 2'000'000; ++k) {
    const double x = std::bit_cast<double>(gen());
    if (is_finite_value(x)) expect_same(x);
  }
  for (std::uint64_t exponent = 0; exponent < 0x7FF; ++exponent)
    for (int k = 0; k < 500; ++k)
      expect_same(std::bit_cast<double>((exponent << 52) | (gen() & ((std::uint64_t{1} << 52) - 1))));
  // Short decimals, whose shortest text is only a few digits long.
  std::uniform_int_distribution<int> digits(1, 99999), power(-330, 310);
  for (int k = 0; k < 500'000; ++k) {
    const double x = std::strtod((std::to_string(digits(gen)) + "e" + std::to_string(power(gen))).c_str(), nullptr);
    if (is_finite_value(x)) expect_same(x);
  }
}

// Rows wider than the numbers formatted side by side, with character and
// numeric variables mixed and missing values among them: each cell in its
// place, each number as std::to_chars writes it.
TEST(CsvWrite, WideRowsKeepEveryCellInItsPlace) {
  for (const std::size_t nvars : {std::size_t{15}, std::size_t{16}, std::size_t{17}, std::size_t{40}}) {
    SCOPED_TRACE(nvars);
    Table t;
    t.name = "wide";
    for (std::size_t j = 0; j < nvars; ++j)
      t.vars.push_back(
          {"v" + std::to_string(j), "", j % 5 == 3 ? VarType::character : VarType::numeric, j % 5 == 3 ? 4 : 8});
    t.layout();
    t.nobs = 3;
    t.data.resize(t.nobs * static_cast<std::size_t>(t.record_length));
    std::mt19937_64 gen(nvars);
    std::string want;
    for (std::size_t j = 0; j < nvars; ++j) want += (j ? "," : "") + t.vars[j].name;
    want += '\n';
    for (std::size_t r = 0; r < t.nobs; ++r) {
      for (std::size_t j = 0; j < nvars; ++j) {
        if (j) want += ',';
        const Variable& v = t.vars[j];
        if (v.type == VarType::character) {
          const std::string s = "c" + std::to_string((r * 7 + j) % 100);
          std::memcpy(t.record(r) + v.offset, (s + "    ").data(), 4);
          want += s;
          continue;
        }
        const double x = (r + j) % 4 == 1 ? missing_value() : std::bit_cast<double>(gen() >> 2);
        std::memcpy(t.record(r) + v.offset, &x, 8);
        char buf[64];
        if (is_finite_value(x)) want.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + 64, x).ptr - buf));
      }
      want += '\n';
    }
    EXPECT_EQ(format_csv(t), want);
  }
}

// A missing numeric value is an empty field (R's read.csv and pandas read it
// as missing); a row of one missing value is written "" so that it is no
// blank line. Both read back as missing, as "." does.
TEST(CsvWrite, MissingNumbersAreEmptyFields) {
  struct Case {
    std::vector<double> x, y;  // y empty: one column
    const char* text;
  };
  const double m = missing_value();
  const Case cases[] = {
      {{1, m}, {m, 2}, "x,y\n1,\n,2\n"},
      {{m, 3}, {}, "x\n\"\"\n3\n"},
  };
  for (const Case& c : cases) {
    Table t;
    t.name = "out";
    t.vars = {{"x", "", VarType::numeric, 8}};
    if (!c.y.empty()) t.vars.push_back({"y", "", VarType::numeric, 8});
    t.layout();
    t.nobs = c.x.size();
    t.data.resize(t.nobs * static_cast<std::size_t>(t.record_length));
    for (std::size_t r = 0; r < t.nobs; ++r) {
      std::memcpy(t.record(r) + t.vars[0].offset, &c.x[r], 8);
      if (!c.y.empty()) std::memcpy(t.record(r) + t.vars[1].offset, &c.y[r], 8);
    }
    const std::string text = format_csv(t);
    EXPECT_EQ(text, c.text);
    Table back = parse_csv(text, "out.csv", CsvHints{{t.vars}});
    ASSERT_EQ(back.nobs, t.nobs);
    for (std::size_t r = 0; r < t.nobs; ++r) EXPECT_EQ(bits(back.number(r, 0)), bits(c.x[r])) << c.text;
  }
  Table dot = parse_csv("x\n.\n", "dot.csv");
  EXPECT_EQ(bits(dot.number(0, 0)), kMissingBits);
}

struct Malformed {
  const char* what;
  const char* text;
  std::uint32_t line, column;
  const char* message;
};

TEST(CsvRead, MalformedFilesNameThePlace) {
  const Malformed cases[] = {
      {"empty file", "", 1, 1, "empty"},
      {"unbalanced quote", "a,b\n1,\"open\n2,3\n", 2, 3, "not closed"},
      {"too many values", "a,b\n1,2\n3,4,5\n", 3, 5, "3 values where the header names 2"},
      {"too few values", "a,b,c\n1,2,3\n4,5\n", 3, 4, "2 values where the header names 3"},
      {"duplicate name", "a,B,b\n1,2,3\n", 1, 5, "repeats 'B' of field 2"},
      {"invalid name", "a,2x\n1,2\n", 1, 3, "not a valid variable name"},
      {"empty name", "a,,c\n1,2,3\n", 1, 3, "name is empty"},
      {"text after closing quote", "a,b\n\"x\"y,2\n", 2, 4, "after a closing quote"},
      {"text after closing quote at the line end", "a,b\n1,\"2\"7\n", 2, 6, "after a closing quote"},
      {"text after closing quote at the end of the text", "a,b\n1,\"2\"7", 2, 6, "after a closing quote"},
      {"text after closing quote in the header", "y,\"x\"z\n1,2\n", 1, 6, "after a closing quote"},
      {"number too large", "y,x\n1,2\n3,-1e400\n", 3, 3, "the value -1e400 of variable x is too large"},
      {"first of two numbers too large", "y\n1e309\n2e999\n", 2, 1, "the value 1e309 of variable y"},
      {"quote inside unquoted value", "a,b\n1,ab\"c\n", 2, 5, "quote character inside"},
      {"line count through quoted line ends", "a,b\n\"x\ny\",1\n1,2,3\n", 4, 5, "3 values"},
  };
  for (const Malformed& c : cases) {
    try {
      parse_csv(c.text, "bad.csv");
      ADD_FAILURE() << c.what << ": no error";
    } catch (const DataError& e) {
      EXPECT_EQ(e.file, "bad.csv") << c.what;
      EXPECT_EQ(e.line, c.line) << c.what << ": " << e.what();
      EXPECT_EQ(e.column, c.column) << c.what << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
      EXPECT_EQ(std::string(e.what()).rfind("bad.csv, line " + std::to_string(c.line), 0), 0u) << e.what();
    }
  }
}

// What other programs write for a missing number is missing in a numeric
// column and text in a character one; a number too large is text in a
// character column.
TEST(CsvRead, MissingWordsAndOutOfRangeNumbers) {
  Table t = parse_csv("y,x,name,big\n1,NA,NA,1e400\nNaN,2,North,b\nnull,1e-400,NULL,c\n\"NA\",3,x,d\n", "w.csv");
  ASSERT_EQ(t.vars[0].type, VarType::character);  // a quoted "NA" is a value
  ASSERT_EQ(t.vars[1].type, VarType::numeric);
  EXPECT_TRUE(std::isnan(t.number(0, 1)));
  EXPECT_EQ(t.number(1, 1), 2.0);
  EXPECT_EQ(bits(t.number(2, 1)), bits(0.0));
  ASSERT_EQ(t.vars[2].type, VarType::character);
  EXPECT_EQ(t.text(0, 2), "NA");
  EXPECT_EQ(t.text(2, 2), "NULL");
  ASSERT_EQ(t.vars[3].type, VarType::character);
  EXPECT_EQ(t.text(0, 3), "1e400");

  Table n = parse_csv("y,x\nNA,na\nNaN,NULL\n1,2\n", "n.csv");
  ASSERT_EQ(n.vars[0].type, VarType::numeric);
  ASSERT_EQ(n.vars[1].type, VarType::numeric);
  EXPECT_TRUE(std::isnan(n.number(0, 0)) && std::isnan(n.number(1, 0)) && std::isnan(n.number(1, 1)));
}

// The header's names are checked against each other in one pass: a header
// of many columns reads at once, and a repeat far down names its first use.
TEST(CsvRead, WideHeadersAreCheckedInOnePass) {
  const int k = 200000;
  std::string header, row;
  for (int j = 0; j < k; ++j) {
    header += (j ? ",v" : "v") + std::to_string(j);
    row += j ? ",1" : "1";
  }
  Table t = parse_csv(header + "\n" + row + "\n", "wide.csv");
  EXPECT_EQ(t.vars.size(), static_cast<std::size_t>(k));
  try {
    parse_csv(header + ",V17\n" + row + ",1\n", "wide.csv");
    ADD_FAILURE() << "a repeated name was taken";
  } catch (const DataError& e) {
    EXPECT_NE(std::string(e.what()).find("'V17' repeats 'v17' of field 18"), std::string::npos) << e.what();
  }
}

// CR, LF and CRLF line ends, alone or mixed, give the same rows and line
// numbers; a CR inside quotes is part of the value.
TEST(CsvRead, CrLfAndCrlfLineEndsAlike) {
  const struct {
    const char* name;
    const char* text;
  } cases[] = {
      {"LF", "x,y\n1,2\n\n3,4\n"},      {"CRLF", "x,y\r\n1,2\r\n\r\n3,4\r\n"},
      {"CR", "x,y\r1,2\r\r3,4\r"},      {"CR without a last line end", "x,y\r1,2\r\r3,4"},
      {"mixed", "x,y\r1,2\r\n\n3,4\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Table t = parse_csv(c.text, "ends.csv");
    ASSERT_EQ(t.vars.size(), 2u);
    ASSERT_EQ(t.nobs, 2u);
    EXPECT_EQ(t.number(0, 0), 1);
    EXPECT_EQ(t.number(1, 1), 4);
    EXPECT_EQ(t.line_of(1), 4u);
  }
  Table q = parse_csv("x,note\r1,\"a\rb\"\r2,c\r", "quoted.csv");
  ASSERT_EQ(q.nobs, 2u);
  EXPECT_EQ(q.text(0, 1), "a\rb");
  EXPECT_EQ(q.text(1, 1), "c");
  // The same from a file.
  const std::filesystem::path file = std::filesystem::temp_directory_path() / ("kov-cr-" + std::to_string(::getpid()));
  std::ofstream(file, std::ios::binary) << "x,y\r1,2\r3,4\r";
  Table f = read_csv_file(file);
  std::filesystem::remove(file);
  EXPECT_EQ(f.nobs, 2u);
  EXPECT_EQ(f.number(1, 0), 3);
}

// A blank line after a wide header: the room for the rows is judged from the
// first line that has values, and never beyond what the text can hold (it was
// the file's size times the columns, petabytes here).
TEST(CsvRead, ABlankLineAfterAWideHeaderReservesSensibly) {
  const int k = 200000;
  std::string header, row;
  for (int j = 0; j < k; ++j) {
    header += (j ? ",v" : "v") + std::to_string(j);
    row += j ? ",1" : "1";
  }
  Table t = parse_csv(header + "\n\n" + row + "\n" + row + "\n", "wide.csv");
  EXPECT_EQ(t.vars.size(), static_cast<std::size_t>(k));
  EXPECT_EQ(t.nobs, 2u);
  EXPECT_EQ(t.line_of(0), 3u);
}

TEST(CsvRead, MissingFileIsAnErrorNamingIt) {
  try {
    read_csv_file("/nonexistent/dir/none.csv");
    ADD_FAILURE();
  } catch (const DataError& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/dir/none.csv"), std::string::npos);
  }
}

// Another process cuts the file short or writes it anew while it is read:
// each read gives the rows it read or an error naming the file, never a
// fault of the process (a mapped page that is gone).
TEST(CsvRead, AFileCutShortWhileItIsReadIsAnErrorNamingIt) {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("kov-csv-shrinks-" + std::to_string(::getpid()) + ".csv");
  std::string text = "a,b\n";
  for (int r = 0; r < 200000; ++r) text += std::to_string(r) + "," + std::to_string(r * 0.5) + "\n";
  std::ofstream(path, std::ios::binary) << text;
  std::atomic<bool> done{false};
  std::thread cutter([&] {
    while (!done) {
      std::filesystem::resize_file(path, text.size() / 3);
      std::filesystem::resize_file(path, 0);
      std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
  });
  for (int k = 0; k < 40; ++k) {
    try {
      const Table t = read_csv_file(path);
      EXPECT_LE(t.nobs, 200000u);
    } catch (const DataError& e) {
      EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
    }
  }
  done = true;
  cutter.join();
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace kov
