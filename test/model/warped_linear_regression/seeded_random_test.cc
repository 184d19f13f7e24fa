/*
 * Pins the seeded random helpers to exact bits: canonical_53 draws in [0, 1),
 * uniform_minus_one_one draws in [−1, 1), and polar_normal_distribution draws normal values, all
 * from a std::mt19937. The tests check fixed first draws from seed 0, ranges and sample moments.
 * Under libstdc++ they also check equality, draw by draw, with the standard distributions run on a
 * second engine with the same seed.
 */
#include "model/warped_linear_regression/seeded_random.h"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

namespace norla::model::warped_linear_regression_detail {
namespace {

// The first draws from seed 0, fixed once so that a change of recipe (or of
// standard library behind it) shows.
TEST(SeededRandom, FirstDrawsFromSeedZeroAreFixed) {
  std::mt19937 engine(0);
  EXPECT_EQ(canonical_53(engine), 0.59284461651668263);
  std::mt19937 uniform_engine(0);
  // The uniform draw is the canonical draw mapped onto [−1, 1): 2 × 0.59284461651668263 − 1 =
  // 0.18568923303336526.
  EXPECT_EQ(uniform_minus_one_one(uniform_engine), 0.18568923303336526);
  std::mt19937 normal_engine(0);
  polar_normal_distribution normal;
  const double first = normal(normal_engine);
  const double second = normal(normal_engine);
  EXPECT_EQ(first, 1.1227949407889193);
  EXPECT_EQ(second, 0.30280522370741392);
}

TEST(SeededRandom, CanonicalValuesLieInTheUnitInterval) {
  std::mt19937 engine(7);
  for (int i = 0; i < 100000; ++i) {
    const double u = canonical_53(engine);
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
  }
}

TEST(SeededRandom, NormalDrawsHaveUnitVariance) {
  std::mt19937 engine(11);
  polar_normal_distribution normal;
  const int count = 200000;
  double sum = 0.0;
  double squares = 0.0;
  for (int i = 0; i < count; ++i) {
    const double x = normal(engine);
    sum += x;
    squares += x * x;
  }
  // With 200000 draws the mean's standard error is about 1/√200000 ≈ 0.0022, and that of the mean
  // square about √(2/200000) ≈ 0.0032. The tolerances are therefore roughly 4.5 and 6 standard
  // errors.
  EXPECT_NEAR(sum / count, 0.0, 0.01);
  EXPECT_NEAR(squares / count, 1.0, 0.02);
}

#ifdef __GLIBCXX__
// libstdc++ implements the same recipe, which makes it an independent check
// of every bit.
TEST(SeededRandom, MatchesTheGnuStandardLibrary) {
  std::mt19937 ours(0);
  std::mt19937 theirs(0);
  // The three loops reuse the same two engines, so each loop starts from the state the previous
  // one left. Staying equal needs every helper to consume engine output exactly as its standard
  // counterpart does.
  for (int i = 0; i < 1000; ++i)
    ASSERT_EQ(canonical_53(ours), (std::generate_canonical<double, 53>(theirs)));

  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(uniform_minus_one_one(ours), uniform(theirs));

  polar_normal_distribution normal;
  std::normal_distribution<double> standard(0.0, 1.0);
  for (int i = 0; i < 1001; ++i) ASSERT_EQ(normal(ours), standard(theirs));
}
#endif

}  // namespace
}  // namespace norla::model::warped_linear_regression_detail
