// halvin.model_registry.methods.frameworks.mlflow: checks a model logged with
// MLflow. module.cpp binds the imports, asks the other files for the function
// objects in module order and builds the framework table last;
// evaluation.cpp loads a model and runs its methods, detection.cpp tells the
// framework from the flavors, artifact_size.cpp measures the stored artifacts.
#pragma once

#include "hv/classes.hpp"

#include <cstddef>
#include <initializer_list>
#include <utility>
#include <vector>

namespace hvmlflow {

namespace py = hv::py;

// The module namespace, read when a function runs rather than when it is
// made: rebinding a module-level name (a test double, a patched helper)
// reaches the next call, as it would for a function written in Python.
class Globals {
public:
    explicit Globals(py::dict ns) : ns_(std::move(ns)) {}
    // NameError, worded as the interpreter words it, for a name that is gone.
    py::object operator[](const char* name) const;

private:
    py::dict ns_;
};

bool truth(py::handle value);
bool is_instance(py::handle value, py::handle cls);
bool equals(py::handle a, py::handle b);

// getattr(obj, name) for a name held as an interpreter string.
py::object attr_of(py::handle obj, py::handle name);

// Joins message pieces as interpreter text: a repr need not survive a detour
// through UTF-8 (lone surrogates).
py::str concat(std::initializer_list<py::handle> pieces);

// `raise exc_type(message)` with the message kept as interpreter text.
[[noreturn]] void raise_text(PyObject* exc_type, py::handle message);

// `a, b, c = value`: iterates and insists on exactly n items, with the
// interpreter's own messages when the count is wrong.
std::vector<py::object> unpack(py::handle value, std::size_t n);

// The five evaluators, in module order.
void define_evaluators(py::module_& m);
// extract_framework_type_from.
void define_detection(py::module_& m);
// get_artifact_size_bytes.
void define_artifact_size(py::module_& m);
// evaluate_model.
void define_evaluate_model(py::module_& m);

}  // namespace hvmlflow
