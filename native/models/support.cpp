#include "models.hpp"

namespace models {

void unbound_local(const char* name) {
    PyErr_Format(PyExc_UnboundLocalError, "cannot access local variable '%s' where it is not associated with a value",
                 name);
    throw py::error_already_set();
}

}  // namespace models
