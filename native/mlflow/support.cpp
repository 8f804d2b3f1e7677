// Name lookup, comparisons, unpacking and message building shared by the
// functions of the module.
#include "mlflow.hpp"

#include <string>

namespace hvmlflow {

// Looks only in the module dictionary, never in the builtins, so a name that exists only as a
// builtin still raises NameError.
py::object Globals::operator[](const char* name) const {
    PyObject* value = PyDict_GetItemString(ns_.ptr(), name);  // borrowed
    if (value == nullptr) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    // The dictionary owns the value, so a new reference is taken to keep it alive if the name is
    // rebound while the caller still uses it.
    return py::reinterpret_borrow<py::object>(value);
}

bool truth(py::handle value) { return hv::arg_bool(value); }

bool is_instance(py::handle value, py::handle cls) {
    int r = PyObject_IsInstance(value.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool equals(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

py::object attr_of(py::handle obj, py::handle name) { return hv::steal(PyObject_GetAttr(obj.ptr(), name.ptr())); }

// Joins with Python's str.join, so a piece that is not a str raises TypeError instead of being
// converted.
py::str concat(std::initializer_list<py::handle> pieces) {
    py::list parts;
    for (py::handle piece : pieces) parts.append(piece);
    return py::str("").attr("join")(parts);
}

void raise_text(PyObject* exc_type, py::handle message) {
    PyErr_SetObject(exc_type, message.ptr());
    throw py::error_already_set();
}

// Takes exactly n items from an iterable, as Python's tuple assignment does. With n = 3, an
// iterable of two raises "expected 3, got 2".
std::vector<py::object> unpack(py::handle value, std::size_t n) {
    py::object it = hv::steal(PyObject_GetIter(value.ptr()));
    std::vector<py::object> items;
    items.reserve(n);
    while (items.size() < n) {
        PyObject* item = PyIter_Next(it.ptr());
        if (item == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", n, items.size());
            throw py::error_already_set();
        }
        items.push_back(py::reinterpret_steal<py::object>(item));
    }
    // One pull past n tells an exact fit from a surplus without draining a long iterator.
    PyObject* extra = PyIter_Next(it.ptr());
    if (extra != nullptr) {
        Py_DECREF(extra);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", n);
        throw py::error_already_set();
    }
    // A null from PyIter_Next means either exhaustion or an error in the iterator; only the first
    // is success.
    if (PyErr_Occurred()) throw py::error_already_set();
    return items;
}

}  // namespace hvmlflow
