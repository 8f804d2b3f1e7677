// How a C++ callable becomes the body of a compiled function: the function
// object keeps it on the heap behind three plain entry points (call, free,
// show its objects to the collector). Included by hv/function.hpp; a module
// uses hv::make_function and hv::holding from there.
#pragma once

#include "hv/function.hpp"

namespace hv {

namespace detail {

using ImplFn = PyObject* (*)(void* data, PyObject* const* args);
using FreeFn = void (*)(void* data);
// Visits the Python objects a body holds, for the cycle collector.
using TraverseFn = int (*)(void* data, visitproc visit, void* arg);

// Makes the function object; it owns `data` from then on (and frees it when
// making the object fails).
py::object make_function_raw(const FunctionSpec& spec, ImplFn impl, void* data, FreeFn free_data,
                             TraverseFn traverse_data);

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

}  // namespace detail

template <class State, class F>
struct HeldCall {
    State held;
    F fn;
    py::object operator()(Args a) { return fn(a, static_cast<const State&>(held)); }
    int traverse(visitproc visit, void* arg) const { return detail::traverse_state(held, visit, arg); }
};

template <class F>
HeldCall<Held, std::decay_t<F>> holding(std::vector<py::object> objects, F&& f) {
    return HeldCall<Held, std::decay_t<F>>{Held(std::move(objects)), std::forward<F>(f)};
}
template <class State, class F>
HeldCall<std::decay_t<State>, std::decay_t<F>> holding(State&& state, F&& f) {
    return HeldCall<std::decay_t<State>, std::decay_t<F>>{std::forward<State>(state), std::forward<F>(f)};
}

template <class F>
py::object make_function(FunctionSpec spec, F&& f) {
    using Fn = std::decay_t<F>;
    auto* heap = new Fn(std::forward<F>(f));
    return detail::make_function_raw(spec, &detail::call_trampoline<Fn>, heap, &detail::free_trampoline<Fn>,
                                     &detail::traverse_trampoline<Fn>);
}

}  // namespace hv
