// Creating classes the way a `class` statement does, so that metaclasses
// (enum, abc, pydantic 1 and 2) see exactly what they would see for a class
// written in Python.
#pragma once

#include "hv/function.hpp"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace hv {

// `class <name>(*bases): "<doc>"; <body>` in the module being initialised:
// resolves the metaclass from the bases (types.prepare_class), asks it for the
// namespace (__prepare__), sets __module__, __qualname__ and __doc__ (none
// when `doc` is null), lets `body` fill the namespace in source order, then
// calls the metaclass. A dotted `qualname` ("Owner.Inner") names a class
// nested in another one's body; its __name__ is the last part.
py::object make_class(const std::string& qualname, py::tuple bases, const char* doc,
                      const std::function<void(py::object& ns)>& body);

// Sets attributes on a finished class (methods that a data-model metaclass
// must not see while it collects fields) and recomputes the abstract set.
void attach(py::handle cls, const std::vector<std::pair<const char*, py::object>>& members);

// abc.update_abstractmethods, for classes that got members after creation.
void refresh_abstract(py::handle cls);

// Puts an item into a class namespace (works for _EnumDict and plain dicts).
inline void put(py::object& ns, const char* key, py::handle value) {
    check_status(PyObject_SetItem(ns.ptr(), py::str(key).ptr(), value.ptr()));
}

// Builds "__annotations__" from (name, type text) pairs in declaration order.
py::dict annotations(std::initializer_list<std::pair<const char*, const char*>> items);

// `factory(*args)(fn)`: applies a decorator factory such as pydantic's
// `validator("x")` or `field_validator("x", mode="before")`.
py::object decorate(py::handle factory, py::tuple args, py::handle fn, py::dict kwargs = py::dict());

// A plain nested class (no bases) with class attributes in order, e.g. the
// `Config` class of a pydantic 1 model; its qualname is "<owner>.<name>".
py::object nested_class(const std::string& owner_qualname, const char* name,
                        std::initializer_list<std::pair<const char*, py::object>> attrs);

}  // namespace hv
