/*
 * Tests centred_norm, compute_target_scaling, regression_model_normalizer,
 * classification_model_normalizer and invalid_target_error. A normalizer is built once from
 * training targets and features, keeping means, scales and, for classification, sorted labels;
 * normalize_features and normalize_targets then apply those kept statistics to data of a checked
 * shape. With an intercept the feature output has one column more than the input, with mean 0 and
 * scale sqrt(n). The local matrix helper lays columns end to end, the column-major order the views
 * carry.
 */
#include <cmath>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/classification_model_normalizer.h"
#include "model/feature_scaling.h"
#include "model/regression_model_normalizer.h"

namespace norla::model {
namespace {

// A column-major matrix built from its columns.
struct matrix {
  index_t rows;
  index_t cols;
  std::vector<double> data;

  // Row count comes from the first column, so every column must have that length; an empty list
  // gives a 0 x 0 matrix.
  explicit matrix(std::vector<std::vector<double>> columns)
      : rows(columns.empty() ? 0 : static_cast<index_t>(columns[0].size())),
        cols(static_cast<index_t>(columns.size())) {
    for (const auto& column : columns) data.insert(data.end(), column.begin(), column.end());
  }
  // Fills with -7.0, so an output entry left unwritten would not match any expected value below.
  matrix(index_t r, index_t c) : rows(r), cols(c), data(static_cast<std::size_t>(r * c), -7.0) {}
  n_array_view<const double, 2> view() const { return {data.data(), rows, cols}; }
  n_array_view<double, 2> view() { return {data.data(), rows, cols}; }
  // Column-major: with 4 rows, entry (1, 2) is data[1 + 2 * 4] = data[9].
  double operator()(index_t i, index_t j) const { return data[static_cast<std::size_t>(i + j * rows)]; }
};

n_array_view<const double, 1> view_of(const std::vector<double>& v) {
  return {v.data(), static_cast<index_t>(v.size())};
}
n_array_view<double, 1> view_of(std::vector<double>& v) {
  return {v.data(), static_cast<index_t>(v.size())};
}

// Default options; the tests below show they centre and scale both features and target and add an
// intercept column.
constexpr regression_model_normalizer_options all_on{};

struct centred_norm_case {
  const char* name;
  std::vector<double> values;
  double mean;
  double expected;
};

// Prints only the name, so gtest reports the case by name rather than by raw bytes.
void PrintTo(const centred_norm_case& c, std::ostream* os) { *os << c.name; }

class CentredNorm : public ::testing::TestWithParam<centred_norm_case> {};

// Deviations whose squares overflow or underflow still give the norm.
TEST_P(CentredNorm, HoldsAtEveryMagnitude) {
  const auto& c = GetParam();
  const double norm = centred_norm({c.values.data(), static_cast<index_t>(c.values.size())}, c.mean);
  // NaN compares unequal to itself, so a NaN expectation needs isnan rather than EXPECT_DOUBLE_EQ.
  if (std::isnan(c.expected)) {
    EXPECT_TRUE(std::isnan(norm));
  } else {
    EXPECT_DOUBLE_EQ(norm, c.expected);
  }
}

// In huge the squares 9e600, 1e600 and 4e600 overflow a double, yet the norm is sqrt(14) * 1e300;
// in tiny the squares underflow, yet the norm is 5e-300.
INSTANTIATE_TEST_SUITE_P(
    Cases, CentredNorm,
    ::testing::Values(
        centred_norm_case{"ordinary", {1.0, 5.0}, 3.0, std::sqrt(8.0)},
        centred_norm_case{"huge", {3e300, -1e300, -2e300}, 0.0, std::sqrt(14.0) * 1e300},
        centred_norm_case{"tiny", {3e-300, -4e-300}, 0.0, 5e-300},
        centred_norm_case{"zero", {2.0, 2.0}, 2.0, 0.0},
        centred_norm_case{"empty", {}, 0.0, 0.0},
        centred_norm_case{"infinite", {1.0, INFINITY}, 0.0, INFINITY},
        centred_norm_case{"nan", {1.0, NAN}, 0.0, NAN}),
    [](const auto& info) { return std::string(info.param.name); });

// For ordinary magnitudes the result must equal the sqrt of a plain left-to-right sum exactly, so
// guarding against overflow does not change common results.
TEST(CentredNorm, OrdinaryDataGivesThePlainSumBitForBit) {
  const std::vector<double> values = {0.1, -2.7, 3.3, 1e-3, 7.25};
  const double mean = 0.4;
  double sum = 0.0;
  for (const double x : values) sum += (x - mean) * (x - mean);
  EXPECT_EQ(centred_norm({values.data(), 5}, mean), std::sqrt(sum));
}

// Column 0 has mean 4 and deviations -3, -2, 0, 5, whose squares sum to 38; column 1 has mean 1.5.
TEST(RegressionNormalizer, CentredScaledColumnsHaveZeroMeanAndUnitNorm) {
  const matrix x({{1.0, 2.0, 4.0, 9.0}, {-3.0, 0.5, 0.5, 8.0}});
  const std::vector<double> y{1.0, 2.0, 3.0, 4.0};
  const regression_model_normalizer normalizer(all_on, view_of(y), x.view());
  // Two features plus the intercept column.
  ASSERT_EQ(normalizer.num_normalized_features(), 3);
  matrix out(4, 3);
  normalizer.normalize_features(x.view(), out.view());
  for (index_t j = 0; j < 2; ++j) {
    double sum = 0.0, squares = 0.0;
    for (index_t i = 0; i < 4; ++i) {
      sum += out(i, j);
      squares += out(i, j) * out(i, j);
    }
    EXPECT_NEAR(sum, 0.0, 1e-15);
    EXPECT_NEAR(squares, 1.0, 1e-15);
  }
  // The intercept column: mean 0, scale sqrt(4), so 1/2 in every row.
  EXPECT_EQ(normalizer.means()[2], 0.0);
  EXPECT_EQ(normalizer.scales()[2], 2.0);
  for (index_t i = 0; i < 4; ++i) EXPECT_EQ(out(i, 2), 0.5);
  EXPECT_DOUBLE_EQ(normalizer.means()[0], 4.0);
  EXPECT_DOUBLE_EQ(normalizer.scales()[0], std::sqrt(9.0 + 4.0 + 0.0 + 25.0));
}

// The centred norm of a constant column is 0; scale 1 replaces it so nothing is divided by zero,
// and the two output columns hold the feature and the intercept.
TEST(RegressionNormalizer, ConstantColumnGetsScaleOneAndNormalizesToZeros) {
  const matrix x({{3.5, 3.5, 3.5}});
  const std::vector<double> y{0.0, 1.0, 2.0};
  const regression_model_normalizer normalizer(all_on, view_of(y), x.view());
  EXPECT_EQ(normalizer.scales()[0], 1.0);
  matrix out(3, 2);
  normalizer.normalize_features(x.view(), out.view());
  for (index_t i = 0; i < 3; ++i) EXPECT_EQ(out(i, 0), 0.0);
}

// Without centring the scale is the raw norm sqrt(9 + 16) = 5; 3 / 5 and 4 / 5 round to the
// literals 0.6 and 0.8, so exact equality holds.
TEST(RegressionNormalizer, ScalingWithoutCentringUsesTheRawNorm) {
  regression_model_normalizer_options options;
  options.center_features = false;
  options.fit_intercept = false;
  const matrix x({{3.0, 4.0}});
  const std::vector<double> y{0.0, 0.0};
  const regression_model_normalizer normalizer(options, view_of(y), x.view());
  EXPECT_EQ(normalizer.num_normalized_features(), 1);
  EXPECT_EQ(normalizer.means()[0], 0.0);
  EXPECT_EQ(normalizer.scales()[0], 5.0);
  matrix out(2, 1);
  normalizer.normalize_features(x.view(), out.view());
  EXPECT_EQ(out(0, 0), 0.6);
  EXPECT_EQ(out(1, 0), 0.8);
}

TEST(RegressionNormalizer, SwitchesOffLeaveDataAsItIs) {
  // Every option off: features and targets must come back bit for bit, with target mean 0 and
  // scale 1.
  const regression_model_normalizer_options off{false, false, false, false, false};
  const matrix x({{3.0, -4.0}, {1e9, 2.0}});
  const std::vector<double> y{10.0, 20.0};
  const regression_model_normalizer normalizer(off, view_of(y), x.view());
  matrix out(2, 2);
  normalizer.normalize_features(x.view(), out.view());
  EXPECT_EQ(out.data, x.data);
  std::vector<double> ny(2);
  normalizer.normalize_targets(view_of(y), view_of(ny));
  EXPECT_EQ(ny, y);
  EXPECT_EQ(normalizer.target_mean(), 0.0);
  EXPECT_EQ(normalizer.target_scale(), 1.0);
}

// Targets 1 and 3 have mean 2 and deviations of plus and minus 1, so the scale is sqrt(2).
TEST(RegressionNormalizer, TargetsAreCentredAndScaled) {
  const matrix x({{0.0, 1.0}});
  const std::vector<double> y{1.0, 3.0};
  const regression_model_normalizer normalizer(all_on, view_of(y), x.view());
  EXPECT_EQ(normalizer.target_mean(), 2.0);
  EXPECT_EQ(normalizer.target_scale(), std::sqrt(2.0));
  std::vector<double> out(2);
  normalizer.normalize_targets(view_of(y), view_of(out));
  EXPECT_DOUBLE_EQ(out[0], -1.0 / std::sqrt(2.0));
  EXPECT_DOUBLE_EQ(out[1], 1.0 / std::sqrt(2.0));

  // Constant targets have a centred norm of 0, so the scale falls back to 1 as for features.
  const std::vector<double> constant{4.0, 4.0};
  const target_scaling scaling = compute_target_scaling(all_on, view_of(constant));
  EXPECT_EQ(scaling.mean, 4.0);
  EXPECT_EQ(scaling.scale, 1.0);
}

TEST(RegressionNormalizer, MeansAreCompensatedSums) {
  // A plain (or Kahan) sum loses the 3 entirely.
  const matrix x({{1e100, 3.0, -1e100}});
  const std::vector<double> y{1e100, 3.0, -1e100};
  regression_model_normalizer_options options;
  // Scaling is off so the means are the only statistic checked; the exact mean is (1e100 + 3 -
  // 1e100) / 3 = 1.
  options.scale_features = false;
  options.scale_target = false;
  const regression_model_normalizer normalizer(options, view_of(y), x.view());
  EXPECT_EQ(normalizer.means()[0], 1.0);
  EXPECT_EQ(normalizer.target_mean(), 1.0);
}

// The training column 1, 3 gives mean 2 and scale sqrt(2); new values 2, 5, -1 map to 0, 3 /
// sqrt(2) and -3 / sqrt(2).
TEST(RegressionNormalizer, NormalizesNewDataWithTheTrainingStatistics) {
  regression_model_normalizer_options options;
  options.fit_intercept = false;
  const matrix train({{1.0, 3.0}});
  const std::vector<double> y{0.0, 2.0};
  const regression_model_normalizer normalizer(options, view_of(y), train.view());
  const matrix fresh({{2.0, 5.0, -1.0}});
  matrix out(3, 1);
  normalizer.normalize_features(fresh.view(), out.view());
  const double s = std::sqrt(2.0);
  EXPECT_DOUBLE_EQ(out(0, 0), 0.0);
  EXPECT_DOUBLE_EQ(out(1, 0), 3.0 / s);
  EXPECT_DOUBLE_EQ(out(2, 0), -3.0 / s);
}

// Trained on 2 columns with an intercept, so feature outputs must be 2 x 3; each case breaks one
// dimension, rows, output columns or input columns.
TEST(RegressionNormalizer, RejectsOutputsOfTheWrongShape) {
  const matrix x({{1.0, 2.0}, {3.0, 5.0}});
  const std::vector<double> y{1.0, 2.0};
  const regression_model_normalizer normalizer(all_on, view_of(y), x.view());
  matrix no_intercept(2, 2), short_rows(1, 3), wide(2, 4);
  EXPECT_THROW(normalizer.normalize_features(x.view(), no_intercept.view()),
               std::invalid_argument);
  EXPECT_THROW(normalizer.normalize_features(x.view(), short_rows.view()),
               std::invalid_argument);
  EXPECT_THROW(normalizer.normalize_features(x.view(), wide.view()), std::invalid_argument);
  const matrix three_columns({{1.0, 2.0}, {3.0, 5.0}, {0.0, 1.0}});
  matrix out(2, 3);
  EXPECT_THROW(normalizer.normalize_features(three_columns.view(), out.view()),
               std::invalid_argument);
  std::vector<double> one(1);
  // A target output of length 1 against 2 targets must also throw.
  EXPECT_THROW(normalizer.normalize_targets(view_of(y), view_of(one)), std::invalid_argument);
}

// Means of 1, 2, 6 give 3, and the intercept scale with 3 rows is sqrt(3); distinct data pointers
// show the copy owns separate storage.
TEST(RegressionNormalizer, IsACopyableAndMovableValue) {
  const matrix x({{1.0, 2.0, 6.0}});
  const std::vector<double> y{1.0, 2.0, 3.0};
  regression_model_normalizer original(all_on, view_of(y), x.view());
  const regression_model_normalizer copy = original;
  const regression_model_normalizer moved = std::move(original);
  EXPECT_EQ(copy.means()[0], 3.0);
  EXPECT_EQ(moved.means()[0], 3.0);
  EXPECT_EQ(moved.scales()[1], std::sqrt(3.0));
  EXPECT_NE(copy.means().data(), moved.means().data());
}

// Only num_labels is set; every other option keeps its default.
classification_model_normalizer_options classification(index_t num_labels) {
  classification_model_normalizer_options options;
  options.num_labels = num_labels;
  return options;
}

// Labels are the distinct targets sorted ascending; targets equal to the first map to -1, all
// others to +1.
TEST(ClassificationNormalizer, MapsTheSmallestLabelToMinusOneAndOthersToPlusOne) {
  const matrix x({{1.0, 2.0, 3.0}});
  const std::vector<double> y{2.0, 5.0, 2.0};
  const classification_model_normalizer normalizer(classification(2), view_of(y), x.view());
  EXPECT_EQ(normalizer.labels(), (std::vector<double>{2.0, 5.0}));
  std::vector<double> out(3);
  normalizer.normalize_targets(view_of(y), view_of(out));
  EXPECT_EQ(out, (std::vector<double>{-1.0, 1.0, -1.0}));

  // Unseen values, NaN included, are not the smallest label.
  const std::vector<double> fresh{7.0, std::nan(""), 2.0, -4.0};
  std::vector<double> fresh_out(4);
  normalizer.normalize_targets(view_of(fresh), view_of(fresh_out));
  // -4 lies below every label yet still maps to +1.
  EXPECT_EQ(fresh_out, (std::vector<double>{1.0, 1.0, -1.0, 1.0}));
}

// With three labels -1, 0.5 and 3, only targets equal to -1 map to -1.
TEST(ClassificationNormalizer, MoreLabelsWhenAsked) {
  const matrix x({{1.0, 2.0, 3.0, 4.0}});
  const std::vector<double> y{3.0, -1.0, 0.5, 3.0};
  const classification_model_normalizer normalizer(classification(3), view_of(y), x.view());
  EXPECT_EQ(normalizer.labels(), (std::vector<double>{-1.0, 0.5, 3.0}));
  std::vector<double> out(4);
  normalizer.normalize_targets(view_of(y), view_of(out));
  EXPECT_EQ(out, (std::vector<double>{1.0, -1.0, 1.0, 1.0}));
}

// The constant second column scales to zeros; exact equality with the all_on regression normalizer
// shows the default classification options treat features the same way.
TEST(ClassificationNormalizer, FeaturesAreNormalizedLikeRegressionFeatures) {
  const matrix x({{1.0, 2.0, 4.0, 9.0}, {5.0, 5.0, 5.0, 5.0}});
  const std::vector<double> y{0.0, 1.0, 1.0, 0.0};
  const classification_model_normalizer normalizer(classification(2), view_of(y), x.view());
  const regression_model_normalizer reference(all_on, view_of(y), x.view());
  ASSERT_EQ(normalizer.num_normalized_features(), 3);
  matrix out(4, 3), expected(4, 3);
  normalizer.normalize_features(x.view(), out.view());
  reference.normalize_features(x.view(), expected.view());
  EXPECT_EQ(out.data, expected.data);
}

// Each case must throw: the distinct count differs from num_labels, a target is not finite,
// targets are empty with labels asked, or the count is negative.
struct bad_targets_case {
  const char* name;
  std::vector<double> targets;
  index_t num_labels;
};

void PrintTo(const bad_targets_case& c, std::ostream* os) { *os << c.name; }

class BadClassificationTargets : public ::testing::TestWithParam<bad_targets_case> {};

TEST_P(BadClassificationTargets, ThrowInvalidTargetError) {
  const bad_targets_case& c = GetParam();
  // Features have one row per target and one column, filled with -7.0.
  const matrix x(static_cast<index_t>(c.targets.size()), 1);
  EXPECT_THROW(
      classification_model_normalizer(classification(c.num_labels), view_of(c.targets), x.view()),
      invalid_target_error);
}

constexpr double inf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Cases, BadClassificationTargets,
    ::testing::Values(bad_targets_case{"one_label", {2.0, 2.0, 2.0}, 2},
                      bad_targets_case{"three_labels", {1.0, 2.0, 3.0}, 2},
                      bad_targets_case{"plus_infinity", {0.0, inf, 1.0}, 2},
                      bad_targets_case{"minus_infinity", {0.0, -inf, 1.0}, 3},
                      bad_targets_case{"nan", {0.0, std::nan(""), 1.0}, 2},
                      bad_targets_case{"empty", {}, 2},
                      bad_targets_case{"negative_count", {0.0, 1.0}, -2}),
    [](const ::testing::TestParamInfo<bad_targets_case>& info) { return info.param.name; });

// Zero labels asked over zero targets is accepted; with no smallest label the value 1.0 maps to
// +1.
TEST(ClassificationNormalizer, NoTargetsMakeNoLabelsWhenNoneAreAsked) {
  const matrix x(0, 2);
  const std::vector<double> y;
  const classification_model_normalizer normalizer(classification(0), view_of(y), x.view());
  EXPECT_TRUE(normalizer.labels().empty());
  const std::vector<double> fresh{1.0};
  std::vector<double> out(1);
  normalizer.normalize_targets(view_of(fresh), view_of(out));
  EXPECT_EQ(out[0], 1.0);
}

// Targets 1, 1 hold one label where two are asked; what() must be exactly the class name, with no
// target values in it.
TEST(InvalidTargetError, IsADataFreeStdExceptionNamedByWhat) {
  const matrix x({{1.0, 2.0}});
  const std::vector<double> y{1.0, 1.0};
  try {
    classification_model_normalizer(classification(2), view_of(y), x.view());
    FAIL() << "no exception";
  } catch (const std::exception& error) {
    EXPECT_EQ(std::string(error.what()), "invalid_target_error");
  }
}

}  // namespace
}  // namespace norla::model
