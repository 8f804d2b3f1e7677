#include "restcall.hpp"

namespace restcall {

py::object Globals::setting(const char* name) const { return hv::getattr((*this)["settings"], name); }

py::str format_path(const char* tmpl, const py::dict& values) {
    return hv::call_kw(hv::getattr(py::str(tmpl), "format"), values);
}

py::object client_call(const Globals& g, const char* method, std::initializer_list<py::handle> args,
                       const py::dict& kwargs) {
    return call(hv::getattr(g["restcall"], method), args, kwargs);
}

py::object exclude_none(const Globals& g, const py::dict& body) { return call(g["exclude_none"], {body}); }

}  // namespace restcall
