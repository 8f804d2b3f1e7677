// Native function objects that behave like Python functions: they bind as
// methods, take parameters by position or name with defaults, report their
// signature to `inspect`, and carry __name__, __qualname__, __module__,
// __doc__ and a writable __dict__ (abstractmethod and friends store flags
// there).
//
// All modules of the package share ONE function type per interpreter: the
// first module to load creates it and publishes it in the interpreter's state
// dict; later modules pick it up. The object layout below is therefore part of
// a small internal ABI between the modules (versioned by kFunctionAbi).
#pragma once

#include "hv/core.hpp"

#include <initializer_list>
#include <type_traits>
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
// Visits the Python objects a callable holds, for the cycle collector.
using TraverseFn = int (*)(void* data, visitproc visit, void* arg);

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;     // __module__, kept out of __dict__ as a def keeps it
    PyObject* doc;
    PyObject* params;     // tuple of str
    PyObject* defaults;   // tuple, aligned with the trailing parameters
    PyObject* dict;       // made on first use
    PyObject* signature;  // built on first request
    PyObject* annotations;  // made on first request
    PyObject* weakreflist;
    Py_ssize_t nparams;
    int varkw;
    ImplFn impl;
    void* data;  // nullptr once the collector cleared the function
    FreeFn free_data;
    TraverseFn traverse_data;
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
    // __annotations__: parameter (and "return") names to their declared
    // types, where the module knows them; empty otherwise.
    std::vector<std::pair<std::string, py::object>> annotations;
};

py::object make_function_raw(const FunctionSpec& spec, ImplFn impl, void* data, FreeFn free_data,
                             TraverseFn traverse_data);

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

// A callable that holds Python objects shows them to the collector through a
// member `int traverse(visitproc, void*) const` (see hv::Held); others hold
// none that it needs to see.
template <class F, class = void>
struct has_traverse : std::false_type {};
template <class F>
struct has_traverse<F, decltype(void(std::declval<const F&>().traverse(visitproc{}, nullptr)))> : std::true_type {};

template <class F>
int traverse_trampoline(void* data, visitproc visit, void* arg) noexcept {
    if constexpr (has_traverse<F>::value) {
        return static_cast<const F*>(data)->traverse(visit, arg);
    } else {
        (void)data;
        (void)visit;
        (void)arg;
        return 0;
    }
}

// Python objects a compiled function's body keeps between calls (a module, a
// helper looked up once). Captured in a lambda they would be invisible to the
// cycle collector; held here, the function reports them and a cycle through
// them is collected:
//   hv::make_function(spec, hv::holding({mb}, [](hv::Args a, const hv::Held& held) {...}))
class Held {
public:
    explicit Held(std::vector<py::object> objects) : objects_(std::move(objects)) {}
    py::handle operator[](std::size_t i) const { return objects_.at(i); }
    int traverse(visitproc visit, void* arg) const {
        for (const py::object& o : objects_) Py_VISIT(o.ptr());
        return 0;
    }

private:
    std::vector<py::object> objects_;
};

// What a body holds is one object (a module namespace), a hv::Globals, a
// Held, or any other value that shows its objects through `traverse`.
template <class State>
int traverse_state(const State& state, visitproc visit, void* arg) {
    if constexpr (has_traverse<State>::value) {
        return state.traverse(visit, arg);
    } else {
        static_assert(std::is_base_of<py::handle, State>::value, "held state must be a Python object or traversable");
        Py_VISIT(state.ptr());
        return 0;
    }
}

template <class State, class F>
struct HeldCall {
    State held;
    F fn;
    py::object operator()(Args a) { return fn(a, static_cast<const State&>(held)); }
    int traverse(visitproc visit, void* arg) const { return traverse_state(held, visit, arg); }
};

// The body is called as `body(args, held)` and must not capture Python
// objects of its own.
template <class F>
HeldCall<Held, std::decay_t<F>> holding(std::vector<py::object> objects, F&& f) {
    return HeldCall<Held, std::decay_t<F>>{Held(std::move(objects)), std::forward<F>(f)};
}
template <class State, class F>
HeldCall<std::decay_t<State>, std::decay_t<F>> holding(State&& state, F&& f) {
    return HeldCall<std::decay_t<State>, std::decay_t<F>>{std::forward<State>(state), std::forward<F>(f)};
}

// Makes a function from a callable `py::object f(hv::Args)`.
template <class F>
py::object make_function(FunctionSpec spec, F&& f) {
    using Fn = std::decay_t<F>;
    auto* heap = new Fn(std::forward<F>(f));
    try {
        return make_function_raw(spec, &call_trampoline<Fn>, heap, &free_trampoline<Fn>, &traverse_trampoline<Fn>);
    } catch (...) {
        // make_function_raw frees `heap` itself once the object exists.
        throw;
    }
}

// A function's spec: name, parameters, defaults for the trailing parameters
// and docstring. The rarer parts (**kwargs, annotations) are set on the spec
// before the function is made:
//   m.attr("f") = hv::make_function(hv::function_spec("f", {"a", "b"}, {py::none()}, kDoc), body);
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
//   hv::Body body("Owner");
//   hv::put(ns, "run", body.method(hv::function_spec("run", {"self"}), body_fn));
class Body {
public:
    explicit Body(std::string class_qualname) : cls_(std::move(class_qualname)) {}

    template <class F>
    py::object method(FunctionSpec s, F&& f) const {
        if (s.qualname.empty()) s.qualname = cls_ + "." + s.name;
        return make_function(std::move(s), std::forward<F>(f));
    }

    const std::string& qualname() const { return cls_; }

    // Older spellings, kept while modules move to the one above.
    FunctionSpec spec(const char* name, std::initializer_list<const char*> params, const char* doc = nullptr) const {
        FunctionSpec s = function_spec(name, params, {}, doc);
        s.qualname = cls_ + "." + name;
        return s;
    }
    template <class F>
    py::object method(const char* name, std::initializer_list<const char*> params, F&& f, const char* doc = nullptr) const {
        return method(function_spec(name, params, {}, doc), std::forward<F>(f));
    }

private:
    std::string cls_;
};

// Older spelling of make_function(function_spec(name, params, {}, doc), f),
// kept while modules move to that one.
template <class F>
py::object fn(const char* name, std::initializer_list<const char*> params, F&& f, const char* doc = nullptr) {
    return make_function(function_spec(name, params, {}, doc), std::forward<F>(f));
}

// Wrappers of the standard descriptors.
py::object classmethod(py::handle f);
py::object staticmethod(py::handle f);
py::object property(py::handle getter);
py::object abstractmethod(py::handle f);

}  // namespace hv
