/*
 * Gives invalid_variable_mapping a what() message that is the type's own name.
 */
#include "model/invalid_variable_mapping.h"

namespace norla::model {

const char* invalid_variable_mapping::what() const noexcept { return "invalid_variable_mapping"; }

}  // namespace norla::model
