/*
 * Builds request paths and makes the client calls for the module's functions. A setting is read
 * through the namespace and encoded by `segment`, then `format_path` puts it into a template, and
 * the finished path goes to `client_call` as an argument. Encoding has to come before formatting:
 * afterwards a slash inside a value looks like one of the template's own.
 */
#include "restcall.hpp"

#include <string>

namespace restcall {

py::object Globals::setting(const char* name) const { return hv::getattr((*this)["settings"], name); }

py::str Globals::path_setting(const char* name) const { return segment(setting(name), name); }

py::str format_path(const char* tmpl, const py::dict& values) {
    return hv::call(hv::getattr(py::str(tmpl), "format"), {}, values);
}

py::str segment(py::handle value, const char* name) {
    py::object utf8 = hv::steal(PyUnicode_AsUTF8String(hv::text_of(value).ptr()));
    const std::string raw = utf8.cast<std::string>();
    // Tested by hand because the loop below leaves dots as they are and has nothing to encode in
    // an empty text.
    if (raw.empty() || raw == "." || raw == "..") {
        hv::raise_text(PyExc_ValueError,
                       std::string(name) + " must not be '" + raw + "': it stands as one segment of the request path");
    }
    static const char hex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(raw.size());
    // Runs over UTF-8 bytes, not characters: "/" (0x2F) becomes "%2F" and "é" (0xC3 0xA9) becomes
    // "%C3%A9". The unsigned type keeps `c >> 4` within 0 to 15, the range of `hex`.
    for (unsigned char c : raw) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                          c == '.' || c == '-' || c == '~';
        if (unreserved) {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += hex[c >> 4];
            encoded += hex[c & 0xF];
        }
    }
    return py::str(encoded);
}

py::object client_call(const Globals& g, const char* method, std::initializer_list<py::handle> args,
                       std::initializer_list<std::pair<const char*, py::handle>> kwargs) {
    return hv::call(hv::getattr(g["restcall"], method), args, kwargs);
}

py::object exclude_none(const Globals& g, const py::dict& body) { return hv::call(g["exclude_none"], {body}); }

}  // namespace restcall
