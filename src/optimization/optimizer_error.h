// Errors that end an optimisation run. They carry no data; what() names the class.
#pragma once

#include <exception>

namespace norla {

class optimizer_error : public virtual std::exception {
 public:
  const char* what() const noexcept override { return "optimizer_error"; }
};

// The objective is undefined at the start point, or its gradient or Hessian
// at an accepted point.
class optimizer_undefined_error : public virtual optimizer_error {
 public:
  const char* what() const noexcept override { return "optimizer_undefined_error"; }
};

// The Newton optimizer's backtracking found no acceptable point.
class optimizer_line_search_error : public virtual optimizer_error {
 public:
  const char* what() const noexcept override { return "optimizer_line_search_error"; }
};

// Gradient and Hessian diagonal are both zero: no direction to follow.
class optimizer_degenerate_error : public virtual optimizer_error {
 public:
  const char* what() const noexcept override { return "optimizer_degenerate_error"; }
};

// The trust region shrank until the predicted change was negligible without
// finding an acceptable step.
class optimizer_trust_region_collapse_error : public virtual optimizer_error {
 public:
  const char* what() const noexcept override {
    return "optimizer_trust_region_collapse_error";
  }
};

// The trust-region subproblem solver could not find its multiplier.
class optimizer_subproblem_error : public virtual optimizer_error {
 public:
  const char* what() const noexcept override { return "optimizer_subproblem_error"; }
};

}  // namespace norla
