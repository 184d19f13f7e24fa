/*
 * Turns a per-variable grouping into variable lists for each group and each fixed value, and later
 * spreads per-group values back onto the variables. The constructor sorts variable indices into
 * ordered scratch maps, so each list is ascending and the groups come out in number order. expand
 * and group() then only read these lists.
 */
#include "model/variable_mapping.h"

#include <map>
#include <memory_resource>
#include <stdexcept>
#include <variant>

#include "common/scoped_allocator.h"

namespace norla::model {

variable_mapping::variable_mapping(index_t num_variables, const variable_grouping& grouping)
    : num_variables_(num_variables) {
  if (num_variables < 0 || grouping.size() != static_cast<std::size_t>(num_variables))
    throw invalid_variable_mapping();

  scoped_allocator scratch;
  using variable_list = std::pmr::vector<index_t>;
  // The maps live in scratch memory that ends with the constructor, so their lists are copied into
  // std::vector members below. Key order puts a gap or a negative number where the counter check
  // sees it.
  std::pmr::map<index_t, variable_list> by_group(&scratch);
  std::pmr::map<double, variable_list> by_value(&scratch);
  for (index_t i = 0; i < num_variables; ++i) {
    const auto& entry = grouping[static_cast<std::size_t>(i)];
    if (const index_t* group = std::get_if<index_t>(&entry)) {
      by_group[*group].push_back(i);
    } else {
      const double value = std::get<double>(entry);
      // NaN is unordered and would break the map; it is no usable value.
      if (value != value) throw invalid_variable_mapping();
      ++num_fixed_;
      by_value[value].push_back(i);
    }
  }

  groups_.reserve(by_group.size());
  index_t expected = 0;
  for (const auto& [group, variables] : by_group) {
    // The keys are distinct and ascending, so a running counter catches {0,2} (2 ≠ 1) or a leading
    // -1 (-1 ≠ 0).
    if (group != expected) throw invalid_variable_mapping();
    groups_.emplace_back(variables.begin(), variables.end());
    ++expected;
  }
  fixed_.reserve(by_value.size());
  for (const auto& [value, variables] : by_value)
    fixed_.push_back({value, std::vector<index_t>(variables.begin(), variables.end())});
}

n_array_view<const index_t, 1> variable_mapping::group(index_t g) const {
  if (g < 0 || g >= num_groups()) throw std::out_of_range("no such group");
  const std::vector<index_t>& variables = groups_[static_cast<std::size_t>(g)];
  return {variables.data(), static_cast<index_t>(variables.size())};
}

void variable_mapping::expand(n_array_view<const double, 1> values,
                              n_array_view<double, 1> out) const {
  if (values.size() != num_groups() || out.size() != num_variables_)
    throw std::invalid_argument("variable_mapping::expand: sizes do not match the mapping");
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    const double value = values[static_cast<index_t>(g)];
    // Each variable index went into exactly one list in the constructor, so every entry of out is
    // written once, by either a group or a fixed value.
    for (const index_t v : groups_[g]) out[v] = value;
  }
  for (const fixed_variables& record : fixed_)
    for (const index_t v : record.variables) out[v] = record.value;
}

}  // namespace norla::model
