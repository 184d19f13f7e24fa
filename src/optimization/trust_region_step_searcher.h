// Finds an acceptable trust-region step and proposes the next radius.
#pragma once

#include "optimization/second_order_objective.h"
#include "optimization/subproblem_solver.h"
#include "optimization/trust_region_optimizer_options.h"
#include "optimization/trust_region_state.h"

namespace norla {

// The driver argument is the searcher whose virtual operations a search
// uses; callers pass the searcher itself.
class trust_region_step_searcher {
 public:
  virtual ~trust_region_step_searcher() = default;

  // Solves the subproblem, evaluates f at the trial point and shrinks the
  // radius until a step is accepted; the trial then holds it. Throws
  // optimizer_trust_region_collapse_error when the radius collapses first.
  virtual bool search_step(const trust_region_step_searcher& driver, second_order_objective& f,
                           trust_region_state& state, trust_region_trial& trial) const = 0;
  // The radius for the next iteration after an accepted step.
  virtual double update_radius(const trust_region_state& state,
                               const trust_region_trial& trial) const = 0;
  virtual const norla::subproblem_solver& subproblem_solver() const = 0;
  // One subproblem solve and evaluation; returns whether the step is accepted.
  virtual bool try_step(const trust_region_step_searcher& driver, second_order_objective& f,
                        subproblem_bounds& bounds, trust_region_state& state,
                        trust_region_trial& trial) const = 0;
  // The radius for the next try after a rejected step.
  virtual double shrink_radius(const trust_region_state& state,
                               const trust_region_trial& trial) const = 0;
};

class trust_region_step_searcher_impl : public trust_region_step_searcher {
 public:
  explicit trust_region_step_searcher_impl(const trust_region_optimizer_options& options)
      : acceptance_threshold_(options.acceptance_threshold),
        shrink_threshold_(options.shrink_threshold),
        expand_threshold_(options.expand_threshold),
        shrink_factor_(options.shrink_factor),
        expand_factor_(options.expand_factor) {}

  bool search_step(const trust_region_step_searcher& driver, second_order_objective& f,
                   trust_region_state& state, trust_region_trial& trial) const override;
  double update_radius(const trust_region_state& state,
                       const trust_region_trial& trial) const override;
  const norla::subproblem_solver& subproblem_solver() const override { return solver_; }
  bool try_step(const trust_region_step_searcher& driver, second_order_objective& f,
                subproblem_bounds& bounds, trust_region_state& state,
                trust_region_trial& trial) const override;
  double shrink_radius(const trust_region_state& state,
                       const trust_region_trial& trial) const override;

 private:
  double acceptance_threshold_;
  double shrink_threshold_;
  double expand_threshold_;
  double shrink_factor_;
  double expand_factor_;
  subproblem_solver_impl solver_;
};

}  // namespace norla
