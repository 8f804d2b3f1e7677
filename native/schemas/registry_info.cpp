/*
 * Binds an empty subclass of BaseInfo, which must already be a module attribute.
 */
#include "schemas.hpp"

namespace schemas {

void define_registry_info(py::module_& m) {
    define_class(m, "ModelRegistryInfo", py::make_tuple(hv::getattr(m, "BaseInfo")), "ModelRegistry information.",
                 [](py::object&) {});
}

}  // namespace schemas
