// The PROFILE request from its statements: which parameters, what for each,
// their grids (the widest range and finest step over the statements that
// name them), the notes on bad names and the refusal of a missing RANGE=
// value; and the number of points of a grid.
#include <gtest/gtest.h>

#include <cmath>

#include "module/abi/constants.h"
#include "module/resample/profile_request.h"

namespace kovdorv {
namespace {

ProfileStatement statement(std::vector<std::string> names) {
  ProfileStatement s;
  for (std::string& n : names) s.parameters.names.push_back({n, {}});
  return s;
}

ProfileStatement ranged(std::vector<std::string> names, double lower, double upper, double step) {
  ProfileStatement s = statement(std::move(names));
  s.range_given = true;
  s.range_lower = lower;
  s.range_upper = upper;
  s.range_step = step;
  return s;
}

const std::vector<std::string> kParams = {"a", "growth", "c"};

TEST(ProfileRequest, GridsCoverEveryStatementThatNamesTheParameter) {
  // PROFILE a / ; PROFILE A growth / RANGE=-4 TO 4 BY 0.5
  const ProfileStatement first = statement({"a"});
  const ProfileStatement second = ranged({"A", "growth"}, -4, 4, 0.5);
  ProfileRequest r;
  std::vector<ProfileRequestNote> notes;
  ASSERT_EQ(build_profile_request({&first, &second}, kParams, r, notes), 0);
  EXPECT_TRUE(notes.empty());
  EXPECT_EQ(r.profiled, (std::vector<std::int32_t>{0, 1}));
  EXPECT_EQ(r.lower, (std::vector<double>{-4, -4}));
  EXPECT_EQ(r.upper, (std::vector<double>{4, 4}));
  EXPECT_EQ(r.step, (std::vector<double>{0.2, 0.5}));
  EXPECT_TRUE(r.want_profile_t && r.want_confidence_curve);
  EXPECT_FALSE(r.want_jackknife);
  EXPECT_EQ(r.t_flags, (std::vector<std::uint8_t>{1, 1, 0}));
}

TEST(ProfileRequest, WhatEachStatementAsksFor) {
  struct Case {
    const char* name;
    bool tplot, confcurv, jackknife, all;
    bool want_t, want_c, want_j;
  } cases[] = {
      {"no option: profile t and curve", false, false, false, false, true, true, false},
      {"JACKKNIFE alone", false, false, true, false, false, false, true},
      {"TPLOT", true, false, false, false, true, false, false},
      {"CONFCURV JACKKNIFE", false, true, true, false, false, true, true},
      {"ALL", false, false, false, true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProfileStatement s = statement({"c"});
    s.tplot = c.tplot;
    s.confcurv = c.confcurv;
    s.jackknife = c.jackknife;
    s.all = c.all;
    ProfileRequest r;
    std::vector<ProfileRequestNote> notes;
    ASSERT_EQ(build_profile_request({&s}, kParams, r, notes), 0);
    EXPECT_EQ(r.want_profile_t, c.want_t);
    EXPECT_EQ(r.want_confidence_curve, c.want_c);
    EXPECT_EQ(r.want_jackknife, c.want_j);
    EXPECT_EQ(r.jackknife_flags[2], c.want_j ? 1 : 0);
    EXPECT_EQ(r.t_flags[2], c.want_t ? 1 : 0);
    if (c.want_t || c.want_c) {
      // The default grid: -2 to 2 by 0.2.
      ASSERT_EQ(r.lower.size(), 1u);
      EXPECT_EQ(r.lower[0], -2);
      EXPECT_EQ(r.upper[0], 2);
      EXPECT_EQ(r.step[0], 0.2);
    } else {
      EXPECT_TRUE(r.lower.empty());  // the jackknife needs no grid
    }
  }
}

TEST(ProfileRequest, EmptyListUnknownNamesAndMissingRange) {
  ProfileRequest r;
  std::vector<ProfileRequestNote> notes;
  // An empty list profiles every parameter; a name that is not a parameter
  // is noted and skipped.
  const ProfileStatement all = statement({});
  const ProfileStatement bad = statement({"growth", "x"});
  ASSERT_EQ(build_profile_request({&bad, &all}, kParams, r, notes), 0);
  EXPECT_EQ(r.profiled, (std::vector<std::int32_t>{1, 0, 2}));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].number, 434);
  EXPECT_EQ(notes[0].name, "x");

  // The last PROFDATA= wins.
  ProfileStatement one = statement({"a"}), two = statement({"c"});
  DataSet* first = reinterpret_cast<DataSet*>(0x10);
  DataSet* second = reinterpret_cast<DataSet*>(0x20);
  one.profdata = {true, "p1", {}, first};
  two.profdata = {true, "p2", {}, second};
  ASSERT_EQ(build_profile_request({&one, &two}, kParams, r, notes), 0);
  EXPECT_TRUE(r.profdata_given);
  EXPECT_EQ(r.profdata_set, second);

  // RANGE= with a missing value ends the step's set-up.
  notes.clear();
  const ProfileStatement missing = ranged({"a"}, -1, missing_value(), 0.5);
  EXPECT_EQ(build_profile_request({&missing}, kParams, r, notes), 3000);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].number, 437);
}

TEST(ProfileRequest, GridCounts) {
  struct Case {
    double lower, upper, step, count;
  } cases[] = {
      {-2, 2, 0.5, 9}, {0, 1, 0.3, 4}, {-2, 2, 0.2, 21}, {0, 0, 0.5, 1}, {2, -2, 0.5, -6}, {0, 1, 0, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(profile_grid_count(c.lower, c.upper, c.step), c.count) << c.lower << " " << c.upper << " " << c.step;
}

}  // namespace
}  // namespace kovdorv
