// Making a function object from a spec and a body.
#include "hv/function_object.hpp"

#include <string>
#include <utility>
#include <vector>

namespace hv {

namespace {

// init_module sets this before it runs a module body and empties it afterwards, also when the body
// throws, so only functions made in between can pick it up.
std::string g_current_module;

}  // namespace

void set_current_module(const std::string& name) { g_current_module = name; }
const std::string& current_module() { return g_current_module; }

// Each text runs as a single expression with `ns` as both globals and locals; results keep the
// order of `items`.
std::vector<std::pair<std::string, py::object>> evaluate_annotations(
    const py::dict& ns, std::initializer_list<std::pair<const char*, const char*>> items) {
    std::vector<std::pair<std::string, py::object>> evaluated;
    for (const auto& item : items) {
        evaluated.emplace_back(item.first, steal(PyRun_String(item.second, Py_eval_input, ns.ptr(), ns.ptr())));
    }
    return evaluated;
}

namespace detail {

py::object make_function_raw(const FunctionSpec& spec, ImplFn impl, void* data, FreeFn free_data,
                             TraverseFn traverse_data) {
    PyTypeObject* tp = nullptr;
    // `data` belongs to this function from entry, so until the object below holds it, each failure
    // path must free it by hand.
    try {
        tp = function_type();
    } catch (...) {
        free_data(data);
        throw;
    }
    FunctionObject* f = PyObject_GC_New(FunctionObject, tp);
    if (f == nullptr) {
        free_data(data);
        throw py::error_already_set();
    }
    // PyObject_GC_New took the instance's reference to its heap type
    // (released when it is freed).
    f->vectorcall = function_vectorcall;
    // The allocation leaves these fields uninitialised, and fn_dealloc reads them if a later step
    // throws.
    f->name = nullptr;
    f->qualname = nullptr;
    f->module = nullptr;
    f->doc = nullptr;
    f->params = nullptr;
    f->defaults = nullptr;
    f->dict = nullptr;
    f->signature = nullptr;
    f->annotations = nullptr;
    f->weakreflist = nullptr;
    f->nparams = static_cast<Py_ssize_t>(spec.params.size());
    f->varkw = spec.varkw ? 1 : 0;
    f->impl = impl;
    f->data = data;
    f->free_data = free_data;
    f->traverse_data = traverse_data;
    // From here a throw drops `owner`, and fn_dealloc releases the fields set so far and frees
    // `data` through fn_clear.
    py::object owner = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));

    f->name = py::str(spec.name).release().ptr();
    PyUnicode_InternInPlace(&f->name);
    f->qualname = py::str(spec.qualname.empty() ? spec.name : spec.qualname).release().ptr();
    const std::string& mod = spec.module.empty() ? g_current_module : spec.module;
    f->module = mod.empty() ? Py_NewRef(Py_None) : py::str(mod).release().ptr();
    f->doc = spec.doc == nullptr ? Py_NewRef(Py_None) : py::str(spec.doc).release().ptr();
    py::tuple params(spec.params.size());
    for (std::size_t i = 0; i < spec.params.size(); ++i) {
        PyObject* s = PyUnicode_InternFromString(spec.params[i].c_str());
        if (s == nullptr) throw py::error_already_set();
        PyTuple_SET_ITEM(params.ptr(), static_cast<Py_ssize_t>(i), s);
    }
    f->params = params.release().ptr();
    // build_signature aligns defaults from the end: 3 parameters and 2 defaults give first_default
    // 1. A longer defaults tuple would make that index negative.
    if (spec.defaults.size() > spec.params.size()) raise_text(PyExc_SystemError, "more defaults than parameters");
    py::tuple defaults(spec.defaults.size());
    for (std::size_t i = 0; i < spec.defaults.size(); ++i) {
        // PyTuple_SET_ITEM steals a reference, so the spec's own one is kept by adding another.
        PyTuple_SET_ITEM(defaults.ptr(), static_cast<Py_ssize_t>(i), Py_NewRef(spec.defaults[i].ptr()));
    }
    f->defaults = defaults.release().ptr();
    // With none given the field stays null, and get_annotations makes the dict on first read. A
    // repeated name keeps its last value.
    if (!spec.annotations.empty()) {
        py::dict annotations;
        for (const auto& item : spec.annotations) annotations[py::str(item.first)] = item.second;
        f->annotations = annotations.release().ptr();
    }
    // Tracking comes last, so a collection set off by the allocations above never traverses a
    // half-filled function.
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    return owner;
}

}  // namespace detail
}  // namespace hv
