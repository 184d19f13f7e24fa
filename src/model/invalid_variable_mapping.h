// A grouping of variables that no variable_mapping can be built from.
#pragma once

#include <exception>

namespace norla::model {

class invalid_variable_mapping : public virtual std::exception {
 public:
  const char* what() const noexcept override;
};

}  // namespace norla::model
