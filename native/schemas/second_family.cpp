#include "schemas.hpp"

namespace schemas {

void define_second_family(py::module_& /*m*/) {}

}  // namespace schemas
