// The signature that inspect reads, built from the parameters, defaults and
// annotations when it is first asked for, and the annotations themselves.
#include "hv/function_object.hpp"

#include "hv/pyops.hpp"

namespace hv {
namespace detail {

namespace {

// annotations[name], or an empty object when the name has none. The lookup
// may compare keys (a str subclass's __eq__), so the answer is taken over
// before anything else runs.
py::object annotation_of(const py::object& annotations, py::handle name) {
    if (!annotations) return py::object();
    PyObject* found = PyDict_GetItemWithError(annotations.ptr(), name.ptr());  // borrowed
    if (found != nullptr) return py::reinterpret_borrow<py::object>(found);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::object();
}

py::object build_signature(FunctionObject* f) {
    py::object inspect = import_module("inspect");
    py::object parameter = hv::getattr(inspect, "Parameter");
    py::object positional_or_keyword = hv::getattr(parameter, "POSITIONAL_OR_KEYWORD");
    // The function's own references, held while the lookups below run code
    // that may replace its annotations.
    py::object annotations = f->annotations != nullptr ? py::reinterpret_borrow<py::object>(f->annotations) : py::object();
    py::object names = py::reinterpret_borrow<py::object>(f->params);
    py::object defaults = py::reinterpret_borrow<py::object>(f->defaults);
    auto make_parameter = [&](py::handle name, py::handle kind, py::handle default_value) {
        py::dict details;
        if (default_value) details["default"] = default_value;
        py::object annotation = annotation_of(annotations, name);
        if (annotation) details["annotation"] = annotation;
        return hv::call(parameter, {name, kind}, details);
    };
    py::list params;
    Py_ssize_t n = PyTuple_GET_SIZE(names.ptr());
    Py_ssize_t first_default = n - PyTuple_GET_SIZE(defaults.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::handle default_value = i >= first_default ? PyTuple_GET_ITEM(defaults.ptr(), i - first_default) : nullptr;
        params.append(make_parameter(PyTuple_GET_ITEM(names.ptr(), i), positional_or_keyword, default_value));
    }
    if (f->varkw) params.append(make_parameter(py::str("kwargs"), hv::getattr(parameter, "VAR_KEYWORD"), py::handle()));
    py::dict details;
    py::object returns = annotation_of(annotations, py::str("return"));
    if (returns) details["return_annotation"] = returns;
    return hv::call(hv::getattr(inspect, "Signature"), {params}, details);
}

}  // namespace

PyObject* get_signature(PyObject* self, void*) {
    FunctionObject* f = as_fn(self);
    if (f->signature == nullptr) {
        PyObject* made = nullptr;
        try {
            made = build_signature(f).release().ptr();
        } catch (...) {
            set_python_error_from_current_exception();
            return nullptr;
        }
        // Building ran Python code, which may have stored a signature
        // meanwhile: store ours, then release the one it replaces.
        Py_XSETREF(f->signature, made);
        if (f->signature == nullptr) return PyErr_Format(PyExc_AttributeError, "__signature__");
    }
    return Py_NewRef(f->signature);
}

PyObject* get_annotations(PyObject* self, void*) {
    FunctionObject* f = as_fn(self);
    if (f->annotations == nullptr) {
        PyObject* made = PyDict_New();
        if (made == nullptr) return nullptr;
        Py_XSETREF(f->annotations, made);
    }
    return Py_NewRef(f->annotations);
}

int set_annotations(PyObject* self, PyObject* value, void*) {
    if (value == Py_None) value = nullptr;
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    FunctionObject* f = as_fn(self);
    Py_XSETREF(f->annotations, Py_XNewRef(value));
    // The signature shows the annotations: the next request builds it anew.
    Py_CLEAR(f->signature);
    return 0;
}

int set_signature(PyObject* self, PyObject* value, void*) {
    PyObject* v = value == nullptr ? nullptr : Py_NewRef(value);
    Py_XSETREF(as_fn(self)->signature, v);
    return 0;
}

}  // namespace detail
}  // namespace hv
