/*
 * Tests the variable-grouping helpers. validate_variable_groupings is run on a table of group
 * lists, with and without -1 allowed as "unassigned", and must also leave its input unchanged.
 * make_variable_groupings is run per mode on a feature count and an intercept flag. The result
 * must hold the expected groups, draw its storage from the given allocator, and throw on
 * impossible counts.
 */
#include "model/variable_grouping.h"

#include <limits>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "common/scoped_allocator.h"

namespace norla::model {
namespace {

using entries = std::vector<index_t>;

// One case: a group list, whether -1 entries count as unassigned, and the verdict expected from
// validation.
struct validate_case {
  entries groups;
  bool allow_unassigned;
  bool valid;
};

class ValidateGroupings : public ::testing::TestWithParam<validate_case> {};

TEST_P(ValidateGroupings, AcceptsExactlyTheNumbersZeroToKMinusOne) {
  const validate_case& c = GetParam();
  EXPECT_EQ(validate_variable_groupings({c.groups.data(), static_cast<index_t>(c.groups.size())},
                                        c.allow_unassigned),
            c.valid);
}

// Valid lists use every number from 0 to k-1 with no gap: {0, 2} skips 1, {1} lacks 0, and {-1, 1}
// lacks 0 even with unassigned allowed; -2 is never accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidateGroupings,
    ::testing::Values(validate_case{{2, 0, 1, 1}, false, true},
                      validate_case{{-1, 0, -1}, true, true},
                      validate_case{{}, false, true},
                      validate_case{{-1, -1}, true, true},  // all unassigned: no groups
                      validate_case{{0, 0, 0}, false, true},
                      validate_case{{0, 2}, false, false},
                      validate_case{{1}, false, false},
                      validate_case{{-1, 0}, false, false},
                      validate_case{{-2, 0}, true, false},
                      validate_case{{-1, 1}, true, false},
                      validate_case{{3, 1, 0}, false, false}));

// Validation takes a mutable view, so this pins down that it only reads the list.
TEST(ValidateGroupings, LeavesTheCallersListUntouched) {
  const entries groups{2, 0, 1, 1};
  entries copy = groups;
  ASSERT_TRUE(validate_variable_groupings({copy.data(), 4}, false));
  EXPECT_EQ(copy, groups);
}

struct make_case {
  variable_grouping_mode mode;
  index_t num_features;
  bool regularize_intercept;
  entries expected;
};

class MakeGroupings : public ::testing::TestWithParam<make_case> {};

TEST_P(MakeGroupings, GivesTheModesDefaultGroups) {
  const make_case& c = GetParam();
  scoped_allocator scratch;
  const n_array<index_t, 1> groups =
      make_variable_groupings(&scratch, c.mode, c.num_features, c.regularize_intercept);
  EXPECT_EQ(entries(groups.begin(), groups.end()), c.expected);
  // The returned array must come from the allocator passed in, not a default one.
  EXPECT_EQ(groups.resource(), &scratch);
}

// feature_bias with a regularized intercept gives the intercept its own group, e.g. 3 features
// give {0, 0, 0, 1}. The mode all puts every variable in group 0, and none gives an empty list.
// The out-of-range mode 7 gives {0, 0} here.
INSTANTIATE_TEST_SUITE_P(
    Modes, MakeGroupings,
    ::testing::Values(make_case{variable_grouping_mode::feature_bias, 3, true, {0, 0, 0, 1}},
                      make_case{variable_grouping_mode::feature_bias, 3, false, {0, 0, 0}},
                      make_case{variable_grouping_mode::all, 3, false, {0, 0, 0}},
                      make_case{variable_grouping_mode::all, 2, true, {0, 0, 0}},
                      make_case{variable_grouping_mode::none, 3, true, {}},
                      make_case{static_cast<variable_grouping_mode>(7), 1, true, {0, 0}},
                      make_case{variable_grouping_mode::feature_bias, 0, true, {0}},
                      make_case{variable_grouping_mode::all, 0, false, {}}));

// A negative count throws, and so does the largest index_t when an intercept column must be added
// to it.
TEST(MakeGroupings, RejectsImpossibleFeatureCounts) {
  scoped_allocator scratch;
  EXPECT_THROW(make_variable_groupings(&scratch, variable_grouping_mode::all, -1, false),
               std::invalid_argument);
  EXPECT_THROW(make_variable_groupings(&scratch, variable_grouping_mode::all,
                                       std::numeric_limits<index_t>::max(), true),
               std::invalid_argument);
}

}  // namespace
}  // namespace norla::model
