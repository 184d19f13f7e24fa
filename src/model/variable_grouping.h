// How regularization hyperparameters are shared among variables (weights).
//
// A grouping gives every variable either a group number, so that all
// variables of a group share one hyperparameter, or a fixed hyperparameter
// value that is not optimised. Plain group-number lists are valid when they
// use exactly the numbers 0 .. k-1 (each at least once) for some k.
#pragma once

#include <cstdint>
#include <memory_resource>
#include <variant>
#include <vector>

#include "n_array/n_array.h"

namespace norla::model {

// Per variable, in variable order: a group number (alternative 0) or a fixed
// hyperparameter value (alternative 1).
using variable_grouping = std::vector<std::variant<index_t, double>>;

// The default groupings of the ridge models.
enum class variable_grouping_mode : std::int32_t {
  none = 0,          // no grouping: one hyperparameter per variable
  all = 1,           // every variable in group 0
  feature_bias = 2,  // the features in group 0, the intercept in group 1
};

// The group numbers of `mode` for num_features features plus, when
// regularize_intercept, one intercept variable; allocated from `resource`
// (the caller's scoped_allocator):
//   none:          empty;
//   feature_bias:  num_features zeros, then 1 for the intercept (0 when there
//                  are no features, so that the groups stay 0 .. k-1);
//   all (and any other value): num_features (+1) zeros.
// Throws std::invalid_argument for a negative feature count.
n_array<index_t, 1> make_variable_groupings(std::pmr::memory_resource* resource,
                                            variable_grouping_mode mode, index_t num_features,
                                            bool regularize_intercept);

// True when the distinct numbers of `groups`, leaving out -1 when
// allow_unassigned, are exactly 0, 1, ..., k-1 for some k (any order,
// repetitions allowed). An empty list is valid.
bool validate_variable_groupings(n_array_view<const index_t, 1> groups, bool allow_unassigned);

}  // namespace norla::model
