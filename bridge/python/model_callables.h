// The Python callables a model state holds (init0 inside the descriptor's
// initializer, the grouper), shown to the cyclic collector and dropped when
// it breaks a cycle through them.
#pragma once

#include "grouper_bridge.h"
#include "initializer_bridge.h"
#include "python_api.h"

namespace norla::python_bridge {

// tp_traverse of a state: the initializer holds a callable only when it is an
// initializer_bridge; `grouper` may be null.
template <class Initializer>
int visit_model_callables(const Initializer& initializer, const grouper_bridge* grouper,
                          visitproc visit, void* arg) {
  if (grouper != nullptr) Py_VISIT(grouper->callable.get());
  const auto* bridge = initializer.template target<initializer_bridge>();
  return bridge != nullptr ? bridge->visit(visit, arg) : 0;
}

// tp_clear of a state. The descriptor shows its initializer read-only; the
// bridge's shared count is dropped through it.
template <class Initializer>
void clear_model_callables(const Initializer& initializer, grouper_bridge* grouper) {
  if (grouper != nullptr) grouper->clear();
  if (const auto* bridge = initializer.template target<initializer_bridge>()) bridge->clear();
}

}  // namespace norla::python_bridge
