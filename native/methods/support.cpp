// Records, the workload dispatch and the messages shared by the operations.
#include "methods.hpp"

namespace methods {

namespace {

const char* const kEmptyResponse = "Server returned an empty response";

}  // namespace

py::object member(py::handle mapping, const char* key) {
    py::str name(key);
    // A dict subclass may answer get() its own way.
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* value = PyDict_GetItemWithError(mapping.ptr(), name.ptr());  // borrowed
        if (value == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return py::none();
        }
        return py::reinterpret_borrow<py::object>(value);
    }
    return call(hv::getattr(mapping, "get"), {name});
}

py::object workload_type(const Globals& g) {
    py::object workload = call(g["inspect_workload_type"], {});
    if (workload.is_none()) hv::raise_text(PyExc_ValueError, "Unable to inspect workload type");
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
        hv::raise_text(PyExc_ValueError, "Description must be less than 100 characters");
    }
}

void unsupported_workload() {
    hv::raise_text(PyExc_ValueError, "entity name of launch param is set to unsupported workload type");
}

void not_implemented() { hv::raise_text(PyExc_NotImplementedError, "Not implemented yet"); }

void empty_response() { hv::raise_text(PyExc_ValueError, kEmptyResponse); }

}  // namespace methods
