// The data-set services end to end: module-side in-line routines and stubs,
// the host's service table, and the data library behind it.
#include "platform/data/data_services.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "module/abi/dataset_io.h"
#include "module/abi/host_globals.h"
#include "module/abi/host_services.h"
#include "platform/core/host.h"
#include "platform/core/install.h"
#include "platform/core/service_table.h"
#include "platform/data/data_test_support.h"
#include "platform/data/utility_file.h"

namespace kov {
namespace {

namespace fs = std::filesystem;
using namespace kovdorv;

// WHERE <var> = <value>.
class EqualsFilter : public ObservationFilter {
 public:
  EqualsFilter(std::string var, double value) : var_(std::move(var)), value_(value) {}
  void bind(const Table& t) override {
    // The column is looked up once for the table and kept in k_, so select() depends on bind()
    // having run first. A name that is missing throws here, before an observation is tested.
    k_ = t.find(var_);
    if (k_ < 0) throw DataError("Variable " + var_ + " is not in data set " + t.name + ".");
  }
  bool select(const Table& t, std::size_t row) override { return t.number(row, k_) == value_; }

 private:
  std::string var_;
  double value_;
  int k_ = -1;
};

// Globals because the counting services below are plain function pointers and cannot capture the
// fixture. SetUp clears them, since they outlive a single test.
int g_read_next_calls = 0;
int g_get_vars_calls = 0;
int g_put_vars_calls = 0;

class DataServices : public kov::testing::DataLibraryTest {
 protected:
  // The base set-up runs first so that these three services replace the ones already in the table.
  // Each counts the call and then does the same work as the real service, so results stay equal
  // while a test can tell whether a read, a transfer or a write took the in-line path or went
  // through the table.
  void SetUp() override {
    DataLibraryTest::SetUp();
    // Count the service-path calls.
    host_.services().serve<KOV_SVC_host_ds_read_next>(+[](IoControl* io) {
      ++g_read_next_calls;
      return kov::DataSet::of(io->stream)->read_next(io);
    });
    host_.services().serve<KOV_SVC_host_ds_get_vars>(+[](TransferMap* r, int64_t) {
      ++g_get_vars_calls;
      return Reader::of(r)->get_vars();
    });
    host_.services().serve<KOV_SVC_host_ds_put_vars>(+[](TransferMap* w, int64_t v) {
      ++g_put_vars_calls;
      return Writer::of(w)->put_vars(v);
    });
    g_read_next_calls = g_get_vars_calls = g_put_vars_calls = 0;
  }

