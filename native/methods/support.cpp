// Records, the workload dispatch and the messages shared by the operations.
#include "methods.hpp"

namespace methods {

namespace {

const char* const kEmptyResponse = "Server returned an empty response";

}  // namespace

// Goes through the mapping's get, so an absent key and a null value both come back as None and
// callers need a single test.
py::object member(py::handle mapping, const char* key) { return hv::call_method(mapping, "get", {py::str(key)}); }

py::object workload_type(const Globals& g) {
    py::object workload = hv::call(g["inspect_workload_type"], {});
    if (workload.is_none()) hv::raise_text(PyExc_ValueError, "Unable to inspect workload type");
    return workload;
}

// Does not raise for an unknown workload; each caller chooses its own error for unsupported.
Workload classify(const Globals& g, py::handle workload) {
    py::object types = g["WorkloadType"];
    if (hv::equals(workload, hv::getattr(types, "dev_instance"))) return Workload::dev_instance;
    if (hv::equals(workload, hv::getattr(types, "pipeline"))) return Workload::pipeline;
    return Workload::unsupported;
}

// Counts characters, not bytes: 99 pass, 100 are refused. The argument must be None or a str,
// which arg_opt_str settles beforehand.
void check_description(py::handle description) {
    if (!description.is_none() && PyUnicode_GetLength(description.ptr()) >= 100) {
        hv::raise_text(PyExc_ValueError, "Description must be less than 100 characters");
    }
}

// Like the two functions below, this must not return: callers such as sdk_only and record have no
// fallback after the call.
void unsupported_workload() {
    hv::raise_text(PyExc_ValueError, "entity name of launch param is set to unsupported workload type");
}

void not_implemented() { hv::raise_text(PyExc_NotImplementedError, "Not implemented yet"); }

void empty_response() { hv::raise_text(PyExc_ValueError, kEmptyResponse); }

}  // namespace methods
