/*
 * Tests how variable_mapping turns a grouping into numbered groups and fixed-value records. Each
 * grouping entry is either a group number or a fixed double. The tests also cover how expand fills
 * a full variable vector from one value per group, and which groupings the constructor rejects.
 * Most tests share the fixed_and_grouped layout. Rejections run as a parameterised suite, whose
 * case names both print the cases and name the generated tests.
 */
#include "model/variable_mapping.h"

#include <cmath>
#include <exception>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

namespace norla::model {
namespace {

using entries = std::vector<index_t>;

variable_grouping fixed_and_grouped() {
  // Variables 0 .. 5: groups 1, 0, 1, fixed 0.5, group 0, fixed 0.5.
  return {index_t{1}, index_t{0}, index_t{1}, 0.5, index_t{0}, 0.5};
}

// Copies a group's index view into a vector so that EXPECT_EQ can compare it with a literal and
// print it on failure.
entries to_vector(n_array_view<const index_t, 1> view) { return {view.begin(), view.end()}; }

TEST(VariableMapping, ListsGroupsInNumberOrderAndFixedValuesWithTheirVariables) {
  const variable_mapping mapping(6, fixed_and_grouped());
  EXPECT_EQ(mapping.num_variables(), 6);
  EXPECT_EQ(mapping.num_fixed(), 2);
  ASSERT_EQ(mapping.num_groups(), 2);
  // A group lists its variables in increasing index order: entries equal to 0 sit at variables 1
  // and 4.
  EXPECT_EQ(to_vector(mapping.group(0)), (entries{1, 4}));
  EXPECT_EQ(to_vector(mapping.group(1)), (entries{0, 2}));
  ASSERT_EQ(mapping.fixed().size(), 1u);
  EXPECT_EQ(mapping.fixed()[0].value, 0.5);
  // num_fixed counts fixed variables (2), while fixed() holds one record per distinct value (1),
  // so both 0.5 entries share a record.
  EXPECT_EQ(mapping.fixed()[0].variables, (entries{3, 5}));
}

TEST(VariableMapping, FixedValuesAreSortedAndEqualValuesShareARecord) {
  // Entries are 2.0, −1.0, group 0, 2.0, −1.0: four fixed variables but only two distinct values,
  // and the records come out in ascending value order.
  const variable_mapping mapping(5, {2.0, -1.0, index_t{0}, 2.0, -1.0});
  EXPECT_EQ(mapping.num_fixed(), 4);
  ASSERT_EQ(mapping.fixed().size(), 2u);
  EXPECT_EQ(mapping.fixed()[0].value, -1.0);
  EXPECT_EQ(mapping.fixed()[0].variables, (entries{1, 4}));
  EXPECT_EQ(mapping.fixed()[1].value, 2.0);
  EXPECT_EQ(mapping.fixed()[1].variables, (entries{0, 3}));
}

TEST(VariableMapping, OnlyFixedOrNoVariablesGiveNoGroups) {
  const variable_mapping fixed_only(2, {0.0, 3.0});
  EXPECT_EQ(fixed_only.num_groups(), 0);
  EXPECT_EQ(fixed_only.num_fixed(), 2);
  // Zero variables with an empty grouping is accepted and yields an empty mapping rather than an
  // error.
  const variable_mapping none(0, {});
  EXPECT_EQ(none.num_groups(), 0);
  EXPECT_TRUE(none.fixed().empty());
}

TEST(VariableMapping, ExpandWritesGroupValuesThenFixedValues) {
  const variable_mapping mapping(6, fixed_and_grouped());
  const std::vector<double> values{7.0, 9.0};
  std::vector<double> out(6, -100.0);
  // Trace: values[0] = 7.0 fills group 0 (variables 1, 4), values[1] = 9.0 fills group 1
  // (variables 0, 2), and 0.5 goes to 3 and 5. Every slot is written, so none of the −100.0 fill
  // survives.
  mapping.expand({values.data(), 2}, {out.data(), 6});
  EXPECT_EQ(out, (std::vector<double>{9.0, 7.0, 9.0, 0.5, 7.0, 0.5}));
}

TEST(VariableMapping, ExpandRejectsViewsOfTheWrongSize) {
  const variable_mapping mapping(6, fixed_and_grouped());
  std::vector<double> values{7.0, 9.0, 11.0};
  std::vector<double> out(7);
  // expand needs exactly num_groups values (2) and num_variables outputs (6), and throws when
  // either count is too many or too few.
  EXPECT_THROW(mapping.expand({values.data(), 3}, {out.data(), 6}), std::invalid_argument);
  EXPECT_THROW(mapping.expand({values.data(), 1}, {out.data(), 6}), std::invalid_argument);
  EXPECT_THROW(mapping.expand({values.data(), 2}, {out.data(), 7}), std::invalid_argument);
  EXPECT_THROW(mapping.expand({values.data(), 2}, {out.data(), 5}), std::invalid_argument);
  // group accepts only 0 .. num_groups − 1, and negative indices throw as well.
  EXPECT_THROW(mapping.group(2), std::out_of_range);
  EXPECT_THROW(mapping.group(-1), std::out_of_range);
}

struct rejected_case {
  const char* name;
  index_t num_variables;
  variable_grouping grouping;
};

// Lets gtest print a failing case by its name instead of dumping its bytes.
void PrintTo(const rejected_case& c, std::ostream* os) { *os << c.name; }

class RejectedMapping : public ::testing::TestWithParam<rejected_case> {};

TEST_P(RejectedMapping, ThrowsInvalidVariableMapping) {
  const rejected_case& c = GetParam();
  EXPECT_THROW(variable_mapping(c.num_variables, c.grouping), invalid_variable_mapping);
}

// The rejected cases fix these rules. Group numbers must be non-negative and cover 0 .. k − 1 with
// none skipped, and fixed entries between them do not fill a gap. The entry count must equal the
// variable count, which itself must not be negative, and fixed values must not be NaN.
INSTANTIATE_TEST_SUITE_P(
    BadGroupings, RejectedMapping,
    ::testing::Values(
        rejected_case{"gap", 2, {index_t{0}, index_t{2}}},
        rejected_case{"no_group_zero", 1, {index_t{1}}},
        rejected_case{"gap_beside_fixed", 3, {index_t{0}, 1.0, index_t{2}}},
        rejected_case{"minus_one", 2, {index_t{-1}, index_t{0}}},
        rejected_case{"negative_after_zero", 2, {index_t{0}, index_t{-3}}},
        rejected_case{"fewer_entries_than_variables", 3, {index_t{0}, index_t{0}}},
        rejected_case{"more_entries_than_variables", 1, {index_t{0}, index_t{0}}},
        rejected_case{"negative_variable_count", -1, {}},
        rejected_case{"nan_fixed_value", 2, {index_t{0}, std::nan("")}}),
    [](const ::testing::TestParamInfo<rejected_case>& info) { return info.param.name; });

TEST(InvalidVariableMapping, IsADataFreeStdExceptionNamedByWhat) {
  try {
    variable_mapping(2, {index_t{0}, index_t{2}});
    FAIL() << "no exception";
  } catch (const std::exception& error) {
    // The exception carries no data: what() returns just the class name.
    EXPECT_EQ(std::string(error.what()), "invalid_variable_mapping");
  }
  static_assert(std::is_base_of_v<std::exception, invalid_variable_mapping>);
}

}  // namespace
}  // namespace norla::model
