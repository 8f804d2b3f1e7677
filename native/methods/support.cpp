// Records, the workload dispatch and the messages shared by the operations.
#include "methods.hpp"

namespace methods {

namespace {

const char* const kEmptyResponse = "Server returned an empty response";

}  // namespace

py::object member(py::handle mapping, const char* key) {
    py::str name(key);
    if (PyDict_Check(mapping.ptr())) {
        PyObject* value = PyDict_GetItemWithError(mapping.ptr(), name.ptr());  // borrowed
        if (value == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return py::none();
        }
        return py::reinterpret_borrow<py::object>(value);
    }
    return call(hv::getattr(mapping, "get"), {name});
}

py::object expand(py::handle cls, py::handle mapping) {
    py::dict kwargs;
    if (PyDict_Check(mapping.ptr())) {
        if (PyDict_Update(kwargs.ptr(), mapping.ptr()) < 0) throw py::error_already_set();
    } else {
        PyObject* keys = PyObject_GetAttrString(mapping.ptr(), "keys");
        if (keys == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            hv::raise(PyExc_TypeError, hv::getattr(cls, "__qualname__").cast<std::string>() +
                                           "() argument after ** must be a mapping, not " + hv::type_name(mapping));
        }
        Py_DECREF(keys);
        if (PyDict_Merge(kwargs.ptr(), mapping.ptr(), 1) < 0) throw py::error_already_set();
    }
    for (auto item : kwargs) {
        if (!PyUnicode_Check(item.first.ptr())) hv::raise(PyExc_TypeError, "keywords must be strings");
    }
    return hv::steal(PyObject_Call(cls.ptr(), py::tuple().ptr(), kwargs.ptr()));
}

py::object workload_type(const Globals& g) {
    py::object workload = call(g["inspect_workload_type"], {});
    if (workload.is_none()) hv::raise(PyExc_ValueError, "Unable to inspect workload type");
    return workload;
}

Workload classify(const Globals& g, py::handle workload) {
    py::object types = g["WorkloadType"];
    if (equals(workload, hv::getattr(types, "dev_instance"))) return Workload::dev_instance;
    if (equals(workload, hv::getattr(types, "pipeline"))) return Workload::pipeline;
    return Workload::unsupported;
}

void check_description(py::handle description) {
    if (!description.is_none() && PyUnicode_GetLength(description.ptr()) >= 100) {
        hv::raise(PyExc_ValueError, "Description must be less than 100 characters");
    }
}

void unsupported_workload() {
    hv::raise(PyExc_ValueError, "entity name of launch param is set to unsupported workload type");
}

void not_implemented() { hv::raise(PyExc_NotImplementedError, "Not implemented yet"); }

void empty_response() { hv::raise(PyExc_ValueError, kEmptyResponse); }

}  // namespace methods
