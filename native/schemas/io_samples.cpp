#include "schemas.hpp"

namespace schemas {

void define_io_samples(py::module_& /*m*/) {}

}  // namespace schemas
