// Name lookup, truth tests and message building shared by the classes.
#include "models.hpp"

namespace models {

py::object Globals::operator[](const char* name) const {
    PyObject* value = PyDict_GetItemString(ns_.ptr(), name);  // borrowed
    if (value == nullptr) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(value);
}

bool truth(py::handle value) { return hv::arg_bool(value); }

bool is_instance(py::handle value, py::handle cls) {
    int r = PyObject_IsInstance(value.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

py::str text_of(py::handle value) {
    py::str empty("");
    return py::reinterpret_steal<py::str>(hv::check(PyObject_Format(value.ptr(), empty.ptr())));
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
    py::object exc = hv::steal(PyObject_CallFunctionObjArgs(exc_type, message.ptr(), nullptr));
    // What `raise ... from cause` inside `except ... as cause:` leaves behind:
    // the cause, the same error as context, and the context suppressed.
    PyException_SetContext(exc.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
    PyException_SetCause(exc.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
    // PyErr_Restore, not PyErr_SetObject: the latter would chain the error the
    // caller happens to be handling over the context set above.
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()));
    Py_INCREF(type);
    PyErr_Restore(type, exc.release().ptr(), nullptr);
    throw py::error_already_set();
}

void unbound_local(const char* name) {
    PyErr_Format(PyExc_UnboundLocalError, "cannot access local variable '%s' where it is not associated with a value",
                 name);
    throw py::error_already_set();
}

}  // namespace models
