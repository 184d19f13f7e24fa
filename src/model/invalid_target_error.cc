/*
 * Gives invalid_target_error a what() message that is the type's own name.
 */
#include "model/invalid_target_error.h"

namespace norla::model {

const char* invalid_target_error::what() const noexcept { return "invalid_target_error"; }

}  // namespace norla::model
