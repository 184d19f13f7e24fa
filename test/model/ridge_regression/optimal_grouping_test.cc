#include "model/ridge_regression/optimal_grouping.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "common/scoped_allocator.h"

namespace norla::model::ridge_regression_detail {
namespace {

std::vector<index_t> group(const std::vector<double>& values, index_t max_groups,
                           index_t* num_groups = nullptr) {
  std::vector<index_t> groups(values.size(), -7);
  const index_t g = optimal_grouping({values.data(), static_cast<index_t>(values.size())},
                                     max_groups, {groups.data(), static_cast<index_t>(groups.size())});
  if (num_groups != nullptr) *num_groups = g;
  return groups;
}

// Exhaustive search over every split of the distinct values into
// min(K, #distinct) contiguous groups. Scores are summed group by group from
// the left, as a dynamic programme over groups adds them, so equal partitions
// compare equal bit for bit. Ties go to the partition whose split points,
// compared from the last one backwards, come first.
struct exhaustive_result {
  std::vector<index_t> groups;
  bool tied = false;  // another partition reached the best score exactly
};

exhaustive_result brute_force_grouping(const std::vector<double>& values, index_t max_groups) {
  std::vector<double> distinct(values);
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  const index_t runs = static_cast<index_t>(distinct.size());
  std::vector<double> sum(runs + 1, 0.0), weight(runs + 1, 0.0);
  for (index_t r = 0; r < runs; ++r) {
    const double c = static_cast<double>(std::count(values.begin(), values.end(), distinct[r]));
    sum[r + 1] = sum[r] + c * distinct[r];
    weight[r + 1] = weight[r] + c;
  }
  auto score = [&](index_t i, index_t j) {
    const double s = sum[j + 1] - sum[i];
    return s * s / (weight[j + 1] - weight[i]);
  };
  const index_t num_groups = std::min(runs, max_groups);

  // Group starts b[0] = 0 < b[1] < ... < b[G-1] <= runs - 1, enumerated as
  // subsets of {1, ..., runs - 1}.
  std::vector<index_t> best_starts;
  double best = -std::numeric_limits<double>::infinity();
  exhaustive_result result;
  for (std::uint64_t mask = 0; mask < (std::uint64_t{1} << (runs - 1)); ++mask) {
    if (std::popcount(mask) != num_groups - 1) continue;
    std::vector<index_t> starts{0};
    for (index_t r = 1; r < runs; ++r)
      if (mask & (std::uint64_t{1} << (r - 1))) starts.push_back(r);
    double total = 0.0;
    for (index_t g = 0; g < num_groups; ++g) {
      const index_t end = g + 1 < num_groups ? starts[g + 1] - 1 : runs - 1;
      total = g == 0 ? score(0, end) : score(starts[g], end) + total;
    }
    const bool wins =
        total > best ||
        (total == best && std::lexicographical_compare(starts.rbegin(), starts.rend(),
                                                       best_starts.rbegin(), best_starts.rend()));
    if (total > best) result.tied = false;
    else if (total == best) result.tied = true;
    if (wins) {
      best = total;
      best_starts = starts;
    }
  }
  for (double v : values) {
    const index_t r = std::lower_bound(distinct.begin(), distinct.end(), v) - distinct.begin();
    result.groups.push_back(std::upper_bound(best_starts.begin(), best_starts.end(), r) -
                            best_starts.begin() - 1);
  }
  return result;
}

struct grouping_case {
  std::vector<double> values;
  index_t max_groups;
  std::vector<index_t> expected;
};

TEST(OptimalGroupingTest, KnownPartitions) {
  const std::vector<grouping_case> cases = {
      {{4, 4, 4}, 3, {0, 0, 0}},
      {{3, 1, 2}, 5, {2, 0, 1}},
      {{0, 0, 1, 100, 101}, 2, {0, 0, 0, 1, 1}},
      // {1,2},{3},{10} and {1},{2,3},{10} both score 113.5: the earlier start
      // of the later group wins.
      {{1, 2, 3, 10}, 3, {0, 1, 1, 2}},
      {{1, 2, 3, 10, 11, 30}, 3, {0, 0, 0, 1, 1, 2}},
      {{10, 1, 30, 2, 11, 3}, 3, {1, 0, 2, 0, 1, 0}},
      {{5, 1, 5, 1, 9}, 1, {0, 0, 0, 0, 0}},
      {{-0.0, 0.0, 2}, 2, {0, 0, 1}},
  };
  for (const auto& c : cases) {
    index_t num_groups = 0;
    EXPECT_EQ(group(c.values, c.max_groups, &num_groups), c.expected);
    EXPECT_EQ(num_groups, *std::max_element(c.expected.begin(), c.expected.end()) + 1);
  }
}

TEST(OptimalGroupingTest, MatchesExhaustiveSearchIncludingTies) {
  std::mt19937_64 rng(20261216);
  int ties_seen = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    const int n = 1 + static_cast<int>(rng() % 12);
    // Few distinct small integers make exact ties common; wide reals make
    // them rare but exercise long runs of layers.
    std::vector<double> values(n);
    if (trial % 3 == 0) {
      std::uniform_real_distribution<double> real(0.0, 50.0);
      for (double& v : values) v = real(rng);
    } else {
      const int range = 2 + static_cast<int>(rng() % 9);
      for (double& v : values) v = static_cast<double>(rng() % range);
    }
    const index_t max_groups = 1 + static_cast<index_t>(rng() % (n + 1));
    const auto expected = brute_force_grouping(values, max_groups);
    ASSERT_EQ(group(values, max_groups), expected.groups) << "trial " << trial;
    ties_seen += expected.tied ? 1 : 0;
  }
  EXPECT_GT(ties_seen, 20);  // the tie rule was actually exercised
}

TEST(OptimalGroupingTest, EqualValuesShareAGroupWhereverTheyStand) {
  std::mt19937_64 rng(7);
  for (int trial = 0; trial < 200; ++trial) {
    std::vector<double> values(40);
    for (double& v : values) v = static_cast<double>(rng() % 6) * 0.1;
    index_t num_groups = 0;
    const auto groups = group(values, 1 + static_cast<index_t>(rng() % 8), &num_groups);
    for (std::size_t a = 0; a < values.size(); ++a)
      for (std::size_t b = 0; b < values.size(); ++b) {
        if (values[a] == values[b]) {
          EXPECT_EQ(groups[a], groups[b]);
        }
        if (values[a] < values[b]) {
          EXPECT_LE(groups[a], groups[b]);
        }
      }
    EXPECT_EQ(*std::max_element(groups.begin(), groups.end()), num_groups - 1);
  }
}

TEST(OptimalGroupingTest, NoValuesLeavesTheOutputUntouched) {
  std::vector<index_t> out{42};
  EXPECT_EQ(optimal_grouping({nullptr, 0}, 3, {out.data(), 0}), 0);
  EXPECT_EQ(out[0], 42);
}

TEST(OptimalGroupingTest, RejectsBadArguments) {
  const std::vector<double> values{1, 2};
  std::vector<index_t> out(2);
  EXPECT_THROW(optimal_grouping({values.data(), 2}, 0, {out.data(), 2}), std::invalid_argument);
  EXPECT_THROW(optimal_grouping({values.data(), 2}, 2, {out.data(), 1}), std::invalid_argument);
}

// NaN is unordered under <; it must neither break the sort nor scatter the
// runs of equal numbers, and every output entry must be a valid group.
TEST(OptimalGroupingTest, NonFiniteValuesGiveValidGroups) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::mt19937_64 rng(11);
  for (int trial = 0; trial < 300; ++trial) {
    std::vector<double> values(50);
    for (double& v : values) {
      const auto pick = rng() % 10;
      v = pick == 0 ? nan : pick == 1 ? inf : static_cast<double>(pick % 4);
    }
    const index_t max_groups = 1 + static_cast<index_t>(rng() % 10);
    index_t num_groups = 0;
    const auto groups = group(values, max_groups, &num_groups);
    ASSERT_GE(num_groups, 1);
    ASSERT_LE(num_groups, max_groups);
    for (std::size_t a = 0; a < values.size(); ++a) {
      ASSERT_GE(groups[a], 0);
      ASSERT_LT(groups[a], num_groups);
      for (std::size_t b = 0; b < values.size(); ++b)
        if (values[a] == values[b]) {
          EXPECT_EQ(groups[a], groups[b]);
        }
    }
  }
  // NaN sorts last and so lands in the last group.
  EXPECT_EQ(group({nan, 0, 0, 1, 100, 101}, 3).front(), 2);
}

TEST(OptimalGroupingTest, LargeInputReleasesItsScratch) {
  const std::size_t used = scoped_allocator::arena_used();
  std::mt19937_64 rng(3);
  std::vector<double> values(300000);  // beyond the 2 MiB arena
  for (double& v : values) v = static_cast<double>(rng() % 1000);
  index_t num_groups = 0;
  const auto groups = group(values, 12, &num_groups);
  EXPECT_EQ(num_groups, 12);
  for (std::size_t a = 0; a < 2000; ++a)
    for (std::size_t b = 0; b < 2000; ++b)
      if (values[a] < values[b]) {
          ASSERT_LE(groups[a], groups[b]);
        }
  EXPECT_EQ(scoped_allocator::arena_used(), used);
}

}  // namespace
}  // namespace norla::model::ridge_regression_detail
