#include "schemas.hpp"

namespace schemas {

void define_revisionable(py::module_& /*m*/) {}

}  // namespace schemas
