/*
 * Raises Python's own error for a local variable read before its assignment.
 */
#include "models.hpp"

namespace models {

void unbound_local(const char* name) {
    hv::raise_text(PyExc_UnboundLocalError,
              std::string("cannot access local variable '") + name + "' where it is not associated with a value");
}

}  // namespace models
