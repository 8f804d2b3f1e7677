// Every difference between the CPython versions the package runs on (3.8 to
// 3.13) lives here and nowhere else. Newer spellings of the C API are provided
// for older interpreters under their public names, so the modules are written
// against one API; the few behaviours that differ get a function of their own.
// Nothing outside this header may use an interpreter-private (_Py*) name.
#pragma once

#include <Python.h>
#include <structmember.h>

#include <cstring>
#include <string>

// ---- reference helpers (3.10) ----------------------------------------------
#if PY_VERSION_HEX < 0x030A0000
static inline PyObject* Py_NewRef(PyObject* obj) {
    Py_INCREF(obj);
    return obj;
}
static inline PyObject* Py_XNewRef(PyObject* obj) {
    Py_XINCREF(obj);
    return obj;
}
#endif

// ---- calls (3.9) ----------------------------------------------------------------
#if PY_VERSION_HEX < 0x03090000
static inline PyObject* PyObject_Vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                                            PyObject* kwnames) {
    return _PyObject_Vectorcall(callable, args, nargsf, kwnames);
}
static inline PyObject* PyObject_CallNoArgs(PyObject* callable) { return _PyObject_Vectorcall(callable, nullptr, 0, nullptr); }
static inline PyObject* PyObject_CallOneArg(PyObject* callable, PyObject* arg) {
    PyObject* args[] = {arg};
    return _PyObject_Vectorcall(callable, args, 1, nullptr);
}
static inline PyObject* PyObject_CallMethodNoArgs(PyObject* self, PyObject* name) {
    return PyObject_CallMethodObjArgs(self, name, nullptr);
}
static inline PyObject* PyObject_CallMethodOneArg(PyObject* self, PyObject* name, PyObject* arg) {
    return PyObject_CallMethodObjArgs(self, name, arg, nullptr);
}
#endif

// ---- interpreter state (3.9) ----------------------------------------------------
#if PY_VERSION_HEX < 0x03090000
static inline PyInterpreterState* PyInterpreterState_Get(void) { return _PyInterpreterState_Get(); }
#endif

