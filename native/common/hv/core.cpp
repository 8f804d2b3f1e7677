/*
 * Carries errors between C++ and Python and enforces declared types on arguments, results and
 * local values. The raise functions set a Python error and throw py::error_already_set; at the
 * boundary back to the interpreter, set_python_error_from_current_exception turns whatever is in
 * flight into a pending Python error again. The checks accept exact types, with to_int as the
 * shared route for numeric conversion, and report a mismatch through type_error.
 */
#include "hv/core.hpp"

#include <cstring>
#include <new>
#include <stdexcept>

namespace hv {

void raise_value(py::handle value) {
    // Holds its own reference, since calling the class below can run Python code that drops the
    // caller's.
    py::object raised = py::reinterpret_borrow<py::object>(value);
    if (PyExceptionClass_Check(raised.ptr())) {
        py::object instance = steal(PyObject_CallObject(raised.ptr(), nullptr));
        // A class may return any object from its __new__, so the result is checked before it is
        // used as an exception.
        if (!PyExceptionInstance_Check(instance.ptr())) {
            PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %R",
                         raised.ptr(), reinterpret_cast<PyObject*>(Py_TYPE(instance.ptr())));
            throw py::error_already_set();
        }
        raised = std::move(instance);
    } else if (!PyExceptionInstance_Check(raised.ptr())) {
        raise_text(PyExc_TypeError, "exceptions must derive from BaseException");
    }
    // The type is read from the instance, which can differ from the class that was called.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(raised.ptr())), raised.ptr());
    throw py::error_already_set();
}

void raise_text(PyObject* exc_type, py::handle message) {
    // The instance is made here rather than left to pybind11's normalisation:
    // when making it fails (MemoryError), pybind11 takes the changed type for
    // an internal error and formats it by normalising again, without end.
    py::object exc = steal(PyObject_CallFunctionObjArgs(exc_type, message.ptr(), nullptr));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

void raise_text_from(PyObject* exc_type, py::handle message, py::handle cause) {
    py::object exc = steal(PyObject_CallFunctionObjArgs(exc_type, message.ptr(), nullptr));
    // SetContext and SetCause each steal a reference, so each gets a new one. SetCause also sets
    // __suppress_context__.
    PyException_SetContext(exc.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
    PyException_SetCause(exc.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
    // PyErr_Restore, not PyErr_SetObject: the latter would chain the error the
    // caller happens to be handling over the context set above.
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()));
    // Py_TYPE gives a borrowed reference and PyErr_Restore steals its arguments, so the type needs
    // one of its own.
    Py_INCREF(type);
    PyErr_Restore(type, exc.release().ptr(), nullptr);
    throw py::error_already_set();
}

void raise_text(PyObject* exc_type, const std::string& message) { raise_text(exc_type, py::str(message)); }

void raise_text_from(PyObject* exc_type, const std::string& message, py::handle cause) {
    raise_text_from(exc_type, py::str(message), cause);
}

// Must be called from inside a catch block: a bare throw with no exception in flight ends the
// process.
void set_python_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (py::error_already_set& e) {
        // Puts the original type, value and traceback back as the pending error.
        e.restore();
        return;
    } catch (...) {
    }
    // A C++ exception thrown after a C-API call failed comes second to the
    // error that call set: pybind11 answers a failed allocation (MemoryError
    // set) with its own std::runtime_error ("Could not allocate dict object!").
    if (PyErr_Occurred()) return;
    // Rethrown a second time to choose a Python type. The order counts: builtin_exception,
    // bad_alloc and out_of_range all derive from std::exception and would become plain
    // RuntimeError if that handler came first.
    try {
        throw;
    } catch (const py::builtin_exception& e) {
        e.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::out_of_range& e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown native error");
    }
}

std::string type_name(py::handle obj) { return compat::type_name(Py_TYPE(obj.ptr())); }

// For example, arg_str given 5 for "name" yields "argument 'name' must be str, not int".
void type_error(const std::string& subject, const char* expected, py::handle given) {
    raise_text(PyExc_TypeError, subject + " must be " + expected + ", not " + type_name(given));
}

std::string arg_subject(const char* param) { return std::string("argument '") + param + "'"; }

py::str arg_str(py::handle v, const char* param) {
    if (!PyUnicode_CheckExact(v.ptr())) type_error(arg_subject(param), "str", v);
    return py::reinterpret_borrow<py::str>(v);
}

// The optional variants return py::object because None is passed through as it is.
py::object arg_opt_str(py::handle v, const char* param) {
    if (!v.is_none() && !PyUnicode_CheckExact(v.ptr())) type_error(arg_subject(param), "str or None", v);
    return py::reinterpret_borrow<py::object>(v);
}

py::dict arg_dict(py::handle v, const char* param) {
    if (!PyDict_CheckExact(v.ptr())) type_error(arg_subject(param), "dict", v);
    return py::reinterpret_borrow<py::dict>(v);
}

