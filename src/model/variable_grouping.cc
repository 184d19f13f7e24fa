/*
 * Builds the default group-number lists for the ridge modes and checks that a group list uses
 * exactly 0 .. k-1. make_variable_groupings fills an array from the caller's resource, and
 * validate_variable_groupings sorts a scratch copy before checking it.
 */
#include "model/variable_grouping.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "common/scoped_allocator.h"

namespace norla::model {

n_array<index_t, 1> make_variable_groupings(std::pmr::memory_resource* resource,
                                            variable_grouping_mode mode, index_t num_features,
                                            bool regularize_intercept) {
  if (num_features < 0) throw std::invalid_argument("negative number of features");
  if (mode == variable_grouping_mode::none) return n_array<index_t, 1>(resource);
  // The intercept adds one entry, so a maximal num_features would overflow size.
  if (num_features == std::numeric_limits<index_t>::max() && regularize_intercept)
    throw std::invalid_argument("too many features");
  const index_t size = num_features + (regularize_intercept ? 1 : 0);
  n_array<index_t, 1> groups(size, resource);
  std::fill(groups.begin(), groups.end(), index_t{0});
  // Without features the intercept is the only group, and must be group 0.
  if (mode == variable_grouping_mode::feature_bias && regularize_intercept && num_features > 0)
    groups[num_features] = 1;
  return groups;
}

bool validate_variable_groupings(n_array_view<const index_t, 1> groups, bool allow_unassigned) {
  scoped_allocator scratch;
  n_array<index_t, 1> sorted(groups, &scratch);
  std::sort(sorted.begin(), sorted.end());
  // Sorting then std::unique leaves each distinct number once, ascending, with -1 first. For
  // example {2,0,0,1} becomes {0,1,2}, which is valid, while {0,2} fails at 2.
  index_t* const last = std::unique(sorted.begin(), sorted.end());
  index_t expected = 0;
  for (const index_t* g = sorted.begin(); g != last; ++g) {
    if (allow_unassigned && *g == -1) continue;
    if (*g != expected) return false;
    ++expected;
  }
  return true;
}

}  // namespace norla::model
