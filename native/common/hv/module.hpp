// Module initialisation: the entry point of every native module and the rules
// about which interpreter may load it.
//
// A module keeps process-wide caches (interned names, the shared function
// type, looked-up helpers) that hold objects of the interpreter that loaded
// it, so it can be loaded into only one interpreter of a process: the main
// one. An import from a sub-interpreter raises ImportError; so does an import
// after the embedding application re-initialised the interpreter (Py_Finalize
// then Py_Initialize), since the caches would refer to objects of the
// interpreter that is gone.
#pragma once

#include "hv/core.hpp"

namespace hv {

// Runs a module body: registers the module in sys.modules under its dotted
// name first (data-model libraries resolve field types through it while the
// classes are built) and removes it again when the body fails. Importing the
// module again in the same interpreter returns the module made the first time;
// a second copy of the shared library (a load under another name, or through
// another loader, while the first module is still registered) raises
// ImportError before anything changes, as the caches serve the first module.
PyObject* init_module(PyModuleDef* def, void (*body)(py::module_&)) noexcept;

}  // namespace hv

// Defines the module's entry PyInit_<name> (the only exported symbol) and
// opens the body that fills module `m`. The definition declares no per-module
// state (m_size 0) rather than -1, so the interpreter asks init_module again
// for every import instead of copying the first module's namespace into
// another interpreter behind its back.
#define HV_MODULE(name)                                                                  \
    static void hv_module_body_##name(::hv::py::module_& m);                            \
    static PyModuleDef hv_module_def_##name = {PyModuleDef_HEAD_INIT, #name, nullptr, 0,  \
                                               nullptr, nullptr, nullptr, nullptr, nullptr}; \
    extern "C" PYBIND11_EXPORT PyObject* PyInit_##name() {                               \
        return ::hv::init_module(&hv_module_def_##name, &hv_module_body_##name);          \
    }                                                                                    \
    static void hv_module_body_##name(::hv::py::module_& m)
