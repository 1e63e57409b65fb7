/*
 * Splits a list of selected rows into BY groups by comparing each row with the one before it. The
 * names of the BY statement become variable indexes first, and these drive the comparisons, the
 * sort check and the text of its error message. Another function compares records of two tables
 * with the same value rules.
 */
#include "platform/data/by_groups.h"

#include <algorithm>
#include <cstring>

#include "platform/data/csv.h"

namespace kov {

namespace {

int compare_one(const Table& ta, std::size_t ra, int va, const Table& tb, std::size_t rb, int vb) {
  const Variable& a = ta.vars[static_cast<std::size_t>(va)];
  if (a.type == VarType::numeric) {
    double x = ta.number(ra, va), y = tb.number(rb, vb);
    // Two missing values compare equal and so share a group. Left to < and >, a NaN would seem
    // equal to every number.
    bool mx = !is_finite_value(x), my = !is_finite_value(y);
    if (mx || my) return mx == my ? 0 : (mx ? -1 : 1);  // missing sorts first
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  std::string_view x = ta.text(ra, va), y = tb.text(rb, vb);
  int c = x.compare(y);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

int compare_by_values(const Table& ta, std::size_t ra, const std::vector<int>& ka, const Table& tb, std::size_t rb,
                      const std::vector<int>& kb) {
  // The first difference decides; keys beyond the shorter list are not compared.
  for (std::size_t k = 0; k < ka.size() && k < kb.size(); ++k) {
    int c = compare_one(ta, ra, ka[k], tb, rb, kb[k]);
    if (c != 0) return c;
  }
  return 0;
}

std::string describe_by_values(const Table& table, std::size_t row, const std::vector<int>& keys) {
  std::string out;
  for (int k : keys) {
    if (!out.empty()) out += ", ";
    const Variable& v = table.vars[static_cast<std::size_t>(k)];
    out += v.name;
    out += '=';
    if (v.type == VarType::numeric) append_number(out, table.number(row, k));
    else out += table.text(row, k);
  }
  return out;
}

ByGroups form_by_groups(const Table& table, const RowNumbers& rows, const ByStatement& by) {
  ByGroups g;
  for (const ByVariable& b : by.vars) {
    int k = table.find(b.name);
    if (k < 0) throw DataError("BY variable " + b.name + " is not in data set " + table.name + ".");
    g.keys.push_back(k);
    g.descending.push_back(b.descending);
  }
  // For rows with sites A, A, B the starts become 0, 2, 3: two groups. Without BY variables no
  // rows differ, so all form one group.
  g.starts.push_back(0);
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const std::size_t a = rows[i - 1], b = rows[i];
    int order = 0;
    bool differ = false;
    for (std::size_t k = 0; k < g.keys.size(); ++k) {
      int c = compare_one(table, a, g.keys[k], table, b, g.keys[k]);
      if (c != 0) {
        differ = true;
        // Descending values 2 then 1 give c = 1 and order = -1, which is accepted.
        order = g.descending[k] ? -c : c;
        break;
      }
    }
    if (!differ) continue;
    // With NOTSORTED any change starts a group, so a value that comes back later forms another
    // one.
    if (order > 0 && !by.notsorted) {
      std::string place = "observation " + std::to_string(b + 1);
      if (std::uint32_t line = table.line_of(b)) place += " (line " + std::to_string(line) + ")";
      throw DataError("Data set " + table.name + " is not sorted by the BY variables: " + place + " has " +
                      describe_by_values(table, b, g.keys) + " after " + describe_by_values(table, a, g.keys) +
                      " of observation " + std::to_string(a + 1) + ".");
    }
    g.starts.push_back(i);
  }
  // The closing entry ends the last group; no rows means no entries, hence a count of 0.
  if (!rows.empty()) g.starts.push_back(rows.size());
  else g.starts.clear();
  return g;
}

}  // namespace kov
