// halvin.model_registry.methods.frameworks.mlflow: checks a model logged with
// MLflow. module.cpp binds the imports, asks the other files for the function
// objects in module order and builds the framework table last;
// evaluation.cpp loads a model and runs its methods, detection.cpp tells the
// framework from the flavors, artifact_size.cpp measures the stored artifacts.
#pragma once

#include "hv/classes.hpp"
#include "hv/pyops.hpp"

namespace hvmlflow {

namespace py = hv::py;

// The functions read the module namespace when they run: rebinding a
// module-level name (a test double, a patched helper) reaches the next call.
using hv::Globals;
using hv::concat;
using hv::equals;
using hv::is_instance;
using hv::raise_text;
using hv::truth;
using hv::unpack;

// The module namespace, for bodies that read module-level names at call time.
inline Globals module_globals(py::module_& m) {
    return Globals(py::reinterpret_borrow<py::dict>(PyModule_GetDict(m.ptr())));
}

// The five evaluators, in module order.
void define_evaluators(py::module_& m);
// extract_framework_type_from.
void define_detection(py::module_& m);
// get_artifact_size_bytes.
void define_artifact_size(py::module_& m);
// evaluate_model.
void define_evaluate_model(py::module_& m);

}  // namespace hvmlflow
