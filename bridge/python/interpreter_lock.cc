#include "interpreter_lock.h"

#include "python_error.h"

namespace norla::python_bridge {

void check_for_interruption() {
  interpreter_lock_hold hold;
  if (PyErr_CheckSignals() < 0) throw python_error();
}

}  // namespace norla::python_bridge
