// Second-order trust-region minimisation of a second_order_objective.
#pragma once

#include <memory>

#include "n_array/n_array.h"
#include "optimization/optimization_result.h"
#include "optimization/optimizer_error.h"
#include "optimization/second_order_objective.h"
#include "optimization/trust_region_optimizer_options.h"
#include "optimization/trust_region_state.h"

namespace norla {

class trust_region_step_searcher;

// The driver argument is the optimizer whose virtual operations a run uses;
// optimize passes the optimizer itself. A run does not modify the optimizer,
// so one instance serves any number of runs, also at the same time from
// several threads.
class trust_region_optimizer {
 public:
  virtual ~trust_region_optimizer() = default;

  // Minimises f from x0. Throws optimizer_undefined_error when f is undefined
  // at x0; every other optimizer_error ends the run with within_tolerance
  // false. Other exceptions from f and from the options' interruption_check
  // pass through.
  optimization_result optimize(second_order_objective& f,
                               n_array_view<const double, 1> x0) const {
    return do_optimize(*this, f, x0);
  }

  virtual optimization_result do_optimize(const trust_region_optimizer& driver,
                                          second_order_objective& f,
                                          n_array_view<const double, 1> x0) const = 0;
  // One iteration from the state's point; returns whether it converged.
  virtual bool iterate(const trust_region_optimizer& driver, second_order_objective& f,
                       trust_region_state& state) const = 0;
  virtual const trust_region_step_searcher& step_searcher() const = 0;
};

std::unique_ptr<trust_region_optimizer> make_trust_region_optimizer(
    const trust_region_optimizer_options& options = {});

}  // namespace norla
