#include "hv/function.hpp"

#include "hv/pyops.hpp"

#include <structmember.h>

#include <cstring>

namespace hv {

namespace {

// The version of FunctionObject's layout and meaning: bump it whenever either
// changes. It names the key under which the type is shared, and a type found
// there must carry it in its namespace (with the expected sizes and offsets)
// before it is trusted.
#define HV_FUNCTION_ABI 4
#define HV_TEXT_(x) #x
#define HV_TEXT(x) HV_TEXT_(x)
constexpr long kFunctionAbi = HV_FUNCTION_ABI;
constexpr const char* kAbiKey = "__halvin_native_function_type_v" HV_TEXT(HV_FUNCTION_ABI) "__";
constexpr const char* kAbiMarker = "__halvin_abi__";

std::string g_current_module;

FunctionObject* as_fn(PyObject* self) { return reinterpret_cast<FunctionObject*>(self); }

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

// A call behaves as a Python frame does: it counts against the recursion
// limit, so recursion through native code alone ends in RecursionError rather
// than on the end of the C stack, and it holds its function, so code that
// drops the last other reference (a property re-initialised by its own
// getter) cannot free the body while it runs. Binding the arguments builds
// strings and vectors; nothing thrown may unwind into the interpreter's C
// frames (std::bad_alloc becomes MemoryError).
PyObject* fn_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    FunctionObject* f = as_fn(self);
    if (f->data == nullptr) {
        PyErr_Format(PyExc_ReferenceError, "%U() was cleared by the garbage collector", f->qualname);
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

PyObject* build_signature(FunctionObject* f) {
    py::object inspect = import_module("inspect");
    py::object parameter = inspect.attr("Parameter");
    py::object pok = parameter.attr("POSITIONAL_OR_KEYWORD");
    py::list params;
    Py_ssize_t n = f->nparams;
    Py_ssize_t first_default = n - PyTuple_GET_SIZE(f->defaults);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::handle name = PyTuple_GET_ITEM(f->params, i);
        if (i >= first_default) {
            params.append(parameter(name, pok, py::arg("default") =
                                                   py::handle(PyTuple_GET_ITEM(f->defaults, i - first_default))));
        } else {
            params.append(parameter(name, pok));
        }
    }
    if (f->varkw) params.append(parameter("kwargs", parameter.attr("VAR_KEYWORD")));
    return inspect.attr("Signature")(params).release().ptr();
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

PyObject* get_signature(PyObject* self, void*) {
    FunctionObject* f = as_fn(self);
    if (f->signature == nullptr) {
        PyObject* made = nullptr;
        try {
            made = build_signature(f);
        } catch (...) {
            set_python_error_from_current_exception();
            return nullptr;
        }
        // Building ran Python code, which may have stored a signature
        // meanwhile: store ours, then release the one it replaces.
        Py_XSETREF(f->signature, made);
        if (f->signature == nullptr) return PyErr_Format(PyExc_AttributeError, "__signature__");
    }
    return Py_NewRef(f->signature);
}

PyObject* get_annotations(PyObject* self, void*) {
    FunctionObject* f = as_fn(self);
    if (f->annotations == nullptr) {
        PyObject* made = PyDict_New();
        if (made == nullptr) return nullptr;
        Py_XSETREF(f->annotations, made);
    }
    return Py_NewRef(f->annotations);
}

int set_annotations(PyObject* self, PyObject* value, void*) {
    if (value == Py_None) value = nullptr;
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(as_fn(self)->annotations, Py_XNewRef(value));
    return 0;
}

int set_signature(PyObject* self, PyObject* value, void*) {
    PyObject* v = value == nullptr ? nullptr : Py_NewRef(value);
    Py_XSETREF(as_fn(self)->signature, v);
    return 0;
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

PyTypeObject* g_type = nullptr;

bool has_layout_marker(PyTypeObject* tp) {
    if (tp->tp_dict == nullptr) return false;
    PyObject* marker = PyDict_GetItemString(tp->tp_dict, kAbiMarker);  // borrowed; str key, no code runs
    return marker != nullptr && PyLong_CheckExact(marker) && PyLong_AsLong(marker) == kFunctionAbi;
}

// Only a type made from fn_spec by a build with this very layout may be used:
// anything else under the key would be read with the wrong offsets.
bool is_our_layout(PyObject* obj) {
    if (!PyType_Check(obj)) return false;
    auto* tp = reinterpret_cast<PyTypeObject*>(obj);
    return (tp->tp_flags & Py_TPFLAGS_HEAPTYPE) && tp->tp_basicsize == static_cast<Py_ssize_t>(sizeof(FunctionObject)) &&
           tp->tp_itemsize == 0 && tp->tp_vectorcall_offset == static_cast<Py_ssize_t>(offsetof(FunctionObject, vectorcall)) &&
           tp->tp_dictoffset == static_cast<Py_ssize_t>(offsetof(FunctionObject, dict)) &&
           std::strcmp(tp->tp_name, fn_spec.name) == 0 && has_layout_marker(tp);
}

}  // namespace

PyTypeObject* function_type() {
    if (g_type != nullptr) return g_type;
    // pybind11 makes its per-interpreter internals on first use, and the
    // destructor of every py::error_already_set uses them. Made here, on this
    // library's first function, rather than by the first error a call
    // raises: that one may come at the recursion limit or out of memory,
    // where making them fails and the failure's own report recurses.
    py::detail::get_internals();
    PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (state == nullptr) raise_text(PyExc_RuntimeError, "no interpreter state dict");
    PyObject* existing = PyDict_GetItemString(state, kAbiKey);  // borrowed
    if (existing != nullptr) {
        if (!is_our_layout(existing)) {
            raise_text(PyExc_ImportError,
                       std::string("the interpreter holds an incompatible native function type under ") + kAbiKey +
                           " (another build of halvin loaded in this process?)");
        }
        g_type = reinterpret_cast<PyTypeObject*>(Py_NewRef(existing));
        return g_type;
    }
    PyObject* tp = check(PyType_FromSpec(&fn_spec));
    compat::Offsets offsets;
    offsets.vectorcall = offsetof(FunctionObject, vectorcall);
    offsets.dict = offsetof(FunctionObject, dict);
    offsets.weaklist = offsetof(FunctionObject, weakreflist);
    PyObject* layout = PyLong_FromLong(kFunctionAbi);
    int failed = layout == nullptr || compat::finish_type(reinterpret_cast<PyTypeObject*>(tp), offsets) < 0 ||
                 PyDict_SetItemString(reinterpret_cast<PyTypeObject*>(tp)->tp_dict, kAbiMarker, layout) < 0;
    Py_XDECREF(layout);
    if (failed) {
        Py_DECREF(tp);
        throw py::error_already_set();
    }
    PyType_Modified(reinterpret_cast<PyTypeObject*>(tp));
    if (PyDict_SetItemString(state, kAbiKey, tp) < 0) {
        Py_DECREF(tp);
        throw py::error_already_set();
    }
    g_type = reinterpret_cast<PyTypeObject*>(tp);  // keep our reference for the process
    return g_type;
}

void set_current_module(const std::string& name) { g_current_module = name; }
const std::string& current_module() { return g_current_module; }

py::object make_function_raw(const FunctionSpec& spec, ImplFn impl, void* data, FreeFn free_data,
                             TraverseFn traverse_data) {
    PyTypeObject* tp = nullptr;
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
    // (released in fn_dealloc).
    f->vectorcall = fn_vectorcall;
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
    if (spec.defaults.size() > spec.params.size()) raise_text(PyExc_SystemError, "more defaults than parameters");
    py::tuple defaults(spec.defaults.size());
    for (std::size_t i = 0; i < spec.defaults.size(); ++i) {
        PyTuple_SET_ITEM(defaults.ptr(), static_cast<Py_ssize_t>(i), Py_NewRef(spec.defaults[i].ptr()));
    }
    f->defaults = defaults.release().ptr();
    if (!spec.annotations.empty()) {
        py::dict annotations;
        for (const auto& item : spec.annotations) annotations[py::str(item.first)] = item.second;
        f->annotations = annotations.release().ptr();
    }
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    return owner;
}

py::object classmethod(py::handle f) {
    return steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyClassMethod_Type), f.ptr()));
}
py::object staticmethod(py::handle f) {
    return steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyStaticMethod_Type), f.ptr()));
}
py::object property(py::handle getter) {
    return steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyProperty_Type), getter.ptr()));
}
py::object abstractmethod(py::handle f) {
    static PyObject* abstract = nullptr;
    if (abstract == nullptr) abstract = import_from("abc", "abstractmethod").release().ptr();
    return steal(PyObject_CallOneArg(abstract, f.ptr()));
}

}  // namespace hv
