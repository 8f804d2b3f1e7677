// The function type itself: its slots, its part in the cycle collector,
// attribute access (__name__, __qualname__, __module__, __doc__) and how it
// copies and pickles.
#include "hv/function_object.hpp"

#include <structmember.h>

namespace hv {
namespace detail {

namespace {

PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject* /*type*/) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

int fn_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* f = as_fn(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->params);
    Py_VISIT(f->defaults);
    Py_VISIT(f->dict);
    Py_VISIT(f->signature);
    Py_VISIT(f->annotations);
    if (f->data != nullptr && f->traverse_data != nullptr) {
        int r = f->traverse_data(f->data, visit, arg);
        if (r != 0) return r;
    }
    return 0;
}

// Breaks cycles through the function. What a call or an attribute read needs
// (name, qualname, parameters, defaults) stays; the body and the objects it
// holds go, so a finalizer in the same cycle that calls the function gets
// ReferenceError instead of a freed body.
int fn_clear(PyObject* self) {
    FunctionObject* f = as_fn(self);
    void* data = f->data;
    f->data = nullptr;
    Py_CLEAR(f->dict);
    Py_CLEAR(f->signature);
    Py_CLEAR(f->annotations);
    if (f->doc != nullptr && f->doc != Py_None) Py_SETREF(f->doc, Py_NewRef(Py_None));
    if (f->module != nullptr && !PyUnicode_CheckExact(f->module)) Py_CLEAR(f->module);
    if (data != nullptr && f->free_data != nullptr) f->free_data(data);
    return 0;
}

void fn_dealloc(PyObject* self) {
    FunctionObject* f = as_fn(self);
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (f->weakreflist != nullptr) PyObject_ClearWeakRefs(self);
    fn_clear(self);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->params);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject* fn_repr(PyObject* self) {
    return PyUnicode_FromFormat("<compiled function %U at %p>", as_fn(self)->qualname, self);
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_fn(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_fn(self)->qualname); }
PyObject* get_doc(PyObject* self, void*) { return Py_NewRef(as_fn(self)->doc); }

int set_text(PyObject** slot, PyObject* value, const char* what) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_INCREF(value);
    Py_SETREF(*slot, value);
    return 0;
}
int set_name(PyObject* self, PyObject* value, void*) { return set_text(&as_fn(self)->name, value, "__name__"); }
int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_text(&as_fn(self)->qualname, value, "__qualname__");
}
int set_doc(PyObject* self, PyObject* value, void*) {
    PyObject* v = value == nullptr ? Py_None : value;
    Py_INCREF(v);
    Py_SETREF(as_fn(self)->doc, v);
    return 0;
}

// __module__ is read and written through the instance's own attribute
// lookup rather than a descriptor of the type: a descriptor would stand in the
// type's namespace where the type's own __module__ ("halvin") is kept.
// 1 for "__module__", 0 for any other name, -1 with an error set.
int is_module_attr(PyObject* name) {
    static PyObject* key = nullptr;  // kept for the process
    if (key == nullptr) {
        key = PyUnicode_InternFromString("__module__");
        if (key == nullptr) return -1;
    }
    // PyUnicode_Compare reads the characters only; a str subclass's __eq__
    // does not run.
    return name == key || (PyUnicode_Check(name) && PyUnicode_Compare(name, key) == 0) ? 1 : 0;
}

PyObject* fn_getattro(PyObject* self, PyObject* name) {
    int is_module = is_module_attr(name);
    if (is_module < 0) return nullptr;
    if (is_module) {
        PyObject* module = as_fn(self)->module;
        return Py_NewRef(module != nullptr ? module : Py_None);
    }
    return PyObject_GenericGetAttr(self, name);
}

int fn_setattro(PyObject* self, PyObject* name, PyObject* value) {
    int is_module = is_module_attr(name);
    if (is_module < 0) return -1;
    if (is_module) {
        Py_XSETREF(as_fn(self)->module, Py_XNewRef(value));
        return 0;
    }
    return PyObject_GenericSetAttr(self, name, value);
}

// Functions are immutable values: copies are the function itself, and pickling
// refers to it by module and qualified name, as for Python functions.
PyObject* fn_copy(PyObject* self, PyObject*) { return Py_NewRef(self); }
PyObject* fn_deepcopy(PyObject* self, PyObject*) { return Py_NewRef(self); }
PyObject* fn_reduce(PyObject* self, PyObject*) { return Py_NewRef(as_fn(self)->qualname); }

PyMethodDef fn_methods[] = {
    {"__copy__", fn_copy, METH_NOARGS, nullptr},
    {"__deepcopy__", fn_deepcopy, METH_O, nullptr},
    {"__reduce__", fn_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef fn_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__signature__", get_signature, set_signature, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef fn_members[] = {
    // Where PyType_FromSpec ignores these, the table ends at once and
    // compat::finish_type sets the offsets.
    {compat::kSpecTakesOffsets ? "__dictoffset__" : nullptr, T_PYSSIZET, offsetof(FunctionObject, dict), READONLY,
     nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakreflist), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot fn_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(fn_descr_get)},
    {Py_tp_traverse, reinterpret_cast<void*>(fn_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(fn_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(fn_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(fn_repr)},
    {Py_tp_getattro, reinterpret_cast<void*>(fn_getattro)},
    {Py_tp_setattro, reinterpret_cast<void*>(fn_setattro)},
    {Py_tp_getset, fn_getset},
    {Py_tp_methods, fn_methods},
    {Py_tp_members, fn_members},
    {0, nullptr},
};

PyType_Spec fn_spec = {
    "halvin.compiled_function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | compat::kSpecVectorcallFlag | compat::kSpecSealedFlags |
        Py_TPFLAGS_METHOD_DESCRIPTOR,
    fn_slots,
};

}  // namespace

PyType_Spec& function_type_spec() { return fn_spec; }

}  // namespace detail
}  // namespace hv
