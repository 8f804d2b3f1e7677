#include "restcall.hpp"
#include "hv/module.hpp"

namespace py = hv::py;

HV_MODULE(restcall) {
    hv::bind_module(m, "base64");
    hv::bind_from(m, "typing", {"Any", "BinaryIO", "Dict", "Final", "Optional"});
    hv::bind_from(m, "halvin.common.restcall", {"restcall"});
    hv::bind_from(m, "halvin.common.utils", {"exception_handler", "exclude_none"});
    hv::bind_from(m, "halvin.common.values", {"WorkloadType"});
    hv::bind_from(m, "halvin.settings", {"settings"});
    // Kept for callers that read it; the client owns the time-outs of its requests.
    m.attr("REQUEST_TIMEOUT") = py::int_(10);

    restcall::Globals g(py::reinterpret_borrow<py::dict>(PyModule_GetDict(m.ptr())));
    restcall::define_uploads(m, g);
    restcall::define_endpoints(m, g);
}
