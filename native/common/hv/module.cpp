#include "hv/module.hpp"

#include "hv/function.hpp"

#include <string>

namespace hv {

namespace {

// Set once this module (this shared library) has been initialised in some
// interpreter of the process; its caches belong to that interpreter from then
// on.
bool g_initialised = false;

// The interpreter state dict keeps each module under this prefix (None while
// or after a failed first import): it tells an import in the interpreter that
// owns the caches (return the module, or try again) from one into a
// re-initialised interpreter (refuse).
constexpr const char* kLoadedPrefix = "__halvin_native_module__.";

[[noreturn]] void refuse(const std::string& name, const char* why) {
    raise(PyExc_ImportError, "halvin native module " + name + " " + why);
}

}  // namespace

PyObject* init_module(PyModuleDef* def, void (*body)(py::module_&)) noexcept {
    bool registered = false;
    py::object full_name;
    try {
        // The dotted name the import system is loading ("halvin.modelbridge").
        PyObject* raw = PyModule_Create(def);
        if (raw == nullptr) return nullptr;
        py::module_ m = py::reinterpret_steal<py::module_>(raw);
        full_name = hv::getattr(m, "__name__");
        std::string name = full_name.cast<std::string>();
        if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
            refuse(name, "cannot be loaded into a sub-interpreter: it can be loaded into the main interpreter only");
        }
        PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());
        if (state == nullptr) raise(PyExc_ImportError, "no interpreter state dict");
        py::str key(kLoadedPrefix + name);
        PyObject* loaded = PyDict_GetItemWithError(state, key.ptr());  // borrowed
        if (loaded != nullptr && loaded != Py_None) return Py_NewRef(loaded);
        if (loaded == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            if (g_initialised) {
                refuse(name, "cannot be loaded again after the interpreter was re-initialised in the same process");
            }
            if (PyDict_SetItem(state, key.ptr(), Py_None) < 0) throw py::error_already_set();
            g_initialised = true;
        }

        set_current_module(name);
        py::dict modules = py::reinterpret_borrow<py::dict>(PyImport_GetModuleDict());
        if (!modules.contains(full_name)) {
            modules[full_name] = m;
            registered = true;
        }
        body(m);
        set_current_module("");
        if (PyDict_SetItem(state, key.ptr(), m.ptr()) < 0) throw py::error_already_set();
        return m.release().ptr();
    } catch (...) {
        set_python_error_from_current_exception();
        set_current_module("");
        if (registered) {
            PyObject *type, *value, *tb;
            PyErr_Fetch(&type, &value, &tb);
            if (PyDict_DelItem(PyImport_GetModuleDict(), full_name.ptr()) < 0) PyErr_Clear();
            PyErr_Restore(type, value, tb);
        }
        return nullptr;
    }
}

}  // namespace hv
