// halvin.dataset.restcall: one module-level function per data-snapshot
// operation of the platform's REST interface. module.cpp binds the imports;
// uploads.cpp and endpoints.cpp define the functions.
#pragma once

#include "hv/classes.hpp"
#include "hv/pyops.hpp"

#include <initializer_list>
#include <utility>

namespace restcall {

namespace py = hv::py;

// The module namespace, read when a function runs, so that rebinding
// `restcall`, `settings` or `exclude_none` reaches later calls.
class Globals : public hv::Globals {
public:
    using hv::Globals::Globals;
    // `settings.<name>`, with `settings` itself looked up anew.
    py::object setting(const char* name) const;
    // The setting as one segment of a request path (`segment` below).
    py::str path_setting(const char* name) const;
};

// template.format(**values), the values made by `segment`.
py::str format_path(const char* tmpl, const py::dict& values);

// A value as one segment of a request path: its text form (an integer as
// digits, None as "None"), percent-encoded as urllib.parse.quote(text,
// safe="") does, so that no value can add segments, a query or a fragment.
// "", "." and ".." would still move the path: a ValueError naming the
// setting or argument `name`.
py::str segment(py::handle value, const char* name);

// `restcall.<method>(*args, **kwargs)` with the client looked up in the
// namespace; the keyword names are written at the call site.
py::object client_call(const Globals& g, const char* method, std::initializer_list<py::handle> args,
                       std::initializer_list<std::pair<const char*, py::handle>> kwargs = {});

// `exclude_none(body)` looked up in the namespace.
py::object exclude_none(const Globals& g, const py::dict& body);

// The functions in their module order: the two uploads, then the ten others.
void define_uploads(py::module_& m, const Globals& g);
void define_endpoints(py::module_& m, const Globals& g);

}  // namespace restcall