py::object arg_opt_dict(py::handle v, const char* param) {
    if (!v.is_none() && !PyDict_CheckExact(v.ptr())) type_error(arg_subject(param), "dict or None", v);
    return py::reinterpret_borrow<py::object>(v);
}

py::list arg_list(py::handle v, const char* param) {
    if (!PyList_CheckExact(v.ptr())) type_error(arg_subject(param), "list", v);
    return py::reinterpret_borrow<py::list>(v);
}

py::object arg_opt_list(py::handle v, const char* param) {
    if (!v.is_none() && !PyList_CheckExact(v.ptr())) type_error(arg_subject(param), "list or None", v);
    return py::reinterpret_borrow<py::object>(v);
}

namespace {
// int for exact ints; int(v) for any other number; NULL-free otherwise.
bool to_int(py::handle v, py::object& out) {
    PyObject* p = v.ptr();
    // A bool is not an exact int, so True goes on to PyNumber_Long below and comes out as 1.
    if (PyLong_CheckExact(p)) {
        out = py::reinterpret_borrow<py::object>(v);
        return true;
    }
    // Refused before the conversion, because PyNumber_Long would parse text such as "12" into 12.
    if (PyUnicode_Check(p) || PyBytes_Check(p) || PyByteArray_Check(p)) return false;
    if (PyLong_Check(p) || PyFloat_Check(p) || PyNumber_Check(p)) {
        // Truncates toward zero, so 3.9 gives 3. NaN raises ValueError and infinity OverflowError;
        // these propagate as they are instead of becoming a type error.
        out = steal(PyNumber_Long(p));
        return true;
    }
    return false;
}
}  // namespace

py::int_ arg_int(py::handle v, const char* param) {
    py::object out;
    if (!to_int(v, out)) type_error(arg_subject(param), "int", v);
    return py::reinterpret_borrow<py::int_>(out);
}

py::object arg_opt_int(py::handle v, const char* param) {
    if (v.is_none()) return py::none();
    py::object out;
    if (!to_int(v, out)) type_error(arg_subject(param), "int or None", v);
    return out;
}

bool arg_bool(py::handle v) {
    // Can run the object's __bool__ or __len__, and -1 means that code raised.
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// The null name makes value_subject word the error as "return value".
py::object result_str(py::object v) { return value_str(std::move(v), nullptr); }
py::object result_dict(py::object v) { return value_dict(std::move(v), nullptr); }

// None passes through, and 2.7 becomes 2 without an error; only value_opt_id insists on whole
// numbers.
py::object result_int(py::object v) { return value_opt_int(std::move(v), nullptr); }

static std::string value_subject(const char* name) {
    return name == nullptr ? std::string("return value") : std::string("value '") + name + "'";
}

py::object value_str(py::object v, const char* name) {
    if (!v.is_none() && !PyUnicode_CheckExact(v.ptr())) type_error(value_subject(name), "str or None", v);
    return v;
}

py::object value_dict(py::object v, const char* name) {
    if (!v.is_none() && !PyDict_CheckExact(v.ptr())) type_error(value_subject(name), "dict or None", v);
    return v;
}

py::object value_opt_int(py::object v, const char* name) {
    if (v.is_none()) return v;
    py::object out;
    if (!to_int(v, out)) type_error(value_subject(name), "int or None", v);
    return out;
}

[[noreturn]] static void not_whole(const std::string& subject, py::handle v) {
    raise_text(PyExc_ValueError, subject + " must be a whole number, not " + py::repr(v).cast<std::string>());
}

// Stricter than value_opt_int: 7.0 gives 7, but 7.5 truncates to 7, compares unequal and raises
// ValueError. None and exact ints return at once.
py::object value_opt_id(py::object v, const char* name) {
    if (v.is_none() || PyLong_CheckExact(v.ptr())) return v;
    const std::string subject = value_subject(name);
    // Has to come before to_int, which would turn True into 1, and 1 == True would then pass the
    // comparison below.
    if (PyBool_Check(v.ptr())) type_error(subject, "int or None", v);
    py::object out;
    try {
        // The TypeError raised here for a non-number also reaches the handler below, which
        // rethrows it because it matches neither class tested there.
        if (!to_int(v, out)) type_error(subject, "int or None", v);
    } catch (py::error_already_set& e) {
        // int() of NaN or infinity
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OverflowError)) throw;
        not_whole(subject, v);
    }
    // int() truncates; the id must be the number itself.
    int same = PyObject_RichCompareBool(out.ptr(), v.ptr(), Py_EQ);
    // The comparison can run the value's own __eq__, so it may fail with an error set.
    if (same < 0) throw py::error_already_set();
    if (!same) not_whole(subject, v);
    return out;
}

}  // namespace hv
