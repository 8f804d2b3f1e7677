#include "hv/pyops.hpp"

namespace hv {

namespace {

[[noreturn]] void name_error(PyObject* key) {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
    throw py::error_already_set();
}

}  // namespace

py::object Globals::operator[](const char* name) const {
    PyObject* value = PyDict_GetItemString(ns_.ptr(), name);  // borrowed
    if (value == nullptr) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(value);
}

py::object Globals::global_or_builtin(const char* name) const { return global(ns_, name); }

py::object global(py::handle ns, const char* name) {
    py::str key(name);
    return global(ns, key.ptr());
}

py::object global(py::handle ns, PyObject* key) {
    PyObject* value = PyDict_GetItemWithError(ns.ptr(), key);  // borrowed
    if (value == nullptr && !PyErr_Occurred()) value = PyDict_GetItemWithError(PyEval_GetBuiltins(), key);
    if (value == nullptr) {
        if (!PyErr_Occurred()) name_error(key);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(value);
}

bool truth(py::handle value) { return arg_bool(value); }

bool is_instance(py::handle value, py::handle cls) {
    int r = PyObject_IsInstance(value.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool equals(py::handle a, py::handle b) { return truth(steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ))); }

py::object attr_of(py::handle obj, py::handle name) { return steal(PyObject_GetAttr(obj.ptr(), name.ptr())); }

py::object call(py::handle callable, std::initializer_list<py::handle> args, const py::dict& kwargs) {
    py::tuple positional(args.size());
    std::size_t i = 0;
    for (py::handle arg : args) positional[i++] = py::reinterpret_borrow<py::object>(arg);
    return steal(PyObject_Call(callable.ptr(), positional.ptr(), kwargs.ptr()));
}

py::object call_kw(py::handle callable, const py::dict& kwargs) {
    py::tuple no_args;
    return steal(PyObject_Call(callable.ptr(), no_args.ptr(), kwargs.ptr()));
}

py::str text_of(py::handle value) {
    py::str empty("");
    return py::reinterpret_steal<py::str>(check(PyObject_Format(value.ptr(), empty.ptr())));
}

py::str concat(std::initializer_list<py::handle> pieces) {
    py::list parts;
    for (py::handle piece : pieces) parts.append(piece);
    return py::str("").attr("join")(parts);
}

void raise_text(PyObject* exc_type, py::handle message) {
    PyErr_SetObject(exc_type, message.ptr());
    throw py::error_already_set();
}

void raise_text_from(PyObject* exc_type, py::handle message, py::handle cause) {
    py::object exc = steal(PyObject_CallFunctionObjArgs(exc_type, message.ptr(), nullptr));
    PyException_SetContext(exc.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
    PyException_SetCause(exc.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
    // PyErr_Restore, not PyErr_SetObject: the latter would chain the error the
    // caller happens to be handling over the context set above.
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()));
    Py_INCREF(type);
    PyErr_Restore(type, exc.release().ptr(), nullptr);
    throw py::error_already_set();
}

void unpack_into(py::handle value, py::object* out, std::size_t n) {
    // An exact tuple of the right size iterates without side effects.
    if (PyTuple_CheckExact(value.ptr()) && static_cast<std::size_t>(PyTuple_GET_SIZE(value.ptr())) == n) {
        for (std::size_t i = 0; i < n; ++i) {
            out[i] = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(value.ptr(), static_cast<Py_ssize_t>(i)));
        }
        return;
    }
    py::object it = steal(PyObject_GetIter(value.ptr()));
    for (std::size_t got = 0; got < n; ++got) {
        PyObject* item = PyIter_Next(it.ptr());
        if (item == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", n, got);
            throw py::error_already_set();
        }
        out[got] = py::reinterpret_steal<py::object>(item);
    }
    PyObject* extra = PyIter_Next(it.ptr());
    if (extra != nullptr) {
        Py_DECREF(extra);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", n);
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

std::vector<py::object> unpack(py::handle value, std::size_t n) {
    std::vector<py::object> items(n);
    unpack_into(value, items.data(), n);
    return items;
}

}  // namespace hv
