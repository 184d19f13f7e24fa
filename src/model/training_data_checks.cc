/*
 * Throws std::runtime_error with a fixed message when training data fails one of three independent
 * checks: one target per feature row, finite features and finite targets.
 */
#include "model/training_data_checks.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace norla::model {
namespace {

// True for an empty range; NaN and either infinity make it false.
bool all_finite(const double* begin, const double* end) {
  return std::all_of(begin, end, [](double v) { return std::isfinite(v); });
}

}  // namespace

void check_matching_sizes(n_array_view<const double, 1> targets,
                          n_array_view<const double, 2> features) {
  if (targets.size() != features.rows())
    throw std::runtime_error("feature_matrix and target_vector are mismatched");
}

void check_finite_features(n_array_view<const double, 2> features) {
  // Scans num_elements() doubles from data() as one run.
  if (!all_finite(features.data(), features.data() + features.num_elements()))
    throw std::runtime_error("feature_matrix has non-finite entries");
}

void check_finite_targets(n_array_view<const double, 1> targets) {
  if (!all_finite(targets.begin(), targets.end()))
    throw std::runtime_error("target_vector has non-finite entries");
}

}  // namespace norla::model