  // Picks the error lines out of the captured log, in the order they were written. Tests that loop
  // over several paths clear the capture at each turn, or the errors of one path would be counted
  // again in the next.
  std::vector<std::string> errors() {
    std::vector<std::string> out;
    for (const LogLine& l : host_.log().captured())
      if (l.kind == LogKind::Error) out.push_back(l.text);
    return out;
  }
  // Looks a variable up through the service and checks that it exists. The check does not stop the
  // test, so after a failure the number returned is no valid variable.
  static std::int32_t var_number(kovdorv::DataSet* d, const char* name) {
    std::int32_t n = -1;
    EXPECT_EQ(host_ds_find_var(d, name, static_cast<std::int32_t>(std::strlen(name)), &n, 0), 0) << name;
    return n;
  }
};

// Nine observations in three groups of 3, 2 and 4. With w=1 selected, observations 1, 3, 4, 5, 7,
// 8 and 9 remain, which makes groups of 2, 2 and 3. Group A loses one from its middle and group C
// its first, so a selection has gaps both inside a group and at its start.
const char* kGrowth =
    "site,x,y,w\n"
    "A,1,10,1\n"
    "A,2,20,0\n"
    "A,3,30,1\n"
    "B,1,11,1\n"
    "B,2,21.5,1\n"
    "C,1,12,0\n"
    "C,2,22,1\n"
    "C,3,32,1\n"
    "C,4,0.1,1\n";

// The passes of a step over the input: per BY group a partial pass, then a
// rewind and two full passes; the trace lists what each observation loaded.
std::string run_passes(kovdorv::DataSet* input, std::vector<std::int64_t>* counts) {
  // Runs the calls in the order a step makes them: prepare the BY groups, begin the read, bind the
  // readers, then loop over groups and passes. Each pass leaves a bar in the trace and adds the
  // growth of records_read to counts, if given. Each group ends its line with the input position.
  std::int64_t out = -1;
  EXPECT_EQ(host_ds_by_prepare(input, &out, nullptr), 0);
  EXPECT_EQ(host_ds_begin_read(input), 0);
  TransferMap* reader = nullptr;
  EXPECT_EQ(host_ds_reader_create(input, 2, &reader), 0);
  double x = 0, y = 0;
  char site[4] = {};
  std::int32_t nx = -1, ny = -1, ns = -1;
  // The names differ in case from the header of the file, which has x and site, so the lookup must
  // not depend on case.
  host_ds_find_var(input, "X", 1, &nx, 0);
  host_ds_find_var(input, "y", 1, &ny, 0);
  host_ds_find_var(input, "SITE", 4, &ns, 0);
  EXPECT_EQ(host_ds_reader_bind(reader, nx, 0, &x, 8, 8, 0, 0), 0);
  EXPECT_EQ(host_ds_reader_bind(reader, ny, 0, &y, 8, 8, 0, 0), 0);
  EXPECT_NE(host_ds_reader_bind(reader, ns, 0, site, 4, 8, 0, 0), 0);  // made for 2 variables
  EXPECT_EQ(host_ds_reader_end(reader), 0);
  // A second reader on the same input: each observation is then transferred twice, once for x and
  // y and once for site. The site buffer takes 3 characters while the data has 1, so the value
  // arrives padded, as "A  ".
  TransferMap* site_reader = nullptr;
  host_ds_reader_create(input, 1, &site_reader);
  EXPECT_EQ(host_ds_reader_bind(site_reader, ns, 0, site, 3, 8, 0, 0), 0);
  host_ds_reader_end(site_reader);

  std::ostringstream trace;
  std::int32_t rc = 0;
  for (int g = 0; host_ds_next_by_group(input, rc) > 0; ++g) {
    for (int pass = 0; pass < 3; ++pass) {
      // A rewind starts every pass, including the one after the partial pass. Without it the
      // second pass would go on from the second observation of the group and not from its first.
      host_ds_rewind(input, kRewindByGroup);
      IoControl io = make_io_control(input);
      const std::int64_t before = input->records_read;
      int n = 0;
      while (host_ds_stream_read(&io) != nullptr) {
        if (transfer_observation(reader) < 0 || transfer_observation(site_reader) < 0) break;
        trace << std::string(site, 3) << ":" << x << "," << y << " ";
        // Leaves after one observation, without the read that would report the end of the group.
        // This is why a partial pass adds exactly one read-next call to the count.
        if (pass == 0 && ++n == 1) break;  // partial pass
      }
      trace << "| ";
      if (counts) counts->push_back(input->records_read - before);
    }
    std::int64_t position = 0;
    // The value is the place of the group's first observation among those selected. With 2, 2 and
    // 3 selected observations, groups A, B and C give 1, 3 and 5.
    host_ds_attr(input, kAttrInputPosition, &position);
    trace << "@" << position << "\n";
  }
  return trace.str();
}

TEST_F(DataServices, PassesOverByGroupsWithWhereAreTheSameInLineAndThroughServices) {
  write_file("growth.csv", kGrowth);
  const std::string expected =
      "A  :1,10 | A  :1,10 A  :3,30 | A  :1,10 A  :3,30 | @1\n"
      "B  :1,11 | B  :1,11 B  :2,21.5 | B  :1,11 B  :2,21.5 | @3\n"
      "C  :2,22 | C  :2,22 C  :3,32 C  :4,0.1 | C  :2,22 C  :3,32 C  :4,0.1 | @5\n";
  std::string traces[3];
  for (int path = 0; path < 3; ++path) {
    // 0: in line; 1: through the services; 2: in line, every status to the status service
    lib_->set_by(ByStatement{{{"Site", false}}, false});
    kov::DataSet* d = lib_->open_input("growth");
    d->set_where(std::make_unique<EqualsFilter>("w", 1));
    d->set_inline(path != 1);
    if (path == 2) d->stream()->flags |= kStreamReportAll;
    EXPECT_EQ(d->selected_count(), 7u);
    std::vector<std::int64_t> counts;
    g_read_next_calls = g_get_vars_calls = 0;
    traces[path] = run_passes(d->stream(), &counts);
    // Three passes for each group: 1, 2, 2 for A, 1, 2, 2 for B and 1, 3, 3 for C, 17 records in
    // all. The end-of-group reads are not in records_read.
    EXPECT_EQ(counts, (std::vector<std::int64_t>{1, 2, 2, 1, 2, 2, 1, 3, 3})) << "path " << path;
    if (path != 1) {
      EXPECT_EQ(g_read_next_calls, 0);
      EXPECT_EQ(g_get_vars_calls, 0);
    } else {
      // The six extra calls are the two full passes in each of three groups, which run until the
      // read finds the end. Transfers happen only for records that were read, one for each of the
      // two readers, hence twice 17 below.
      EXPECT_EQ(g_read_next_calls, 17 + 6);  // records read plus one end-of-group read per full pass
      EXPECT_EQ(g_get_vars_calls, 2 * 17);
    }
  }
  EXPECT_EQ(traces[0], expected);
  EXPECT_EQ(traces[1], traces[0]);
  EXPECT_EQ(traces[2], traces[0]);
  EXPECT_TRUE(errors().empty());
}

// Readers of one to six numeric variables, alone or with a character
// variable, bring the values of every observation on both paths.
TEST_F(DataServices, ReadersOfManyVariablesTransferEveryValue) {
  write_file("wide.csv",
             "a,b,c,d,e,f,g,h,i,j,s\n"
             "1,2,3,4,5,6,15,16,17,18,p\n"
             "-1.5,0,1e300,.,7,8,19,20,21,22,qq\n"
             "9,10,11,12,13,14,23,24,25,26,r\n");
  const char* names[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"};
  constexpr int kNumbers = 10;  // more than a reader copies in line
  // Opens the data set anew for each of the 40 combinations of path, reader size and text
  // variable, so no reader or position carries over from one to the next.
  for (int path = 0; path < 2; ++path)
    for (int count = 1; count <= kNumbers; ++count)
      for (int with_text = 0; with_text < 2; ++with_text) {
        lib_->set_by({});
        kov::DataSet* d = lib_->open_input("wide");
        d->set_inline(path == 0);
        // Only the second observation has e=7, so the service path also has to skip records before
        // and after the one it delivers. That is the single row 1 expected at the end.
        if (path == 1) d->set_where(std::make_unique<EqualsFilter>("e", 7));
        kovdorv::DataSet* in = d->stream();
        TransferMap* reader = nullptr;
        ASSERT_EQ(host_ds_reader_create(in, count + with_text, &reader), 0);
        double values[kNumbers];
        // Buffers start with marks that do not occur in the data. Those not bound to the reader
        // must still hold -99 or ### after each transfer, which shows that a transfer writes
        // nowhere else.
        std::fill(std::begin(values), std::end(values), -99.0);
        char text[3] = {'#', '#', '#'};
        // Bound in reverse order, so that buffers and record offsets differ.
        for (int j = count - 1; j >= 0; --j) {
          ASSERT_EQ(host_ds_reader_bind(reader, var_number(in, names[j]), 0, &values[j], 8, 8, 0, 0), 0);
        }
        if (with_text) {
          ASSERT_EQ(host_ds_reader_bind(reader, var_number(in, "s"), 0, text, 3, 8, 0, 0), 0);
        }
        ASSERT_EQ(host_ds_reader_end(reader), 0);
        host_ds_rewind(in, kRewindByGroup);
        IoControl io = make_io_control(in);
        std::vector<std::size_t> rows;
        for (std::size_t pos = 0; host_ds_stream_read(&io) != nullptr; ++pos) {
          ASSERT_EQ(transfer_observation(reader), 0);
          // Turns the position within the selection into the observation in the table.
          // observation_of counts from 1 and table rows from 0; with the selection, position 0 is
          // observation 2 and so row 1.
          const std::size_t row = d->observation_of(pos) - 1;
          rows.push_back(row);
          for (int j = 0; j < kNumbers; ++j) {
            const double expected = j < count ? d->table().number(row, j) : -99.0;
            // Compares bits, not values, so the missing d of the second row has to arrive with
            // exactly the pattern the table holds.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(values[j]), std::bit_cast<std::uint64_t>(expected))
                << "path " << path << " count " << count << " row " << row << " var " << j;
          }
          // Text comes padded with blanks to the buffer's 3 characters: "p" is expected as "p  "
          // and "qq" as "qq ".
          const std::string want =
              with_text ? (std::string(d->table().text(row, kNumbers)) + "   ").substr(0, 3) : "###";
          EXPECT_EQ(std::string(text, 3), want) << "path " << path << " count " << count << " row " << row;
        }
        EXPECT_EQ(rows, path == 0 ? (std::vector<std::size_t>{0, 1, 2}) : (std::vector<std::size_t>{1}));
      }
  EXPECT_TRUE(errors().empty());
}

// The in-line read takes records from the host's window: a fault placed in
// the middle of a pass, records without bytes, and a reader whose in-line
// flag is cleared still give what the services give.
TEST_F(DataServices, InLineReadsAtTheEdgesOfTheWindow) {
  write_file("growth.csv", kGrowth);
  lib_->set_by({});
  kov::DataSet* d = lib_->open_input("growth");
  kovdorv::DataSet* in = d->stream();
  TransferMap* reader = nullptr;
  host_ds_reader_create(in, 1, &reader);
  double x = 0;
  host_ds_reader_bind(reader, var_number(in, "x"), 0, &x, 8, 8, 0, 0);
  host_ds_reader_end(reader);
  IoControl io = make_io_control(in);

  // A fault placed after the pass has begun stops it at that observation.
  host_ds_rewind(in, kRewindByGroup);
  std::string seen;
  for (int k = 0; k < 2 && host_ds_stream_read(&io) != nullptr; ++k) {
    transfer_observation(reader);
    seen += std::to_string(static_cast<int>(x));
  }
  // Two observations have been read when the fault is set at the fourth. If the in-line path had
  // already taken the rest of the window as readable, it would run past the fault. The third must
  // still arrive, so x gives 1, 2, 3 and then the pass stops.
  d->inject_read_fault(4);
  while (host_ds_stream_read(&io) != nullptr) {
    transfer_observation(reader);
    seen += std::to_string(static_cast<int>(x));
  }
  EXPECT_EQ(seen, "123");
  EXPECT_EQ(io.operation, kIoOpReadNext);  // words of the control as the read entry wants them
  EXPECT_NE(io.flags & kIoCountRecords, 0u);
  EXPECT_EQ(in->records_read, 3);
  EXPECT_EQ(in->status, kIoReadError);
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_NE(errors()[0].find("observation 4 (line 5)"), std::string::npos) << errors()[0];
  d->inject_read_fault(0);
  host_ds_rewind(in, kRewindByGroup);
  // The in-line read has to set the operation itself. A control last used for something else would
  // otherwise reach the read service with the wrong operation once the window is used up.
  io.operation = kIoOpControl;  // left from another use of the control
  int n = 0;
  while (host_ds_stream_read(&io) != nullptr) {
    EXPECT_EQ(io.operation, kIoOpReadNext);
    ++n;
  }
  EXPECT_EQ(n, 9);
  EXPECT_EQ(in->status, kIoEnd);

  // A reader whose in-line flag is cleared goes through the service.
  reader->flags &= ~kMapReaderInline;
  g_get_vars_calls = 0;
  host_ds_rewind(in, kRewindByGroup);
  double total = 0;
  while (host_ds_stream_read(&io) != nullptr) {
    ASSERT_EQ(transfer_observation(reader), 0);
    total += x;
  }
  EXPECT_EQ(g_get_vars_calls, 9);
  EXPECT_EQ(total, 1 + 2 + 3 + 1 + 2 + 1 + 2 + 3 + 4);

  // Records without bytes: every observation is still read, on both paths.
  auto empty = std::make_shared<Table>();
  empty->name = "empty";
  // Three observations without variables give records of length zero, so the address of a record
  // does not change from one to the next and cannot tell how far the pass has come.
  empty->nobs = 3;
  empty->layout();
  for (int path = 0; path < 2; ++path) {
    // Made without a library, so this data set has no BY statement to ask for and no reporter.
    kov::DataSet e(nullptr, "empty", kov::DataSet::Role::input);
    e.attach(empty);
    e.set_inline(path == 0);
    IoControl eio = make_io_control(e.stream());
    host_ds_rewind(e.stream(), kRewindByGroup);
    int m = 0;
    while (host_ds_stream_read(&eio) != nullptr && m < 10) ++m;
    EXPECT_EQ(m, 3) << "path " << path;
    EXPECT_EQ(e.stream()->records_read, 3) << "path " << path;
  }
  // The one error is still that of the fault set earlier; reading the records without bytes added
  // none.
  EXPECT_EQ(errors().size(), 1u);
}

TEST_F(DataServices, ByOrderDescendingNotsortedAndOutOfOrderData) {
  write_file("d.csv", "g,h,v\n3,b,1\n3,a,2\n1,z,3\n2,q,4\n");
  // Walks through the groups of d.csv under the given BY statement and joins their BY lines. The
  // groups are asked for without a by_prepare call, so next_by_group must get them ready by
  // itself.
  auto groups = [&](ByStatement by) {
    lib_->set_by(std::move(by));
    kov::DataSet* d = lib_->open_input("d");
    std::string lines;
    while (host_ds_next_by_group(d->stream(), 0) > 0) lines += d->current_by_line() + ";";
    return lines;
  };
  // Not sorted: a group ends wherever g changes, whatever the direction, so 3, 3, 1, 2 makes three
  // groups.
  EXPECT_EQ(groups({{{"g", false}}, true}), "g=3;g=1;g=2;");
  // Both keys descending: (3,b), (3,a), (1,z) are in order, but g=2 after g=1 is not. The result
  // is empty because the fault is found before the first group is handed out, not when the reading
  // gets to observation 4.
  EXPECT_EQ(groups({{{"g", true}, {"h", true}}, false}), "");
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_NE(errors()[0].find("observation 4 (line 5) has g=2, h=q after g=1, h=z of observation 3"), std::string::npos)
      << errors()[0];
  // The procedure that asked for the groups fails the step with its own code.
  EXPECT_EQ(host_.rc().value(), 0);
  EXPECT_EQ(groups({}), ";");  // no BY variables: one group
  write_file("e.csv", "g,v\n");
  lib_->set_by({});
  kov::DataSet* e = lib_->open_input("e");
  // The group exists but holds nothing: the first read gives null at once, and the next call for a
  // group gives 0.
  EXPECT_EQ(host_ds_next_by_group(e->stream(), 0), 1);  // an empty data set is still one group
  IoControl io = make_io_control(e->stream());
  host_ds_rewind(e->stream(), kRewindByGroup);
  EXPECT_EQ(host_ds_stream_read(&io), nullptr);
  EXPECT_EQ(host_ds_next_by_group(e->stream(), 0), 0);
}

// The starting-value data set read in the order of the set-up, then by groups.
TEST_F(DataServices, ParameterDataSetReadingOrderAndByMatching) {
  write_file("growth.csv", kGrowth);
  // Within site C the parameters stand as bb, a and not in alphabetical order, so the test shows
  // that reading by group keeps the order of the file. The last estimate is missing.
  write_file("start.csv", "site,Parm,Est\nA,a,1\nA,bb,2\nB,a,3\nC,bb,5\nC,a,.\n");
  lib_->set_by(ByStatement{{{"site", false}}, false});
  kovdorv::DataSet* input = lib_->open_input("growth")->stream();
  kovdorv::DataSet* pdata = lib_->open_input("start")->stream();
  std::int64_t out;
  host_ds_by_prepare(input, &out, nullptr);
  host_ds_begin_read(input);

  std::int32_t est = 0, parm = 0;
  // A failed lookup leaves 0 in the variable number, and the caller can go on to try a shorter
  // name with the same variable.
  EXPECT_NE(host_ds_find_var(pdata, "Estimate", 8, &est, 0), 0);
  EXPECT_EQ(est, 0);
  EXPECT_EQ(host_ds_find_var(pdata, "Est", 3, &est, 0), 0);
  VarDescriptor* d = nullptr;
  host_ds_var_info(pdata, est, &d);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->type, kVarNumeric);
  EXPECT_NE(host_ds_find_var(pdata, "Parameter", 9, &parm, 0), 0);
  EXPECT_EQ(host_ds_find_var(pdata, "Parm", 4, &parm, 0), 0);
  EXPECT_EQ((std::pair{est, parm}), (std::pair{3, 2}));
  host_ds_var_info(pdata, parm, &d);
  EXPECT_EQ(d->type, kVarCharacter);
  EXPECT_EQ(std::string(d->name, static_cast<std::size_t>(d->name_length)), "Parm");
  // The length is that of the longest value, bb, so "a" is delivered as "a " and appears that way
  // in the strings expected below.
  const std::int32_t name_length = d->length;
  EXPECT_EQ(name_length, 2);

  host_ds_by_prepare(pdata, &out, nullptr);
  host_ds_begin_read(pdata);
  TransferMap* reader = nullptr;
  host_ds_reader_create(pdata, 2, &reader);
  double value = 0;
  char name[2];
  host_ds_reader_bind(reader, est, 0, &value, 8, 8, 0, 0);
  host_ds_reader_bind(reader, parm, 0, name, name_length, 8, 0, 0);
  host_ds_reader_end(reader);
  EXPECT_EQ(host_ds_by_compare(input, pdata), 0);

  IoControl io = make_io_control(pdata);
  // Reads to the end with the general read service. The operation is set again here because the
  // control call uses the same field of the same IoControl.
  auto read_all = [&] {
    std::string s;
    io.operation = kIoOpReadNext;
    while (host_ds_read(&io) == 0) {
      transfer_observation(reader);
      s += std::string(name, 2) + "=";
      append_number(s, value);
      s += " ";
    }
    return s;
  };
  io.operation = kIoOpControl;
  host_ds_control(&io);
  // Before any group is matched, the data set is read as a whole: all five rows in file order,
  // across the borders of the sites.
  EXPECT_EQ(read_all(), "a =1 bb=2 a =3 bb=5 a =. ");
  io.operation = kIoOpControl;
  host_ds_control(&io);

  // The matched group of each input group, through the service and in line.
  auto read_in_line = [&] {
    std::string s;
    IoControl rio = make_io_control(pdata);
    while (host_ds_stream_read(&rio) != nullptr) {
      EXPECT_EQ(transfer_observation(reader), 0);
      s += std::string(name, 2) + "=";
      append_number(s, value);
      s += " ";
    }
    return s;
  };
  // For each input group the order is match, rewind, read: by_match chooses the rows and the
  // rewind goes to the start of that choice. The second rewind lets the in-line read bring the
  // same rows again for comparison.
  std::string groups, in_line;
  while (host_ds_next_by_group(input, 0) > 0) {
    ASSERT_EQ(host_ds_by_match(input, pdata), 0);
    host_ds_rewind(pdata, kRewindMatchedGroup);
    groups += read_all() + "| ";
    host_ds_rewind(pdata, kRewindMatchedGroup);
    in_line += read_in_line() + "| ";
  }
  EXPECT_EQ(groups, "a =1 bb=2 | a =3 | bb=5 a =. | ");
  EXPECT_EQ(in_line, groups);
  EXPECT_TRUE(errors().empty());
}

TEST_F(DataServices, ByComparisonOutcomes) {
  write_file("in.csv", "g,k,v\n1,1,1\n2,1,2\n");
  // Fixes the three answers of by_compare: 0 when the BY groups can be matched, 2 when the
  // parameter data set has no BY variable and serves as a whole, and 1 when the two cannot be used
  // together.
  struct Case {
    const char* pdata;
    std::int32_t expect;
  } cases[] = {
      {"Parm,Est\na,1\n", 2},                   // no BY variable: read as a whole
      {"g,k,Parm,Est\n1,1,a,1\n2,1,a,2\n", 0},  // BY-matched
      {"g,Parm,Est\n1,a,1\n", 1},               // one BY variable of two
      {"g,k,Parm,Est\nx,1,a,1\n", 1},           // BY variable of another type
      {"g,k,Parm,Est\n2,1,a,1\n1,1,a,2\n", 1},  // not in BY order
  };
  int i = 0;
  for (const Case& c : cases) {
    // Each case has its own file, p0 to p4, so an earlier case cannot answer for a later one.
    const std::string name = "p" + std::to_string(i++);
    write_file(name + ".csv", c.pdata);
    lib_->set_by(ByStatement{{{"g", false}, {"k", false}}, false});
    kovdorv::DataSet* input = lib_->open_input("in")->stream();
    kovdorv::DataSet* pdata = lib_->open_input(name)->stream();
    std::int64_t out;
    host_ds_by_prepare(input, &out, nullptr);
    // The results of by_prepare are ignored on purpose for this check: for some cases it may fail,
    // and the comparison has to give 1 for them all the same.
    if (c.expect != 2) host_ds_by_prepare(pdata, &out, nullptr);
    EXPECT_EQ(host_ds_by_compare(input, pdata), c.expect) << c.pdata;
  }
  // A group of the input that the parameter data set does not have.
  write_file("q.csv", "g,k,Parm,Est\n1,1,a,1\n");
  kovdorv::DataSet* input = lib_->open_input("in")->stream();
  kovdorv::DataSet* pdata = lib_->open_input("q")->stream();
  std::int64_t out;
  host_ds_by_prepare(input, &out, nullptr);
  host_ds_by_prepare(pdata, &out, nullptr);
  ASSERT_GT(host_ds_next_by_group(input, 0), 0);
  // The input has the groups (1,1) and (2,1), the parameter data set only (1,1). So the first
  // match succeeds and the second has to fail.
  EXPECT_EQ(host_ds_by_match(input, pdata), 0);
  ASSERT_GT(host_ds_next_by_group(input, 0), 0);
  EXPECT_NE(host_ds_by_match(input, pdata), 0);
}

// An OUTEST=-like data set: type, label, copied BY variable, bound cells.
struct OutestCells {
  // The texts start as blanks because they are fields of fixed width without a closing null; what
  // a test does not set is then written as an empty text.
  OutestCells() {
    std::memset(type, ' ', sizeof type);
    std::memset(status, ' ', sizeof status);
    std::memset(name, ' ', sizeof name);
  }
  char type[8];
  char status[16];
  char name[32];
  double sse = 0;
  double a = 0;
};

// Defines the six variables in the order a step does: create, type and label, copied variables,
// added variables, define_end. The writer keeps the addresses of the cells in c, so c must live
// until the last row has been written; a row takes whatever the cells hold at that time.
TransferMap* define_outest(kovdorv::DataSet* out, kovdorv::DataSet* input, OutestCells& c) {
  TransferMap* w = nullptr;
  EXPECT_EQ(host_ds_create(out, 1 + 5, 32, &w), 0);
  EXPECT_NE(w, nullptr);
  host_ds_attr(out, kAttrType, const_cast<char*>("EST     "));
  // The label is passed as a two-byte length followed by the text, here 19 characters padded with
  // blanks to the 40 that the length announces. It reads back without the padding.
  char label[2 + 40];
  std::int16_t n = 40;
  std::memcpy(label, &n, 2);
  std::memset(label + 2, ' ', 40);
  std::memcpy(label + 2, "PARAMETER ESTIMATES", 19);
  host_ds_attr(out, kAttrLabel, label);
  std::int32_t site = 0;
  host_ds_find_var(input, "site", 4, &site, 0);
  // Copied before the others are added, which makes site the first column. It has no cell in c:
  // its value comes from the input data set.
  EXPECT_EQ(host_ds_copy_vars(w, input, &site, 1, 0), 0);
  VarDescriptor d;
  host_var_init(&d);
  auto add = [&](const char* name, const char* lab, std::uint8_t type, std::int32_t length, void* cell,
                 std::int32_t source_length) {
    d.name = name;
    d.name_length = static_cast<std::int16_t>(std::strlen(name));
    d.label = lab;
    d.label_length = static_cast<std::int16_t>(std::strlen(lab));
    d.type = type;
    d.length = length;
    // One descriptor is refilled for each variable, so the writer has to take what it needs from
    // it during the call.
    EXPECT_EQ(host_ds_add_var(w, &d, 0, cell, source_length, 0, nullptr), 0) << name;
  };
  add("_TYPE_", "Type of row", kVarCharacter, 8, c.type, 8);
  // The cell has 16 characters but the variable only 12, and the source length is given as 0. A
  // text that ends with a null, such as "Running", is stored up to that null.
  add("_STATUS_", "Status", kVarCharacter, 12, c.status, 0);
  // Source length 2: only the first two characters of the 32 in the cell are taken.
  add("_NAME_", "", kVarCharacter, 32, c.name, 2);
  add("_SSE_", "Objective", kVarNumeric, 8, &c.sse, 0);
  add("a", "rate, per day", kVarNumeric, 8, &c.a, 0);
  EXPECT_EQ(host_ds_define_end(w), 0);
  return w;
}

TEST_F(DataServices, OutputDataSetReadsBackEqualThroughBothPaths) {
  write_file("growth.csv", kGrowth);
  lib_->set_by(ByStatement{{{"site", false}}, false});
  kov::DataSet* in = lib_->open_input("growth");
  kov::DataSet* out = lib_->create_output("est");
  std::int64_t o;
  host_ds_by_prepare(in->stream(), &o, nullptr);
  OutestCells c;
  TransferMap* w = define_outest(out->stream(), in->stream(), c);
  std::int32_t nvars = 0;
  host_ds_attr(in->stream(), kAttrVariableCount, &nvars);
  EXPECT_EQ(nvars, 4);

  int group = 0;
  while (host_ds_next_by_group(in->stream(), 0) > 0) {
    // Groups 0 and 2 write in line and group 1 through the services, so one file holds rows from
    // both paths and a difference between them would show in the comparison.
    const bool inline_path = group % 2 == 0;
    in->set_inline(inline_path);
    out->set_inline(inline_path);
    // A pass over the group, as the final pass does, then the rows.
    host_ds_rewind(in->stream(), kRewindByGroup);
    IoControl rio = make_io_control(in->stream());
    while (host_ds_stream_read(&rio)) {}
    std::int64_t position = 0;
    host_ds_attr(in->stream(), kAttrInputPosition, &position);
    IoControl io = make_io_control(out->stream());
    std::memcpy(c.type, "ITER    ", 8);
    // The x characters after the null are there to be caught: if they were copied too, the status
    // would not read back as plain "Running".
    std::memcpy(c.status, "Running\0xxxxxxxx", 16);
    c.sse = 1.0 / 3.0 + group;
    c.a = 0.1 * (group + 1);
    EXPECT_EQ(write_output_row(w, &io, 0), 0);
    std::memcpy(c.type, "FINAL   ", 8);
    std::memcpy(c.name, "a \0", 3);
    c.sse = missing_value();
    EXPECT_EQ(write_output_row(w, &io, position), 0);
    // Blanks the name again, or the first row of the next group would carry the "a" of this
    // group's last row.
    std::memset(c.name, ' ', 3);
    ++group;
  }
  EXPECT_EQ(group, 3);
  EXPECT_GT(g_put_vars_calls, 0);
  EXPECT_EQ(host_ds_close(w), 0);
  EXPECT_EQ(host_ds_close(w), 0);  // a second close changes nothing
  EXPECT_TRUE(errors().empty());

  kov::DataSet* back = lib_->open_input("\"out/est.csv\"");
  const Table& t = back->table();
  EXPECT_EQ(t.type, "EST");
  EXPECT_EQ(t.label, "PARAMETER ESTIMATES");
  ASSERT_EQ(t.vars.size(), 6u);
  const char* names[] = {"site", "_TYPE_", "_STATUS_", "_NAME_", "_SSE_", "a"};
  const VarType types[] = {VarType::character, VarType::character, VarType::character,
                           VarType::character, VarType::numeric,   VarType::numeric};
  // The lengths 8, 12 and 32 are greater than those of the longest texts written, FINAL, Running
  // and a. Measuring the values of the CSV could not bring them back; they have to be saved with
  // the data set.
  const std::int32_t lengths[] = {1, 8, 12, 32, 8, 8};
  for (int j = 0; j < 6; ++j) {
    EXPECT_EQ(t.vars[j].name, names[j]);
    EXPECT_EQ(t.vars[j].type, types[j]) << names[j];
    EXPECT_EQ(t.vars[j].length, lengths[j]) << names[j];
  }
  EXPECT_EQ(t.vars[5].label, "rate, per day");
  EXPECT_EQ(t.vars[4].label, "Objective");
  ASSERT_EQ(t.nobs, 6u);
  const char* sites = "AABBCC";
  for (std::size_t r = 0; r < 6; ++r) {
    // Two rows for each group: rows 0 and 1 belong to A, 2 and 3 to B, 4 and 5 to C. The even row
    // is ITER with sse 1/3 plus the group number, the odd one FINAL with sse missing.
    const int g = static_cast<int>(r / 2);
    EXPECT_EQ(t.text(r, 0), std::string(1, sites[r])) << r;
    EXPECT_EQ(t.text(r, 1), r % 2 ? "FINAL" : "ITER") << r;
    EXPECT_EQ(t.text(r, 2), "Running") << r;
    EXPECT_EQ(t.text(r, 3), r % 2 ? "a" : "") << r;
    if (r % 2) EXPECT_EQ(std::bit_cast<std::uint64_t>(t.number(r, 4)), kMissingBits);
    else EXPECT_EQ(t.number(r, 4), 1.0 / 3.0 + g);
    EXPECT_EQ(t.number(r, 5), 0.1 * (g + 1));
  }
  EXPECT_FALSE(fs::exists(dir_ / "out" / "est.csv.tmp"));
}

TEST_F(DataServices, ReadFaultIsReportedAndFailsTheStepOnBothPaths) {
  write_file("growth.csv", kGrowth);
  for (int path = 0; path < 4; ++path) {
    // 0: in line; 1: through the services; 2, 3: the same with a selection
    host_.begin_step();
    host_.log().clear_captured();
    lib_->set_by(ByStatement{{{"site", false}}, false});
    kov::DataSet* d = lib_->open_input("growth");
    if (path >= 2) d->set_where(std::make_unique<EqualsFilter>("w", 1));
    d->set_inline(path % 2 == 0);
    // The number counts observations of the file, not of the selection. Observation 5 has w=1 and
    // is the second of group B with or without the selection, so all four paths read one record
    // and then fail.
    d->inject_read_fault(5);  // second observation of group B
    ASSERT_GT(host_ds_next_by_group(d->stream(), 0), 0);
    ASSERT_GT(host_ds_next_by_group(d->stream(), 0), 0);
    host_ds_rewind(d->stream(), kRewindByGroup);
    IoControl io = make_io_control(d->stream());
    int n = 0;
    while (host_ds_stream_read(&io)) ++n;
    EXPECT_EQ(n, 1);
    ASSERT_EQ(errors().size(), 1u) << path;
    EXPECT_NE(errors()[0].find("observation 5 (line 6) of data set growth"), std::string::npos) << errors()[0];
    EXPECT_EQ(host_.rc().value(), kMemoryErrorRc);
  }
}

TEST_F(DataServices, WriteFaultIsReportedAndTheDataSetIsNotSaved) {
  write_file("growth.csv", kGrowth);
  for (int path = 0; path < 2; ++path) {
    host_.begin_step();
    host_.log().clear_captured();
    kov::DataSet* in = lib_->open_input("growth");
    const std::string name = "est" + std::to_string(path);
    kov::DataSet* out = lib_->create_output(name);
    out->set_inline(path == 0);
    OutestCells c;
    TransferMap* w = define_outest(out->stream(), in->stream(), c);
    out->set_inline(path == 0);
    out->inject_write_fault(2);
    IoControl io = make_io_control(out->stream());
    // Only the second row meets the fault. The third is accepted, but the failure is remembered,
    // so close refuses to save. That gives two errors: one for the row and one for the data set.
    EXPECT_EQ(write_output_row(w, &io, 0), 0);
    EXPECT_NE(write_output_row(w, &io, 0), 0);
    EXPECT_EQ(write_output_row(w, &io, 0), 0);  // writing goes on
    EXPECT_NE(host_ds_close(w), 0);
    const auto e = errors();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_NE(e[0].find("Could not write row 2 of data set " + name), std::string::npos) << e[0];
    EXPECT_NE(e[1].find("was not saved"), std::string::npos) << e[1];
    EXPECT_EQ(host_.rc().value(), kMemoryErrorRc);
    EXPECT_FALSE(fs::exists(dir_ / "out" / (name + ".csv")));
  }
}

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  // Opened as binary, so the comparison is of the bytes as they stand in the file.
  ss << in.rdbuf();
  return ss.str();
}

// Files of the output folder whose names start with `stem`.
std::vector<std::string> files_of(const fs::path& dir, const std::string& stem) {
  std::vector<std::string> out;
  // With the error code a folder that does not exist gives an empty list and not an exception. The
  // result is sorted because the order of a directory listing is not fixed.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().rfind(stem, 0) == 0) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A data set larger than the library keeps in memory goes ahead to its
// temporary file in pieces; the saved files are those of one written whole,
// a failed one leaves no file, and one never closed leaves none either.
TEST_F(DataServices, DataSetWrittenAheadInPiecesSavesTheSameFiles) {
  write_file("growth.csv", kGrowth);
  constexpr int kRows = 11;
  // Writes the same 11 rows into whichever library it is given; fault_row 0 means no fault. The
  // values depend on the row alone, so two runs can be compared byte by byte. They include a
  // missing value in row 4 and a negative zero for a in row 0.
  auto write_rows = [&](DataLibrary& lib, const std::string& name, std::size_t fault_row, bool close) {
    kov::DataSet* in = lib.open_input("growth");
    kov::DataSet* out = lib.create_output(name);
    OutestCells c;
    TransferMap* w = define_outest(out->stream(), in->stream(), c);
    if (fault_row != 0) out->inject_write_fault(fault_row);
    IoControl io = make_io_control(out->stream());
    for (int r = 0; r < kRows; ++r) {
      std::memcpy(c.type, r % 3 ? "ITER    " : "FINAL   ", 8);
      c.sse = r == 4 ? missing_value() : 1.0 / (r + 3);
      c.a = -0.1 * r;
      write_output_row(w, &io, 0);
    }
    return close ? host_ds_close(w) : 0;
  };
  // Written whole: the reference files.
  ASSERT_EQ(write_rows(*lib_, "whole", 0, true), 0);
  const std::string csv = file_text(dir_ / "out" / "whole.csv");
  std::string meta = file_text(dir_ / "out" / "whole.meta.json");
  ASSERT_NE(meta.find("\"whole\""), std::string::npos);
  // The description names its data set. Both names have five letters, so after this exchange the
  // two texts must agree in every byte.
  meta.replace(meta.find("\"whole\""), 7, "\"piece\"");
  // The last data set the library made is the output "whole", whose record length turns the
  // numbers of rows below into bytes. Three records, for example, cut the 11 rows into pieces of
  // 3, 3, 3 and 2.
  const std::size_t record = static_cast<std::size_t>(lib_->data_sets().back()->stream()->record_length);
  // Pieces of one row, of three rows, one piece ending with the last row, and
  // one never full (in a block of whole large pages); written by the step's
  // thread and by three workers.
  for (std::size_t spill : {std::size_t{1}, 3 * record, kRows * record, kov::kMappedBlock / 2})
    for (unsigned workers : {0u, 3u}) {
      SCOPED_TRACE(std::to_string(spill) + " bytes, " + std::to_string(workers) + " workers");
      // Empties the output folder for each of the eight rounds, so that files from an earlier
      // round cannot pass for those of this one.
      fs::remove_all(dir_ / "out");
      host_.begin_step();
      host_.log().clear_captured();
      DataLibraryOptions o;
      o.data_dir = dir_;
      o.out_dir = dir_ / "out";
      o.spill_bytes = spill;
      o.spool_workers = workers;
      {
        // The library lives only in this block. The check for the data set "open" comes after the
        // block because its temporary file may stay until the library is destroyed.
        DataLibrary lib(o, reporter_);
        ASSERT_EQ(write_rows(lib, "piece", 0, true), 0);
        EXPECT_TRUE(errors().empty());
        EXPECT_EQ(file_text(dir_ / "out" / "piece.csv"), csv);
        EXPECT_EQ(file_text(dir_ / "out" / "piece.meta.json"), meta);
        EXPECT_EQ(files_of(dir_ / "out", "piece"), (std::vector<std::string>{"piece.csv", "piece.meta.json"}));

        // A row that cannot be written after pieces went ahead: nothing saved.
        EXPECT_NE(write_rows(lib, "failed", 8, true), 0);
        EXPECT_TRUE(files_of(dir_ / "out", "failed").empty());
        // A data set the step never closes leaves no file behind.
        write_rows(lib, "open", 0, false);
      }
      EXPECT_TRUE(files_of(dir_ / "out", "open").empty());
    }
}

// A control that names a record: that record is written as it stands.
TEST_F(DataServices, WriteOfANamedRecordCopiesItIntoTheStream) {
  write_file("growth.csv", kGrowth);
  kov::DataSet* in = lib_->open_input("growth");
  kov::DataSet* out = lib_->create_output("copy");
  OutestCells c;
  TransferMap* w = define_outest(out->stream(), in->stream(), c);
  // Builds a record by hand, blanks first and then three values at the offsets of the table.
  // put_vars is not called, so the cells in c play no part: what reads back can only come from
  // this record.
  std::vector<std::byte> record(static_cast<std::size_t>(out->stream()->record_length), std::byte{' '});
  const Table& t = out->table();
  const double sse = 2.75, a = -1.5;
  std::memcpy(record.data() + t.vars[4].offset, &sse, 8);
  std::memcpy(record.data() + t.vars[5].offset, &a, 8);
  std::memcpy(record.data() + t.vars[1].offset, "COPY    ", 8);
  IoControl io = make_io_control(out->stream());
  io.record = record.data();
  EXPECT_EQ(host_ds_stream_write(&io), 0);
  ASSERT_EQ(t.nobs, 1u);
  EXPECT_EQ(t.number(0, 4), 2.75);
  EXPECT_EQ(t.number(0, 5), -1.5);
  EXPECT_EQ(t.text(0, 1), "COPY");
  EXPECT_EQ(host_ds_close(w), 0);
}

TEST_F(DataServices, SaveFailureLeavesNoFile) {
  write_file("growth.csv", kGrowth);
  DataLibraryOptions o;
  o.data_dir = dir_;
  o.out_dir = dir_ / "blocked";
  DataLibrary lib(o, reporter_);
  kov::DataSet* in = lib.open_input("growth");
  kov::DataSet* out = lib.create_output("est");
  // The folder could take the file when the data set was made (a folder that
  // cannot is refused then); it is replaced by a file before the save.
  std::filesystem::remove_all(dir_ / "blocked");
  write_file("blocked", "a file where the output folder should be");
  OutestCells c;
  TransferMap* w = define_outest(out->stream(), in->stream(), c);
  IoControl io = make_io_control(out->stream());
  write_output_row(w, &io, 0);
  // The rows themselves were accepted; the failure shows only at close, which reports it once and
  // raises the return code of the step.
  EXPECT_NE(host_ds_close(w), 0);
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_NE(errors()[0].find("Could not save data set est"), std::string::npos) << errors()[0];
  EXPECT_EQ(host_.rc().value(), kMemoryErrorRc);
}

// A writer made for fewer variables than the step defines: the variable
// that does not fit is refused, and the data set leaves no file at all
// (not a header over rows that lack it).
TEST_F(DataServices, ADataSetWhoseVariablesDoNotAllFitIsNotSaved) {
  write_file("growth.csv", kGrowth);
  kov::DataSet* in = lib_->open_input("growth");
  kov::DataSet* out = lib_->create_output("short");
  TransferMap* w = nullptr;
  // Room for two variables: site takes the first place and A the second, so B is one too many.
  ASSERT_EQ(host_ds_create(out->stream(), 2, 0, &w), 0);
  std::int32_t site = 0;
  host_ds_find_var(in->stream(), "site", 4, &site, 0);
  EXPECT_EQ(host_ds_copy_vars(w, in->stream(), &site, 1, 0), 0);
  double a = 1, b = 2;
  VarDescriptor d;
  host_var_init(&d);
  d.name = "A";
  d.name_length = 1;
  d.type = kVarNumeric;
  d.length = 8;
  EXPECT_EQ(host_ds_add_var(w, &d, 0, &a, 0, 0, nullptr), 0);
  d.name = "B";
  EXPECT_NE(host_ds_add_var(w, &d, 0, &b, 0, 0, nullptr), 0);
  // The definition and the row go on as in a step that ignores the refusal. The data set has to
  // remember it and let close fail.
  host_ds_define_end(w);
  IoControl io = make_io_control(out->stream());
  host_ds_put_vars(w, 0);
  host_ds_stream_write(&io);
  EXPECT_NE(host_ds_close(w), 0);
  EXPECT_NE(errors().at(0).find("was made for 2 variables"), std::string::npos) << errors().at(0);
  EXPECT_TRUE(files_of(dir_ / "out", "short").empty());
}

TEST_F(DataServices, UtilityFilesRoundTrip) {
  // The checks on raw bytes fix the layout of the request: the name at offset 0x52 padded to 8
  // characters, blanks at 0x00 and 0x32, a zero at 0x08. Code that reads the request by offsets
  // depends on these places.
  UtilityOpenRequest req = make_utility_open_request();
  const auto* raw = reinterpret_cast<const unsigned char*>(&req);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw + 0x52), 8), "UTILITY ");
  EXPECT_EQ(raw[0x00], ' ');
  EXPECT_EQ(raw[0x32], ' ');
  EXPECT_EQ(raw[0x08], 0);
  UtilityFile* f = nullptr;
  ASSERT_EQ(host_util_open(&f, &req), 0);
  ASSERT_NE(f, nullptr);
  host_util_rewind(f, 0);
  double rec[5];
  for (int i = 0; i < 3; ++i) {
    for (int k = 0; k < 5; ++k) rec[k] = i * 10 + k + 0.1;
    EXPECT_EQ(host_util_write(f, rec, 40), 0);
  }
  // The records of this file have 40 bytes, five doubles. A write of another length is refused and
  // leaves the records already there as they were, as the reading below shows.
  EXPECT_NE(host_util_write(f, rec, 39), 0);
  host_util_rewind(f, 0);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(host_util_read(f, rec, 40), 0);
    for (int k = 0; k < 5; ++k) EXPECT_EQ(rec[k], i * 10 + k + 0.1);
  }
  // A read past the end fails and also overwrites the buffer with missing values, so a caller that
  // overlooks the status does not compute with the last record again.
  EXPECT_NE(host_util_read(f, rec, 40), 0);  // past the end: missing values
  EXPECT_EQ(std::bit_cast<std::uint64_t>(rec[0]), kMissingBits);
  // Set directly in the open file: the next write fails although its length is right.
  f->write_fault = 4;
  EXPECT_NE(host_util_write(f, rec, 40), 0);
  host_util_close(f, 1);

  std::memcpy(req.name, "OTHER   ", 8);
  // Gives f a value that is not null before the call, so that the null afterwards proves that a
  // refused open clears it.
  f = reinterpret_cast<UtilityFile*>(&req);
  EXPECT_LT(host_util_open(&f, &req), 0);
  EXPECT_EQ(f, nullptr);
}

TEST_F(DataServices, LibraryFindsDataByNameAndReportsWhatIsMissing) {
  write_file("Growth.csv", "a\n1\n");
  EXPECT_EQ(lib_->open_input("GROWTH")->table().nobs, 1u);  // names do not depend on case
  // A try block and not EXPECT_THROW, because the text is checked too: the message has to name the
  // file that was looked for.
  try {
    lib_->open_input("nothere");
    ADD_FAILURE();
  } catch (const DataError& e) {
    EXPECT_NE(std::string(e.what()).find("nothere.csv"), std::string::npos) << e.what();
  }
  EXPECT_THROW(lib_->open_input("bad name"), DataError);
  EXPECT_THROW(lib_->create_output("1x"), DataError);
  write_file("w.csv", "a,b\n1,2\n");
  kov::DataSet* d = lib_->open_input("w");
  // The filter is bound as soon as it is set, so an unknown variable is reported here and not at
  // the first read.
  EXPECT_THROW(d->set_where(std::make_unique<EqualsFilter>("zz", 1)), DataError);
}

}  // namespace
}  // namespace kov
