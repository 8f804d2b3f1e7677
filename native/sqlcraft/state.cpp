/*
 * Keeps the module's one process-wide state, hands out objects from it, and resolves what super()
 * would find. init_state has to run before bind_name or module_namespace, because both read the
 * state without checking that it is filled.
 */
#include "sqlcraft.hpp"

#include <string>

namespace sqlcraft {

namespace {

State g_state;

PyObject* intern(const char* text) { return hv::check(PyUnicode_InternFromString(text)); }

}  // namespace

State& state() { return g_state; }

void init_state(py::module_& m) {
    State& s = g_state;
    s.globals = py::reinterpret_borrow<py::object>(PyModule_GetDict(m.ptr())).release().ptr();
    for (int i = 0; i < 64; ++i) s.bind_names[i] = intern(("filter_value_" + std::to_string(i)).c_str());
}

// Indexes 0 to 63 share the strings init_state made; from 64 on, each call formats a new one. The
// index must not be negative.
py::object bind_name(Py_ssize_t index) {
    if (index < 64) return py::reinterpret_borrow<py::object>(g_state.bind_names[index]);
    return hv::steal(PyUnicode_FromFormat("filter_value_%zd", index));
}

py::object call_super(PyObject* cls, PyObject* self, const hv::Name& name, std::initializer_list<py::handle> args) {
    py::object sup = hv::call(reinterpret_cast<PyObject*>(&PySuper_Type), {cls, self});
    return hv::call(hv::getattr(sup, name), args);
}

bool super_is(PyObject* cls, PyObject* self, const hv::Name& name, PyObject* native) {
    PyObject* mro = Py_TYPE(self)->tp_mro;
    if (mro == nullptr) return false;
    Py_ssize_t n = PyTuple_GET_SIZE(mro);
    Py_ssize_t i = 0;
    while (i + 1 < n && PyTuple_GET_ITEM(mro, i) != cls) ++i;
    // The search above stops at cls or at the last entry, so a cls missing from the MRO makes i
    // equal n here and the answer is false.
    for (++i; i < n; ++i) {
        // Static built-in types keep their dict elsewhere on 3.12 and later.
        PyObject* dict = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_dict;
        if (dict == nullptr) return false;
        // Only compared: a key's __eq__ may run code that replaces the entry.
        PyObject* found = PyDict_GetItemWithError(dict, name.ptr());
        // The first class that defines the name decides, so an override placed ahead of the native
        // one gives false.
        if (found != nullptr) return found == native;
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return false;
}

py::dict module_namespace() { return py::reinterpret_borrow<py::dict>(g_state.globals); }

}  // namespace sqlcraft
