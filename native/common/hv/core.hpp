// Shared basics for every native module of the package: owning handles,
// raising Python exceptions from C++, and the declared-type checks.
#pragma once

#include <pybind11/pybind11.h>

#include "hv/compat.hpp"

#include <string>
#include <type_traits>

namespace hv {

namespace py = pybind11;

// Raising, spelled once. Each throws py::error_already_set, which the function
// layer turns back into the Python exception unchanged.
//
// `raise value`, as the statement does it: a class is called without
// arguments, an exception instance is raised as it is, anything else is the
// statement's own TypeError. For exceptions named by a module-level name,
// which a user may rebind to anything.
[[noreturn]] void raise_value(py::handle value);

// `raise exc_type(message)`; a message held as interpreter text stays so (a
// repr need not survive a detour through UTF-8).
[[noreturn]] void raise_text(PyObject* exc_type, py::handle message);
[[noreturn]] void raise_text(PyObject* exc_type, const std::string& message);
// `raise exc_type(message) from cause` as written inside `except ... as
// cause:`: the cause, the same error as context, the context suppressed.
[[noreturn]] void raise_text_from(PyObject* exc_type, py::handle message, py::handle cause);
[[noreturn]] void raise_text_from(PyObject* exc_type, const std::string& message, py::handle cause);

// Throws if a Python error is pending after a raw C-API call returned NULL.
inline PyObject* check(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return result;
}
// Throws if a Python error is pending after a raw C-API call that reports
// failure as a negative number (PyObject_SetAttr, PySequence_Contains,
// PyObject_Size...); passes any other result on.
template <class T>
inline T check_status(T status) {
    static_assert(std::is_integral<T>::value, "check_status takes the integer result of a C-API call");
    if (status < 0) throw py::error_already_set();
    return status;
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

// getattr(obj, "name") for a name written at the call site.
inline py::object getattr(py::handle obj, const char* name) {
    return steal(PyObject_GetAttrString(obj.ptr(), name));
}

// An interned attribute or global name, made on first use and kept for the
// life of the process, like a literal of compiled Python code. A name read
// per call (per record, per column) is declared once at namespace scope,
//   inline const hv::Name k_columns("columns");
// and passed where a name is taken (hv::getattr, hv::setattr, Globals[...]):
// the dictionary probe then compares pointers. Modules refuse every
// interpreter but the first, so the object never outlives its interpreter's
// use of it.
class Name {
public:
    constexpr explicit Name(const char* text) : text_(text) {}
    Name(const Name&) = delete;
    Name& operator=(const Name&) = delete;
    PyObject* ptr() const {
        if (key_ == nullptr) key_ = check(PyUnicode_InternFromString(text_));
        return key_;
    }
    operator py::handle() const { return ptr(); }
    const char* text() const { return text_; }

private:
    const char* text_;
    mutable PyObject* key_ = nullptr;
};

}  // namespace hv
