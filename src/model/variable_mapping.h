// The grouping of variables that a regularizer works with.
#pragma once

#include <vector>

#include "model/invalid_variable_mapping.h"
#include "model/variable_grouping.h"
#include "n_array/n_array.h"

namespace norla::model {

// The variables that share one fixed hyperparameter value.
struct fixed_variables {
  double value = 0.0;
  std::vector<index_t> variables;  // ascending
};

// A variable_grouping in the form the regularizers use: the variables of
// each group in group order, and the fixed values, each with its variables,
// in ascending order of value. Immutable once built.
class variable_mapping {
 public:
  // Builds the mapping of num_variables variables from a grouping with one
  // entry per variable. Throws invalid_variable_mapping when the sizes differ
  // or the group numbers are not exactly 0 .. k-1 (a gap, a negative number).
  variable_mapping(index_t num_variables, const variable_grouping& grouping);

  index_t num_variables() const { return num_variables_; }
  // Number of variables with a fixed value.
  index_t num_fixed() const { return num_fixed_; }
  // Number of groups k, the number of per-group values expand() takes.
  index_t num_groups() const { return static_cast<index_t>(groups_.size()); }

  // The variables of group g (0 <= g < num_groups()), ascending.
  n_array_view<const index_t, 1> group(index_t g) const;
  const std::vector<std::vector<index_t>>& groups() const { return groups_; }
  // One record per distinct fixed value, ascending by value.
  const std::vector<fixed_variables>& fixed() const { return fixed_; }

  // out[v] = values[g] for every variable v of group g, then out[v] = the
  // fixed value of every fixed variable v. values has num_groups() entries,
  // out num_variables(); std::invalid_argument otherwise.
  void expand(n_array_view<const double, 1> values, n_array_view<double, 1> out) const;

 private:
  index_t num_variables_;
  index_t num_fixed_ = 0;
  std::vector<std::vector<index_t>> groups_;
  std::vector<fixed_variables> fixed_;
};

}  // namespace norla::model
