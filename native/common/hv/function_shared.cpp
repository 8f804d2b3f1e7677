// One function type per interpreter for all the package's modules, kept in
// the interpreter's state dict under a key that names the ABI version; a type
// found there is used only once its layout is checked.
#include "hv/function_object.hpp"

#include <cstring>
#include <string>

namespace hv {
namespace detail {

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

PyTypeObject* g_type = nullptr;

bool has_layout_marker(PyTypeObject* tp) {
    if (tp->tp_dict == nullptr) return false;
    PyObject* marker = PyDict_GetItemString(tp->tp_dict, kAbiMarker);  // borrowed; str key, no code runs
    return marker != nullptr && PyLong_CheckExact(marker) && PyLong_AsLong(marker) == kFunctionAbi;
}

// Only a type made from our spec by a build with this very layout may be used:
// anything else under the key would be read with the wrong offsets.
bool is_our_layout(PyObject* obj) {
    if (!PyType_Check(obj)) return false;
    auto* tp = reinterpret_cast<PyTypeObject*>(obj);
    return (tp->tp_flags & Py_TPFLAGS_HEAPTYPE) && tp->tp_basicsize == static_cast<Py_ssize_t>(sizeof(FunctionObject)) &&
           tp->tp_itemsize == 0 && tp->tp_vectorcall_offset == static_cast<Py_ssize_t>(offsetof(FunctionObject, vectorcall)) &&
           tp->tp_dictoffset == static_cast<Py_ssize_t>(offsetof(FunctionObject, dict)) &&
           std::strcmp(tp->tp_name, function_type_spec().name) == 0 && has_layout_marker(tp);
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
    PyObject* tp = check(PyType_FromSpec(&function_type_spec()));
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

}  // namespace detail
}  // namespace hv
