/*
 * Turns the penalty keyword into a mode and builds the regularizer of one fit. The grouper's
 * grouping gets an intercept entry when one is fitted, becomes a variable_mapping, and is handed
 * to the regularizer class chosen by the mode. Only ridge is built without the smoothing
 * threshold.
 */
#include "penalty.h"

#include <cstring>
#include <utility>

#include "model/linear_linked/bridge_regularizer.h"
#include "model/linear_linked/elastic_regularizer.h"
#include "model/linear_linked/lasso_regularizer.h"
#include "model/linear_linked/ridge_regularizer.h"
#include "model/variable_mapping.h"
#include "python_error.h"

namespace norla::python_bridge {

namespace {

// Half-width of the band around 0 in which |w| is replaced by a smooth
// polynomial, so that the penalties have the derivatives the criterion needs.
constexpr double smoothing_threshold = 0.01;

}  // namespace

// Matching is exact and case-sensitive, so "L2" or "l2 " raises. text must not be null.
penalty_mode parse_penalty(const char* text) {
  if (std::strcmp(text, "l2") == 0) return penalty_mode::l2;
  if (std::strcmp(text, "l1") == 0) return penalty_mode::l1;
  if (std::strcmp(text, "elasticnet") == 0) return penalty_mode::elasticnet;
  if (std::strcmp(text, "bridge") == 0) return penalty_mode::bridge;
  raise_error(PyExc_RuntimeError, "unknown penalty mode %s", text);
}

std::shared_ptr<const model::regularizer> make_regularizer(const grouper_bridge& grouper,
                                                           penalty_mode penalty,
                                                           bool fit_intercept, index_t p,
                                                           PyObject* features,
                                                           PyObject* targets) {
  // The grouper sees the caller's raw X and y objects as well as p.
  model::variable_grouping grouping = make_variable_grouping(grouper, p, features, targets);
  // Appended after the feature entries, so the intercept is the last variable; a grouping of 3
  // entries becomes 4.
  if (fit_intercept) grouping.emplace_back(0.0);
  // The mapping's size is the grouping's size after the append.
  model::variable_mapping mapping(static_cast<index_t>(grouping.size()), grouping);
  switch (penalty) {
    // Ridge takes no smoothing threshold; lasso, elastic net and bridge take 0.01.
    case penalty_mode::l2:
      return std::make_shared<const model::ridge_regularizer>(std::move(mapping));
    case penalty_mode::l1:
      return std::make_shared<const model::lasso_regularizer>(std::move(mapping),
                                                              smoothing_threshold);
    case penalty_mode::elasticnet:
      return std::make_shared<const model::elastic_regularizer>(std::move(mapping),
                                                                smoothing_threshold);
    // Breaks out to the return below, so any mode value not listed also gets the bridge
    // regularizer.
    case penalty_mode::bridge:
      break;
  }
  return std::make_shared<const model::bridge_regularizer>(std::move(mapping),
                                                           smoothing_threshold);
}

}  // namespace norla::python_bridge
