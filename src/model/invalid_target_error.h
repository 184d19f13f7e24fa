// Targets that a classification model cannot be fitted to.
#pragma once

#include <exception>

namespace norla::model {

class invalid_target_error : public virtual std::exception {
 public:
  const char* what() const noexcept override;
};

}  // namespace norla::model
