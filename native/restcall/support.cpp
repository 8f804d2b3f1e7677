#include "restcall.hpp"

namespace restcall {

py::object Globals::operator[](const char* name) const {
    PyObject* value = PyDict_GetItemString(ns_.ptr(), name);  // borrowed
    if (value == nullptr) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(value);
}

py::object Globals::setting(const char* name) const { return hv::getattr((*this)["settings"], name); }

py::object call(py::handle callable, std::initializer_list<py::handle> args, const py::dict& kwargs) {
    py::tuple positional(args.size());
    std::size_t i = 0;
    for (py::handle arg : args) positional[i++] = py::reinterpret_borrow<py::object>(arg);
    return hv::steal(PyObject_Call(callable.ptr(), positional.ptr(), kwargs.ptr()));
}

py::str format_path(const char* tmpl, const py::dict& values) {
    py::object format = hv::getattr(py::str(tmpl), "format");
    return hv::steal(PyObject_Call(format.ptr(), py::tuple().ptr(), values.ptr()));
}

py::object client_call(const Globals& g, const char* method, std::initializer_list<py::handle> args,
                       const py::dict& kwargs) {
    return call(hv::getattr(g["restcall"], method), args, kwargs);
}

py::object exclude_none(const Globals& g, const py::dict& body) { return call(g["exclude_none"], {body}); }

}  // namespace restcall
