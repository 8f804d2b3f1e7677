// The object behind every compiled function and what the files making up its
// type share. Modules see none of this: they use hv/function.hpp.
//
// All modules of the package share ONE function type per interpreter: the
// first module to load creates it and publishes it in the interpreter's state
// dict; later modules pick it up. The layout below, and what the type's slots
// do with it, is therefore a small internal ABI between the modules,
// versioned by one number (function_shared.cpp).
#pragma once

#include "hv/function.hpp"

namespace hv {
namespace detail {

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

inline FunctionObject* as_fn(PyObject* self) { return reinterpret_cast<FunctionObject*>(self); }

// function_call.cpp: the call, with its argument binding.
PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept;

// function_signature.cpp: __signature__ and __annotations__.
PyObject* get_signature(PyObject* self, void*);
int set_signature(PyObject* self, PyObject* value, void*);
PyObject* get_annotations(PyObject* self, void*);
int set_annotations(PyObject* self, PyObject* value, void*);

// function_type.cpp: the type's spec, and the instance offsets that older
// interpreters set on the finished type.
PyType_Spec& function_type_spec();

// function_shared.cpp: the function type of this interpreter, made by the
// first module that needs it and shared by all.
PyTypeObject* function_type();

}  // namespace detail
}  // namespace hv
