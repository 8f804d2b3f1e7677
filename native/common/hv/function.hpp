// Making functions and methods: native function objects that behave like
// Python functions. They bind as methods, take parameters by position or name
// with defaults, report their signature (annotations included) to `inspect`,
// and carry __name__, __qualname__, __module__, __doc__ and a writable
// __dict__ (abstractmethod and friends store flags there).
//
//   m.attr("f") = hv::make_function(hv::function_spec("f", {"a", "b"}, {py::none()}, kDoc), body);
//   hv::Body body("Cls");
//   hv::put(ns, "run", body.method(hv::function_spec("run", {"self"}), body_fn));
//
// The body is a callable `py::object(hv::Args)`; one that keeps Python
// objects between calls holds them through hv::holding.
#pragma once

#include "hv/core.hpp"

#include <initializer_list>
#include <string>
#include <type_traits>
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

struct FunctionSpec {
    std::string name;
    std::vector<std::string> params;
    std::vector<py::object> defaults;  // for the last defaults.size() params
    bool varkw = false;
    std::string qualname;  // defaults to name
    std::string module;    // defaults to the module being initialised
    const char* doc = nullptr;
    // __annotations__, parameter (and "return") names to their types, in
    // declaration order; inspect.signature shows them.
    std::vector<std::pair<std::string, py::object>> annotations;
};

// A function's spec: name, parameters, defaults for the trailing parameters
// and docstring. The rarer parts (**kwargs, annotations) are set on the FunctionSpec
// before the function is made.
inline FunctionSpec function_spec(const char* name, std::initializer_list<const char*> params,
                                  std::vector<py::object> defaults = {}, const char* doc = nullptr) {
    FunctionSpec s;
    s.name = name;
    for (const char* p : params) s.params.emplace_back(p);
    s.defaults = std::move(defaults);
    s.doc = doc;
    return s;
}

// Annotations written as in the source (`{{"limit", "Optional[int]"}, {"return", "str"}}`),
// evaluated in the module namespace `ns` as a def statement evaluates them.
std::vector<std::pair<std::string, py::object>> evaluate_annotations(
    const py::dict& ns, std::initializer_list<std::pair<const char*, const char*>> items);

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

// A body that holds `state` (one object such as a module namespace, an
// hv::Globals, an hv::Held, or any value that shows its objects through a
// member `int traverse(visitproc, void*) const`) is called as
// `body(args, state)` and must not capture Python objects of its own.
template <class State, class F>
struct HeldCall;
template <class F>
HeldCall<Held, std::decay_t<F>> holding(std::vector<py::object> objects, F&& f);
template <class State, class F>
HeldCall<std::decay_t<State>, std::decay_t<F>> holding(State&& state, F&& f);

// Makes a function from its spec and a callable `py::object f(hv::Args)`.
template <class F>
py::object make_function(FunctionSpec spec, F&& f);

// Builds the members of one class body: every function made through it gets
// __qualname__ "<Class>.<name>" and the module being initialised.
class Body {
public:
    explicit Body(std::string class_qualname) : cls_(std::move(class_qualname)) {}

    template <class F>
    py::object method(FunctionSpec s, F&& f) const {
        if (s.qualname.empty()) s.qualname = cls_ + "." + s.name;
        return make_function(std::move(s), std::forward<F>(f));
    }

    const std::string& qualname() const { return cls_; }

private:
    std::string cls_;
};

// The standard descriptors around a function: classmethod(f),
// staticmethod(f), property(getter), abc.abstractmethod(f).
py::object classmethod(py::handle f);
py::object staticmethod(py::handle f);
py::object property(py::handle getter);
py::object abstractmethod(py::handle f);

// For the helper layer: the module name given to functions and classes made
// while a module initialises.
void set_current_module(const std::string& name);
const std::string& current_module();

}  // namespace hv

#include "hv/function_body.hpp"
