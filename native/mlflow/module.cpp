// Module body: imports in load order, the function objects, then the
// framework table that ties each framework to its evaluator and loader.
#include "mlflow.hpp"
#include "hv/module.hpp"

namespace {

namespace py = hvmlflow::py;

struct Row {
    const char* framework;
    bool lazy_verifying_method_names;
    const char* evaluator;
    const char* flavor;
};

// Table order is detection order: a model that carries both an ONNX and a
// PyTorch flavor (a converted network) is checked as ONNX.
constexpr Row kRows[] = {
    {"onnx", true, "_evaluate_onnx_model", "onnx"},
    {"pytorch", false, "_evaluate_pytorch_model", "pytorch"},
    {"pyfunc", true, "_evaluate_pyfunc_model", "pyfunc"},
    {"sklearn", false, "_evaluate_basis_model", "sklearn"},
    {"tensorflow", false, "_evaluate_tensorflow_model", "tensorflow"},
    {"xgboost", false, "_evaluate_basis_model", "xgboost"},
};

// `container[key]`.
py::object item(py::handle container, py::handle key) { return hv::steal(PyObject_GetItem(container.ptr(), key.ptr())); }

}  // namespace

HV_MODULE(mlflow) {
    // The interpreter sets __package__ only after this body has run, but the
    // relative import below needs it now.
    py::object parts = hv::call_method(hv::getattr(m, "__name__"), "rpartition", {py::str(".")});
    m.attr("__package__") = item(parts, py::int_(0));

    hv::bind_from(m, "pathlib", {"Path"});
    hv::bind_from(m, "typing", {"Any", "Callable", "Dict", "Final", "Optional", "Tuple", "Union"});
    hv::bind_from(m, "urllib.parse", {"urlparse"});
    hv::bind_module(m, "boto3");
    // Absolute: this module shares the library's last name but lives in its
    // own package, so the name binds the library.
    hv::bind_module(m, "mlflow");
    hv::bind_from(m, "mlflow.pyfunc", {"PyFuncModel"});
    hv::bind_module(m, "numpy", "np");
    hv::bind_module(m, "pandas", "pd");
    hv::bind_from(m, "mlflow.models.model", {"ModelInfo"});
    hv::bind_from(m, "halvin.model_registry.methods.common",
                  {"ModelInputsSample", "ModelOutputsSample", "is_supported_primitive_class"});
    hv::bind_from(m, "halvin.model_registry.values", {"ModelFramework"});
    hv::bind_from(m, "halvin.settings", {"MLFlowModelRegistryData", "settings"});
    hv::bind_from(m, "frameworks.common", {"has_method_names"}, 2);

    hvmlflow::define_evaluators(m);
    hvmlflow::define_detection(m);
    hvmlflow::define_artifact_size(m);
    hvmlflow::define_evaluate_model(m);

    // The table holds the objects themselves: rebinding a function of this
    // module later changes what callers reach by name, never the table.
    py::object frameworks = hv::getattr(m, "ModelFramework");
    py::object library = hv::getattr(m, "mlflow");
    py::dict table;
    for (const Row& row : kRows) {
        py::object key = hv::getattr(frameworks, row.framework);
        py::object evaluator = hv::getattr(m, row.evaluator);
        py::object loader = hv::getattr(hv::getattr(library, row.flavor), "load_model");
        table[key] = py::make_tuple(py::bool_(row.lazy_verifying_method_names), evaluator, loader);
    }
    m.attr("EVALUATION_FUNC_MAP") = table;

    // What the annotated assignment of a final constant leaves in a module.
    py::handle bool_type(reinterpret_cast<PyObject*>(&PyBool_Type));
    py::object callable = hv::getattr(m, "Callable");
    py::object entry = item(hv::getattr(m, "Tuple"), py::make_tuple(bool_type, callable, callable));
    py::object mapping = item(hv::getattr(m, "Dict"), py::make_tuple(frameworks, entry));
    py::dict annotations;
    annotations["EVALUATION_FUNC_MAP"] = item(hv::getattr(m, "Final"), mapping);
    m.attr("__annotations__") = annotations;
}
