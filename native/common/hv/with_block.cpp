#include "hv/with_block.hpp"

namespace hv {

namespace {

// Special-method lookup as the `with` statement does it: on the type, then
// bound to the instance.
py::object special_method(py::handle manager, const char* name) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(manager.ptr()));
    PyObject* attr = PyObject_GetAttrString(type, name);
    if (attr == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        raise(PyExc_TypeError, "'" + type_name(manager) + "' object does not support the context manager protocol");
    }
    py::object descr = py::reinterpret_steal<py::object>(attr);
    descrgetfunc get = Py_TYPE(attr)->tp_descr_get;
    if (get == nullptr) return descr;
    return steal(get(attr, manager.ptr(), type));
}

}  // namespace

WithBlock::WithBlock(py::handle manager) {
    py::object enter = special_method(manager, "__enter__");
    exit_ = special_method(manager, "__exit__");
    value_ = steal(PyObject_CallFunctionObjArgs(enter.ptr(), nullptr));
}

void WithBlock::leave() { steal(PyObject_CallFunctionObjArgs(exit_.ptr(), Py_None, Py_None, Py_None, nullptr)); }

void WithBlock::fail() {
    set_python_error_from_current_exception();
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != nullptr) PyException_SetTraceback(value, tb);
    py::object t = py::reinterpret_steal<py::object>(type);
    py::object v = py::reinterpret_steal<py::object>(value);
    py::object trace = tb != nullptr ? py::reinterpret_steal<py::object>(tb) : py::none();

    PyObject* answer = PyObject_CallFunctionObjArgs(exit_.ptr(), t.ptr(), v.ptr(), trace.ptr(), nullptr);
    if (answer == nullptr) {
        PyObject *t2 = nullptr, *v2 = nullptr, *tb2 = nullptr;
        PyErr_Fetch(&t2, &v2, &tb2);
        PyErr_NormalizeException(&t2, &v2, &tb2);
        if (v2 != nullptr && v2 != v.ptr()) {
            PyObject* existing = PyException_GetContext(v2);
            if (existing == nullptr) PyException_SetContext(v2, py::object(v).release().ptr());
            else Py_DECREF(existing);
        }
        PyErr_Restore(t2, v2, tb2);
        throw py::error_already_set();
    }
    if (arg_bool(py::reinterpret_steal<py::object>(answer))) return;
    PyErr_Restore(t.release().ptr(), v.release().ptr(), tb != nullptr ? trace.release().ptr() : nullptr);
    throw py::error_already_set();
}

}  // namespace hv
