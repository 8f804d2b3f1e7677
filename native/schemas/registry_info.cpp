#include "schemas.hpp"

namespace schemas {

void define_registry_info(py::module_& /*m*/) {}

}  // namespace schemas
