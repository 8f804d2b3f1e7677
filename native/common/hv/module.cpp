#include "hv/module.hpp"

#include "hv/function.hpp"

#include <string>

namespace hv {

namespace {

// Set once this module (this shared library) has been initialised in some
// interpreter of the process; its caches belong to that interpreter from then
// on.
bool g_initialised = false;

// Set while the module's body runs, so that a load of the same file from
// inside it is refused instead of rebuilding the caches under it.
bool g_building = false;

// The interpreter state dict keeps each module's first successful build under
// this prefix (None while or after a failed first import): it tells an import
// in the interpreter that owns the caches (return the module, build again) from
// one into a re-initialised interpreter (refuse).
constexpr const char* kLoadedPrefix = "__halvin_native_module__.";

// The checks that decide whether this interpreter may load the module. They
// use the C API alone: pybind11 keeps process-wide state of its own (its
// internals, reached by any exception it raises), which must not be set up in,
// or reached from, an interpreter that may not load the module. Returns the
// module to hand back (a new reference), or nullptr with the state-dict key
// in `key` to go on, or nullptr with an exception set.
PyObject* admit(PyModuleDef* def, PyObject** key, bool* refused) {
    *refused = true;
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_Format(PyExc_ImportError,
                     "halvin native module %s cannot be loaded into a sub-interpreter: "
                     "only the main interpreter can load it",
                     def->m_name);
        return nullptr;
    }
    PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (state == nullptr) {
        PyErr_SetString(PyExc_ImportError, "no interpreter state dict");
        return nullptr;
    }
    // Keyed by the short name: an import that finds the module's definition
    // again asks for it without the package context.
    *key = PyUnicode_FromFormat("%s%s", kLoadedPrefix, def->m_name);
    if (*key == nullptr) return nullptr;
    if (g_building) {
        PyErr_Format(PyExc_ImportError,
                     "halvin native module %s cannot be loaded again while it is being loaded",
                     def->m_name);
        return nullptr;
    }
    PyObject* loaded = PyDict_GetItemWithError(state, *key);  // borrowed
    if (loaded != nullptr && loaded != Py_None) {
        // The import system asks again for a module it loaded before once
        // it is gone from sys.modules: hand back the module made then. While
        // that module is still registered, the request is a second copy of
        // the same file (under another name, or through another loader);
        // the caches serve the first one, so the copy is refused before
        // anything changes.
        // Held: the sys.modules probe below may compare keys by running code.
        PyObject* module = Py_NewRef(loaded);
        PyObject* name = PyModule_GetNameObject(module);
        if (name == nullptr) {
            Py_DECREF(module);
            return nullptr;
        }
        PyObject* registered = PyDict_GetItemWithError(PyImport_GetModuleDict(), name);  // compared only
        if (registered == module) {
            PyErr_Format(PyExc_ImportError,
                         "halvin native module %s is already loaded as %U: a process holds one copy of it",
                         def->m_name, name);
        }
        Py_DECREF(name);
        if (PyErr_Occurred()) {
            Py_DECREF(module);
            return nullptr;
        }
        *refused = false;
        return module;
    }
    if (loaded == nullptr) {
        if (PyErr_Occurred()) return nullptr;
        if (g_initialised) {
            PyErr_Format(PyExc_ImportError,
                         "halvin native module %s cannot be loaded again after the interpreter was "
                         "re-initialised in the same process",
                         def->m_name);
            return nullptr;
        }
        if (PyDict_SetItem(state, *key, Py_None) < 0) return nullptr;
        g_initialised = true;
    }
    *refused = false;
    return nullptr;
}

}  // namespace

PyObject* init_module(PyModuleDef* def, void (*body)(py::module_&)) noexcept {
    PyObject* raw_key = nullptr;
    bool refused = false;
    PyObject* existing = admit(def, &raw_key, &refused);
    if (existing != nullptr || refused) {
        Py_XDECREF(raw_key);
        return existing;
    }
    bool registered = false;
    py::object full_name;
    try {
        py::object key = py::reinterpret_steal<py::object>(raw_key);
        PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());
        PyObject* raw = PyModule_Create(def);
        if (raw == nullptr) return nullptr;
        py::module_ m = py::reinterpret_steal<py::module_>(raw);
        // The dotted name the import system is loading ("halvin.modelbridge").
        full_name = hv::getattr(m, "__name__");
        set_current_module(full_name.cast<std::string>());
        py::dict modules = py::reinterpret_borrow<py::dict>(PyImport_GetModuleDict());
        if (!modules.contains(full_name)) {
            modules[full_name] = m;
            registered = true;
        }
        g_building = true;
        body(m);
        g_building = false;
        set_current_module("");
        // The import system registers the module itself once this returns.
        // An interpreter may also run this on behalf of another one (3.13
        // loads a module into the main interpreter first when a
        // sub-interpreter asks for it), and must not keep an entry that no
        // import of its own made.
        if (registered) {
            registered = false;
            if (PyDict_DelItem(PyImport_GetModuleDict(), full_name.ptr()) < 0) throw py::error_already_set();
        }
        if (PyDict_GetItemWithError(state, key.ptr()) == Py_None) {
            if (PyDict_SetItem(state, key.ptr(), m.ptr()) < 0) throw py::error_already_set();
        } else if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
        return m.release().ptr();
    } catch (...) {
        set_python_error_from_current_exception();
        g_building = false;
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
