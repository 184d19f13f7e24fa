#include "model/ridge_regression/optimal_grouping.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "common/scoped_allocator.h"

namespace norla::model::ridge_regression_detail {
namespace {

// Ascending with NaN after every number. A bare < is no strict weak order once
// NaN is present, and sorting with it is undefined behaviour.
bool precedes(double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

// The distinct values in ascending order. The variables of run r are
// order[first[r]] ... order[first[r + 1] - 1].
struct value_runs {
  value_runs(index_t n, std::pmr::memory_resource* resource)
      : order(n, resource), first(n + 1, resource), value(n, resource) {}

  index_t count = 0;
  n_array<index_t, 1> order;
  n_array<index_t, 1> first;
  n_array<double, 1> value;
};

// Every NaN opens a run of its own, since it compares unequal to everything.
void find_runs(n_array_view<const double, 1> values, value_runs& runs) {
  const index_t n = values.size();
  std::iota(runs.order.begin(), runs.order.end(), index_t{0});
  std::sort(runs.order.begin(), runs.order.end(),
            [values](index_t a, index_t b) { return precedes(values[a], values[b]); });
  runs.count = 0;
  for (index_t s = 0; s < n; ++s) {
    const double v = values[runs.order[s]];
    if (runs.count == 0 || !(v == runs.value[runs.count - 1])) {
      runs.value[runs.count] = v;
      runs.first[runs.count] = s;
      ++runs.count;
    }
  }
  runs.first[runs.count] = n;
}

// score(i, j) = (Σ values of runs i..j)² / (number of values in runs i..j),
// in O(1) from prefix sums S_{r+1} = S_r + c_r u_r and W_{r+1} = W_r + c_r.
class segment_scores {
 public:
  segment_scores(const value_runs& runs, std::pmr::memory_resource* resource)
      : sum_(runs.count + 1, resource), weight_(runs.count + 1, resource) {
    sum_[0] = 0.0;
    weight_[0] = 0.0;
    for (index_t r = 0; r < runs.count; ++r) {
      const double c = static_cast<double>(runs.first[r + 1] - runs.first[r]);
      sum_[r + 1] = sum_[r] + c * runs.value[r];
      weight_[r + 1] = weight_[r] + c;
    }
  }

  double operator()(index_t i, index_t j) const {
    const double s = sum_[j + 1] - sum_[i];
    return s * s / (weight_[j + 1] - weight_[i]);
  }

 private:
  n_array<double, 1> sum_;
  n_array<double, 1> weight_;
};

// One layer t of the dynamic programme: cur[x] = max_i prev[i] + score(t + i,
// t + x) over 0 <= i <= x, where the last of t + 1 groups covers runs t + i to
// t + x. The first maximising i is non-decreasing in x, so each position is
// searched only between the optima of positions already solved on either
// side. Ties keep the first maximum; a position where nothing beats -inf (NaN
// scores) records offset 0.
class layer_search {
 public:
  layer_search(const segment_scores& score, index_t t, n_array_view<const double, 1> prev,
               n_array_view<double, 1> cur, n_array_view<index_t, 1> offset)
      : score_(score), t_(t), prev_(prev), cur_(cur), offset_(offset) {}

  void solve(index_t lo, index_t hi, index_t start, index_t bound) {
    while (lo != hi) {
      const index_t x = (lo + hi) / 2;
      double best = -std::numeric_limits<double>::infinity();
      index_t b = 0;
      const index_t end = std::min(bound, x + 1);
      for (index_t i = start; i < end; ++i) {
        const double candidate = score_(t_ + i, t_ + x) + prev_[i];
        if (candidate > best) {
          best = candidate;
          b = i;
        }
      }
      cur_[x] = best;
      offset_[x] = b;
      solve(lo, x, start, std::min(b + 1, x));
      lo = x + 1;
      start = b;
    }
  }

 private:
  const segment_scores& score_;
  index_t t_;
  n_array_view<const double, 1> prev_;
  n_array_view<double, 1> cur_;
  n_array_view<index_t, 1> offset_;
};

// split[g] = index of the first run of group g + 1, for g < num_groups - 1;
// needs 2 <= num_groups <= num_runs.
void find_split_points(const segment_scores& score, index_t num_runs, index_t num_groups,
                       n_array_view<index_t, 1> split) {
  scoped_allocator scratch;
  const index_t m = num_runs - num_groups + 1;
  n_array<double, 1> prev(m, &scratch);
  n_array<double, 1> cur(m, &scratch);
  // Column t - 1 holds the start offsets of layer t, for t = 1 ... G - 2.
  n_array<index_t, 2> offsets(m, num_groups - 2, &scratch);

  for (index_t x = 0; x < m; ++x) prev[x] = score(0, x);
  for (index_t t = 1; t <= num_groups - 2; ++t) {
    layer_search(score, t, prev, cur, offsets.col(t - 1)).solve(0, m, 0, m);
    std::swap(prev, cur);
  }

  const index_t last = num_groups - 1;
  double best = -std::numeric_limits<double>::infinity();
  index_t f = 0;
  for (index_t i = 0; i < m; ++i) {
    const double total = score(last + i, num_runs - 1) + prev[i];
    if (total > best) {
      best = total;
      f = i;
    }
  }
  split[last - 1] = last + f;
  for (index_t t = last - 1; t >= 1; --t) {
    f = offsets(f, t - 1);
    split[t - 1] = t + f;
  }
}

}  // namespace

index_t optimal_grouping(n_array_view<const double, 1> values, index_t max_groups,
                         n_array_view<index_t, 1> groups) {
  if (max_groups < 1) throw std::invalid_argument("number of groups must be at least 1");
  if (groups.size() != values.size())
    throw std::invalid_argument("values and groups are mismatched");
  const index_t n = values.size();
  if (n == 0) return 0;

  scoped_allocator scratch;
  value_runs runs(n, &scratch);
  find_runs(values, runs);

  const index_t num_groups = std::min(runs.count, max_groups);
  if (num_groups == 1) {
    std::fill(groups.begin(), groups.end(), index_t{0});
    return 1;
  }

  n_array<index_t, 1> split(num_groups - 1, &scratch);
  find_split_points(segment_scores(runs, &scratch), runs.count, num_groups, split);

  index_t g = 0;
  for (index_t r = 0; r < runs.count; ++r) {
    if (g < num_groups - 1 && r >= split[g]) ++g;
    for (index_t s = runs.first[r]; s < runs.first[r + 1]; ++s) groups[runs.order[s]] = g;
  }
  return num_groups;
}

}  // namespace norla::model::ridge_regression_detail
