#include "schemas.hpp"

namespace schemas {

void define_data_schemas(py::module_& /*m*/) {}

}  // namespace schemas
