// Calling a compiled function: the arguments bound to the declared parameters
// as the interpreter binds them for a def, with its messages, then the body.
#include "hv/function_object.hpp"

#include <cstdint>
#include <string>
#include <vector>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace hv {
namespace detail {

namespace {

// ---- argument errors, worded as the interpreter words them ----------------

void too_many_positional(FunctionObject* f, Py_ssize_t given) {
    Py_ssize_t n = f->nparams;
    Py_ssize_t ndef = PyTuple_GET_SIZE(f->defaults);
    std::string takes;
    if (ndef > 0 && ndef < n + 1 && n - ndef != n) {
        takes = "from " + std::to_string(n - ndef) + " to " + std::to_string(n) + " positional arguments";
    } else {
        takes = std::to_string(n) + (n == 1 ? " positional argument" : " positional arguments");
    }
    PyErr_Format(PyExc_TypeError, "%U() takes %s but %zd %s given", f->qualname, takes.c_str(), given,
                 given == 1 ? "was" : "were");
}

void missing_arguments(FunctionObject* f, const std::vector<Py_ssize_t>& missing) {
    std::string names;
    std::size_t count = missing.size();
    for (std::size_t i = 0; i < count; ++i) {
        const char* name = PyUnicode_AsUTF8(PyTuple_GET_ITEM(f->params, missing[i]));
        if (name == nullptr) return;
        if (i > 0) {
            if (count == 2) names += " and ";
            else if (i == count - 1) names += ", and ";
            else names += ", ";
        }
        names += std::string("'") + name + "'";
    }
    PyErr_Format(PyExc_TypeError, "%U() missing %zu required positional argument%s: %s", f->qualname, count,
                 count == 1 ? "" : "s", names.c_str());
}

Py_ssize_t param_index(FunctionObject* f, PyObject* key) {
    Py_ssize_t n = f->nparams;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (PyTuple_GET_ITEM(f->params, i) == key) return i;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* p = PyTuple_GET_ITEM(f->params, i);
        int eq = PyUnicode_Compare(p, key);
        if (eq == 0) return i;
        if (eq == -1 && PyErr_Occurred()) return -2;
    }
    return -1;
}

PyObject* bind_and_call(FunctionObject* f, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Py_ssize_t n = f->nparams;
    if (nargs > n) {
        too_many_positional(f, nargs);
        return nullptr;
    }
    PyObject* small[16];
    std::vector<PyObject*> big;
    PyObject** buf = small;
    if (n + 1 > 16) {
        big.assign(static_cast<std::size_t>(n + 1), nullptr);
        buf = big.data();
    }
    for (Py_ssize_t i = 0; i < n + 1; ++i) buf[i] = nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i) buf[i] = args[i];

    py::object extra;  // **kwargs
    if (kwnames != nullptr) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t j = 0; j < nkw; ++j) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, j);
            PyObject* value = args[nargs + j];
            Py_ssize_t idx = param_index(f, key);
            if (idx == -2) return nullptr;
            if (idx >= 0) {
                if (buf[idx] != nullptr) {
                    PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%U'", f->qualname, key);
                    return nullptr;
                }
                buf[idx] = value;
            } else if (f->varkw) {
                if (!extra) {
                    PyObject* d = PyDict_New();
                    if (d == nullptr) return nullptr;
                    extra = py::reinterpret_steal<py::object>(d);
                }
                if (PyDict_SetItem(extra.ptr(), key, value) < 0) return nullptr;
            } else {
                PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%U'", f->qualname, key);
                return nullptr;
            }
        }
    }
    Py_ssize_t ndef = PyTuple_GET_SIZE(f->defaults);
    Py_ssize_t first_default = n - ndef;
    std::vector<Py_ssize_t> missing;
    for (Py_ssize_t i = nargs; i < n; ++i) {
        if (buf[i] != nullptr) continue;
        if (i >= first_default) {
            buf[i] = PyTuple_GET_ITEM(f->defaults, i - first_default);
        } else {
            missing.push_back(i);
        }
    }
    if (!missing.empty()) {
        missing_arguments(f, missing);
        return nullptr;
    }
    if (f->varkw) {
        if (!extra) {
            PyObject* d = PyDict_New();
            if (d == nullptr) return nullptr;
            extra = py::reinterpret_steal<py::object>(d);
        }
        buf[n] = extra.ptr();
    }
    return f->impl(f->data, buf);
}

// ---- the C stack ------------------------------------------------------------

// The interpreter's recursion counter alone does not keep native recursion
// off the end of the C stack: from 3.12 on it counts C levels against a fixed
// limit (10,000 on 3.13) that assumes small C frames, and a thread may run on
// a stack far smaller than the main one. So a call also refuses to start when
// less than a reserve of the running thread's own stack is left; the reserve
// is what the body, and whatever it calls, may still use.
#if defined(__linux__) && (defined(__GNUC__) || defined(__clang__))
constexpr std::size_t kMinReserve = 16 * 1024;
constexpr std::size_t kMaxReserve = 1024 * 1024;

struct StackBounds {
    bool read = false;
    std::uintptr_t low = 0;    // the end the stack grows towards
    std::uintptr_t floor = 0;  // low plus the reserve: no call starts below it
};

// The running thread's stack, read once per thread; zero bounds where they
// are unknown (no check).
const StackBounds& thread_stack() {
    thread_local StackBounds bounds;
    if (bounds.read) return bounds;
    bounds.read = true;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return bounds;
    void* low = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &low, &size) == 0 && low != nullptr && size > 0) {
        std::size_t reserve = size / 8;
        if (reserve < kMinReserve) reserve = kMinReserve;
        if (reserve > kMaxReserve) reserve = kMaxReserve;
        if (reserve < size) {
            bounds.low = reinterpret_cast<std::uintptr_t>(low);
            bounds.floor = bounds.low + reserve;
        }
    }
    pthread_attr_destroy(&attr);
    return bounds;
}

bool stack_nearly_spent() {
    // The frame address, not a local's: under AddressSanitizer locals may
    // live on a separate fake stack. Code running on a stack of its own (a
    // coroutine library's) lies outside the reserve and is not judged.
    auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    const StackBounds& stack = thread_stack();
    return here >= stack.low && here < stack.floor;
}
#else
bool stack_nearly_spent() { return false; }
#endif

}  // namespace

// A call behaves as a Python frame does: it counts against the recursion
// limit, so recursion through native code alone ends in RecursionError rather
// than on the end of the C stack, and it holds its function, so code that
// drops the last other reference (a property re-initialised by its own
// getter) cannot free the body while it runs. Binding the arguments builds
// strings and vectors; nothing thrown may unwind into the interpreter's C
// frames (std::bad_alloc becomes MemoryError).
PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    FunctionObject* f = as_fn(self);
    if (f->data == nullptr) {
        PyErr_Format(PyExc_ReferenceError, "%U() was cleared by the garbage collector", f->qualname);
        return nullptr;
    }
    if (stack_nearly_spent()) {
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while calling a Python object");
        return nullptr;
    }
    if (Py_EnterRecursiveCall(" while calling a Python object") != 0) return nullptr;
    Py_INCREF(self);
    PyObject* result = nullptr;
    try {
        result = bind_and_call(f, args, nargsf, kwnames);
    } catch (...) {
        set_python_error_from_current_exception();
    }
    Py_DECREF(self);
    Py_LeaveRecursiveCall();
    return result;
}

}  // namespace detail
}  // namespace hv
