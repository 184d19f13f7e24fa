// Optimal partition of one-dimensional values into contiguous groups.
#pragma once

#include "n_array/n_array.h"

namespace norla::model::ridge_regression_detail {

// Splits the values into at most max_groups groups of contiguous values (in
// ascending order) so that the within-group sum of squared deviations from
// the group means is least; equivalently Σ_groups (Σ v)² / |group| is largest.
// Equal values always share a group; groups are numbered from 0 in ascending
// order of value. Among partitions of equal score the one whose later groups
// start earliest wins (compared from the last group backwards).
//
// Writes one group number per value into groups, which must hold as many
// entries as values, and returns the number of groups used,
// min(max_groups, number of distinct values); with no values it returns 0 and
// writes nothing. NaN values sort after every number, and each counts as a
// distinct value; scores involving NaN or infinities never win a comparison,
// so such input still yields a valid, if arbitrary, grouping.
//
// Throws std::invalid_argument when max_groups < 1 or the sizes differ.
index_t optimal_grouping(n_array_view<const double, 1> values, index_t max_groups,
                         n_array_view<index_t, 1> groups);

}  // namespace norla::model::ridge_regression_detail
