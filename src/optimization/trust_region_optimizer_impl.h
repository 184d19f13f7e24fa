// The trust-region optimizer behind make_trust_region_optimizer.
#pragma once

#include "optimization/trust_region_optimizer.h"
#include "optimization/trust_region_step_searcher.h"

namespace norla {

class trust_region_optimizer_impl : public trust_region_optimizer {
 public:
  explicit trust_region_optimizer_impl(const trust_region_optimizer_options& options);

  // Calls iterate through driver until it reports convergence; an optimizer_error ends the run
  // with within_tolerance false.
  optimization_result do_optimize(const trust_region_optimizer& driver,
                                  second_order_objective& f,
                                  n_array_view<const double, 1> x0) const override;
  bool iterate(const trust_region_optimizer& driver, second_order_objective& f,
               trust_region_state& state) const override;
  const trust_region_step_searcher& step_searcher() const override { return searcher_; }

  // The options in force, gradient_tolerance resolved.
  const trust_region_optimizer_options& options() const { return options_; }

 private:
  // A gradient_tolerance of 0 is replaced by the cube root of value_tolerance (1e-9 gives 1e-3).
  trust_region_optimizer_options options_;
  // Built from options_, so it must stay declared after options_, which is initialized first.
  trust_region_step_searcher_impl searcher_;
};

}  // namespace norla
