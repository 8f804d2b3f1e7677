#include "schemas.hpp"

namespace schemas {

void define_extensions(py::module_& /*m*/) {}

}  // namespace schemas
