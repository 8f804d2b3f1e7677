#include "schemas.hpp"

namespace schemas {

void define_signature(py::module_& /*m*/) {}

}  // namespace schemas
