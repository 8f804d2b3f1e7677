// Native function objects that behave like Python functions: they bind as
// methods, take parameters by position or name with defaults, report their
// signature to `inspect`, and carry __name__, __qualname__, __module__,
// __doc__ and a writable __dict__ (abstractmethod and friends store flags
// there).
//
// All modules of the package share ONE function type per interpreter: the
// first module to load creates it and publishes it in the interpreter's state
// dict; later modules pick it up. The object layout below is therefore part of
// a small internal ABI between the modules (versioned by kAbiKey).
#pragma once

#include "hv/core.hpp"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace hv {

// The resolved parameters of one call: args[i] is the i-th declared parameter
// (defaults filled in); when the function takes **kwargs the dict of extra
// keywords follows the declared parameters.
class Args {
public:
    explicit Args(PyObject* const* a) : a_(a) {}
    py::handle operator[](std::size_t i) const { return a_[i]; }

private:
    PyObject* const* a_;
};

using ImplFn = PyObject* (*)(void* data, PyObject* const* args);
using FreeFn = void (*)(void* data);

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* name;
    PyObject* qualname;
    PyObject* doc;
    PyObject* params;     // tuple of str
    PyObject* defaults;   // tuple, aligned with the trailing parameters
    PyObject* dict;       // holds __module__, as a class's namespace does
    PyObject* signature;  // built on first request
    PyObject* weakreflist;
    Py_ssize_t nparams;
    int varkw;
    ImplFn impl;
    void* data;
    FreeFn free_data;
};

// The shared function type (created on first use in this interpreter).
PyTypeObject* function_type();

struct FunctionSpec {
    std::string name;
    std::vector<std::string> params;
    std::vector<py::object> defaults;  // for the last defaults.size() params
    bool varkw = false;
    std::string qualname;  // defaults to name
    std::string module;    // defaults to the module being initialised
    const char* doc = nullptr;
};

py::object make_function_raw(const FunctionSpec& spec, ImplFn impl, void* data, FreeFn free_data);

// The module name given to functions made while a module initialises.
void set_current_module(const std::string& name);
const std::string& current_module();

template <class F>
PyObject* call_trampoline(void* data, PyObject* const* args) noexcept {
    try {
        py::object r = (*static_cast<F*>(data))(Args(args));
        return r.release().ptr();
    } catch (...) {
        set_python_error_from_current_exception();
        return nullptr;
    }
}

template <class F>
void free_trampoline(void* data) noexcept {
    delete static_cast<F*>(data);
}

// Makes a function from a callable `py::object f(hv::Args)`.
template <class F>
py::object make_function(FunctionSpec spec, F&& f) {
    using Fn = std::decay_t<F>;
    auto* heap = new Fn(std::forward<F>(f));
    try {
        return make_function_raw(spec, &call_trampoline<Fn>, heap, &free_trampoline<Fn>);
    } catch (...) {
        // make_function_raw frees `heap` itself once the object exists.
        throw;
    }
}

// Convenience: a function with the given name, parameters and docstring.
template <class F>
py::object fn(const char* name, std::initializer_list<const char*> params, F&& f, const char* doc = nullptr) {
    FunctionSpec s;
    s.name = name;
    for (const char* p : params) s.params.emplace_back(p);
    s.doc = doc;
    return make_function(std::move(s), std::forward<F>(f));
}

// A module-level function's spec: name, parameters, defaults for the trailing
// parameters and docstring.
inline FunctionSpec function_spec(const char* name, std::initializer_list<const char*> params,
                                  std::vector<py::object> defaults = {}, const char* doc = nullptr) {
    FunctionSpec s;
    s.name = name;
    for (const char* p : params) s.params.emplace_back(p);
    s.defaults = std::move(defaults);
    s.doc = doc;
    return s;
}

// Builds the members of one class body: every function made through it gets
// __qualname__ "<Class>.<name>" and the module being initialised.
class Body {
public:
    explicit Body(std::string class_qualname) : cls_(std::move(class_qualname)) {}

    FunctionSpec spec(const char* name, std::initializer_list<const char*> params, const char* doc = nullptr) const {
        FunctionSpec s;
        s.name = name;
        s.qualname = cls_ + "." + name;
        for (const char* p : params) s.params.emplace_back(p);
        s.doc = doc;
        return s;
    }

    template <class F>
    py::object method(const char* name, std::initializer_list<const char*> params, F&& f, const char* doc = nullptr) const {
        return make_function(spec(name, params, doc), std::forward<F>(f));
    }
    template <class F>
    py::object method(FunctionSpec s, F&& f) const {
        return make_function(std::move(s), std::forward<F>(f));
    }

    const std::string& qualname() const { return cls_; }

private:
    std::string cls_;
};

// Wrappers of the standard descriptors.
py::object classmethod(py::handle f);
py::object staticmethod(py::handle f);
py::object property(py::handle getter);
py::object abstractmethod(py::handle f);

}  // namespace hv
