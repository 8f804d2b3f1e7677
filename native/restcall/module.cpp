#include "restcall.hpp"
#include "hv/module.hpp"

namespace py = hv::py;

HV_MODULE(restcall) {
    m.attr("base64") = hv::import_module("base64");
    for (const char* name : {"Any", "BinaryIO", "Dict", "Final", "Optional"}) m.attr(name) = hv::import_from("typing", name);
    m.attr("restcall") = hv::import_from("halvin.common.restcall", "restcall");
    for (const char* name : {"exception_handler", "exclude_none"}) m.attr(name) = hv::import_from("halvin.common.utils", name);
    m.attr("WorkloadType") = hv::import_from("halvin.common.values", "WorkloadType");
    m.attr("settings") = hv::import_from("halvin.settings", "settings");
    // Kept for callers that read it; the client owns the time-outs of its requests.
    m.attr("REQUEST_TIMEOUT") = py::int_(10);

    restcall::Globals g(py::reinterpret_borrow<py::dict>(m.attr("__dict__")));
    restcall::define_uploads(m, g);
    restcall::define_endpoints(m, g);
}