namespace hv {
namespace compat {

// ---- types made from a spec -------------------------------------------------

// 3.8 spells the vectorcall flag provisionally, and its PyType_FromSpec
// ignores the "__vectorcalloffset__", "__dictoffset__" and
// "__weaklistoffset__" members: there the offsets and the flag are set on the
// finished type (finish_type) before anything else can see it.
#if PY_VERSION_HEX >= 0x03090000
constexpr unsigned long kSpecVectorcallFlag = Py_TPFLAGS_HAVE_VECTORCALL;
constexpr bool kSpecTakesOffsets = true;
#else
constexpr unsigned long kSpecVectorcallFlag = 0;
constexpr bool kSpecTakesOffsets = false;
#endif

struct Offsets {
    Py_ssize_t vectorcall = 0;  // 0: none
    Py_ssize_t dict = 0;
    Py_ssize_t weaklist = 0;
};

// Refusing instantiation from Python (3.10 has a flag for it) and immutability
// (3.10's Py_TPFLAGS_IMMUTABLETYPE). Older interpreters get the same
// behaviour from finish_type.
#if PY_VERSION_HEX >= 0x030A0000
constexpr unsigned long kSpecSealedFlags = Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE;
#else
constexpr unsigned long kSpecSealedFlags = 0;
#endif

#if PY_VERSION_HEX < 0x030A0000
namespace detail {
// tp_setattro of the metatype that older interpreters' sealed types get:
// worded as 3.10's refusal for an immutable type.
inline int sealed_setattro(PyObject* type, PyObject* name, PyObject* /*value*/) {
    PyErr_Format(PyExc_TypeError, "cannot set %R attribute of immutable type '%s'", name,
                 reinterpret_cast<PyTypeObject*>(type)->tp_name);
    return -1;
}

// Made anew with each function type: a process-wide one would outlive the
// interpreter that made it (Py_Finalize), and the type holds the only
// reference.
inline PyTypeObject* new_sealed_metatype() {
    static PyType_Slot slots[] = {
        {Py_tp_setattro, reinterpret_cast<void*>(sealed_setattro)},
        {0, nullptr},
    };
    static PyType_Spec spec = {"halvin.sealed_type", 0, 0, Py_TPFLAGS_DEFAULT, slots};
    PyObject* bases = PyTuple_Pack(1, reinterpret_cast<PyObject*>(&PyType_Type));
    if (bases == nullptr) return nullptr;
    PyObject* made = PyType_FromSpecWithBases(&spec, bases);
    Py_DECREF(bases);
    if (made == nullptr) return nullptr;
    // Its own metatype, as `type` is: patching the metatype (a __setattr__
    // of its own) would otherwise unseal every type made with it.
    PyTypeObject* old = Py_TYPE(made);
    made->ob_type = reinterpret_cast<PyTypeObject*>(Py_NewRef(made));
    Py_DECREF(old);
    return reinterpret_cast<PyTypeObject*>(made);
}
}  // namespace detail
#endif

// Completes a type made by PyType_FromSpec with kSpecVectorcallFlag and
// kSpecSealedFlags, before it is published; `offsets` are the instance
// offsets its spec declares as members when kSpecTakesOffsets. Returns -1
// with an exception set on failure.
inline int finish_type(PyTypeObject* tp, const Offsets& offsets) {
#if PY_VERSION_HEX < 0x03090000
    if (offsets.vectorcall > 0) {
        tp->tp_vectorcall_offset = offsets.vectorcall;
        tp->tp_flags |= _Py_TPFLAGS_HAVE_VECTORCALL;
    }
    if (offsets.dict > 0) tp->tp_dictoffset = offsets.dict;
    if (offsets.weaklist > 0) tp->tp_weaklistoffset = offsets.weaklist;
#else
    (void)offsets;
#endif
#if PY_VERSION_HEX < 0x030A0000
    // Without a constructor of its own, object.__new__ refuses the type as
    // "not safe", as it does for the interpreter's function types.
    tp->tp_new = nullptr;
    PyTypeObject* meta = detail::new_sealed_metatype();  // the type takes this reference
    if (meta == nullptr) return -1;
    PyTypeObject* old = Py_TYPE(tp);
    reinterpret_cast<PyObject*>(tp)->ob_type = meta;
    Py_DECREF(old);
    PyType_Modified(tp);
#else
    (void)tp;
#endif
    return 0;
}

// ---- names shown in messages ------------------------------------------------

// A type's __name__ as UTF-8: what messages show ("deque", whether the
// interpreter made collections.deque a static type, as 3.11 does, or a heap
// type whose tp_name carries the module, as 3.13 does).
inline std::string type_name(PyTypeObject* tp) {
    if (tp->tp_flags & Py_TPFLAGS_HEAPTYPE) {
        PyObject* name = reinterpret_cast<PyHeapTypeObject*>(tp)->ht_name;
        if (name != nullptr && PyUnicode_Check(name)) {
            Py_ssize_t size = 0;
            const char* text = PyUnicode_AsUTF8AndSize(name, &size);
            if (text != nullptr) return std::string(text, static_cast<std::size_t>(size));
            PyErr_Clear();
        }
        return tp->tp_name;
    }
    const char* dot = std::strrchr(tp->tp_name, '.');
    return dot != nullptr ? dot + 1 : tp->tp_name;
}

// ---- text ---------------------------------------------------------------------

// Before 3.10 a str made by the legacy API may need its canonical form before
// PyUnicode_KIND/DATA can read it; later interpreters always have it.
inline int unicode_ready(PyObject* s) {
#if PY_VERSION_HEX < 0x030A0000
    return PyUnicode_READY(s);
#else
    (void)s;
    return 0;
#endif
}

// ---- abc ------------------------------------------------------------------------

// abc.update_abstractmethods (3.10); older interpreters get the same
// computation: the class's own abstract members plus every name its bases
// list as abstract that is still abstract on the class.
#if PY_VERSION_HEX >= 0x030A0000
constexpr bool kHasUpdateAbstractmethods = true;
#else
constexpr bool kHasUpdateAbstractmethods = false;
#endif

}  // namespace compat
}  // namespace hv
