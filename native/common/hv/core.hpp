// Shared basics for every native module of the package: owning handles,
// raising Python exceptions from C++, and the declared-type checks.
#pragma once

#include <pybind11/pybind11.h>

#include "hv/compat.hpp"

#include <string>

namespace hv {

namespace py = pybind11;

// Raises `exc_type(message)` as a C++ exception that the function layer turns
// back into the Python exception unchanged.
[[noreturn]] void raise(PyObject* exc_type, const std::string& message);

// Same, with `raise ... from cause`.
[[noreturn]] void raise_from(PyObject* exc_type, const std::string& message, py::handle cause);

// Raises `exc_type()` (no arguments, hence no message).
[[noreturn]] void raise_bare(PyObject* exc_type);

// Raises an already constructed exception instance (or class).
[[noreturn]] void raise_object(py::handle exc);

// Throws if a Python error is pending after a raw C-API call returned NULL.
inline PyObject* check(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return result;
}
inline py::object steal(PyObject* result) { return py::reinterpret_steal<py::object>(check(result)); }
inline py::object borrow(PyObject* result) { return py::reinterpret_borrow<py::object>(check(result)); }

// Converts the C++ exception in flight into the pending Python exception.
// Used by every boundary where native code returns to the interpreter.
void set_python_error_from_current_exception() noexcept;

// The short type name shown in type errors (the type's own __name__).
std::string type_name(py::handle obj);

// ---- declared-type checks -------------------------------------------------
// One message format for every declared-type failure:
//   "<subject> must be <expected>, not <given type>"
// where <subject> is "argument 'name'" for parameters, "return value" for
// declared results and "value 'name'" for typed local values.
[[noreturn]] void type_error(const std::string& subject, const char* expected, py::handle given);

std::string arg_subject(const char* param);

// Exact text (a subclass of str, enumeration members included, is refused).
py::str arg_str(py::handle v, const char* param);
py::object arg_opt_str(py::handle v, const char* param);  // str or None
py::dict arg_dict(py::handle v, const char* param);
py::object arg_opt_dict(py::handle v, const char* param);
py::list arg_list(py::handle v, const char* param);
py::object arg_opt_list(py::handle v, const char* param);
// Integers; other numbers are converted with int().
py::int_ arg_int(py::handle v, const char* param);
py::object arg_opt_int(py::handle v, const char* param);
// Truth values accept anything and pass its truth on.
bool arg_bool(py::handle v);

// Declared results: exactly the type or None.
py::object result_str(py::object v);
py::object result_dict(py::object v);
py::object result_int(py::object v);  // numbers converted

// Typed local values, same rules as results, with the value's name.
py::object value_str(py::object v, const char* name);
py::object value_dict(py::object v, const char* name);
py::object value_opt_int(py::object v, const char* name);

// Interned attribute-name helper: hv::attr(obj, "name").
inline py::object getattr(py::handle obj, const char* name) {
    return steal(PyObject_GetAttrString(obj.ptr(), name));
}

// Module import and lookup helpers.
py::object import(const char* module);
py::object import_from(const char* module, const char* name);

}  // namespace hv
