// A hyperparameter optimizer for the model tests that evaluates the
// objective at points chosen by the test and returns a chosen point, the
// way a real run can end on a point other than the one it evaluated last.
#pragma once

#include <memory>
#include <vector>

#include "n_array/n_array.h"
#include "optimization/optimization_result.h"
#include "optimization/trust_region_optimizer.h"

namespace norla::model::linear_linked_testing {

class scripted_optimizer final : public trust_region_optimizer {
 public:
  // evaluated: the points whose value is computed after the start point, in
  // order; returned: the result's x (empty: the start point).
  scripted_optimizer(std::vector<std::vector<double>> evaluated, std::vector<double> returned)
      : evaluated_(std::move(evaluated)), returned_(std::move(returned)) {}

  optimization_result do_optimize(const trust_region_optimizer&, second_order_objective& f,
                                  n_array_view<const double, 1> x0) const override {
    start_.assign(x0.begin(), x0.end());
    optimization_result result;
    double value = 0.0;
    if (!f.compute_value(x0, value)) throw optimizer_undefined_error();
    for (const std::vector<double>& point : evaluated_) {
      double ignored = 0.0;
      const n_array_view<const double, 1> x(point.data(), static_cast<index_t>(point.size()));
      f.compute_value(x, ignored);
    }
    const std::vector<double>& x = returned_.empty() ? start_ : returned_;
    result.x = n_array<double, 1>(static_cast<index_t>(x.size()));
    for (index_t i = 0; i < result.x.size(); ++i) result.x[i] = x[static_cast<std::size_t>(i)];
    result.value = value;
    result.within_tolerance = true;
    return result;
  }
  bool iterate(const trust_region_optimizer&, second_order_objective&,
               trust_region_state&) const override {
    return true;
  }
  const trust_region_step_searcher& step_searcher() const override {
    return real_->step_searcher();
  }

  // The start point of the last run.
  const std::vector<double>& start() const { return start_; }

 private:
  std::vector<std::vector<double>> evaluated_;
  std::vector<double> returned_;
  std::unique_ptr<trust_region_optimizer> real_ = make_trust_region_optimizer();
  mutable std::vector<double> start_;
};

}  // namespace norla::model::linear_linked_testing
