// Module body: imports in load order, the function objects, then the
// framework table that ties each framework to its evaluator and loader.
#include "mlflow.hpp"
#include "hv/module.hpp"

#include <string>

namespace {

namespace py = hvmlflow::py;

// `from <module> import <names>` (level 0) or `from <dots><module> import
// <names>` (level > 0), resolved against the module's own globals the way the
// interpreter resolves it, binding each name in the namespace.
void import_names(py::module_& m, const char* module, int level, std::initializer_list<const char*> names) {
    py::dict ns = m.attr("__dict__");
    py::list fromlist;
    for (const char* name : names) fromlist.append(py::str(name));
    py::object mod = hv::steal(PyImport_ImportModuleLevel(module, ns.ptr(), nullptr, fromlist.ptr(), level));
    for (const char* name : names) {
        PyObject* value = PyObject_GetAttrString(mod.ptr(), name);
        if (value == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            py::object mod_name = mod.attr("__name__");
            // A submodule that is imported but not yet an attribute of its
            // package is still found, as the interpreter finds it.
            py::str full = hvmlflow::concat({mod_name, py::str("."), py::str(name)});
            PyObject* sub = PyDict_GetItemWithError(PyImport_GetModuleDict(), full.ptr());  // borrowed
            if (sub == nullptr) {
                if (PyErr_Occurred()) throw py::error_already_set();
                py::str msg = hvmlflow::concat({py::str(std::string("cannot import name '") + name + "' from '"),
                                                mod_name, py::str("'")});
                PyErr_SetImportError(msg.ptr(), mod_name.ptr(), nullptr);
                throw py::error_already_set();
            }
            value = sub;
            Py_INCREF(value);
        }
        m.attr(name) = py::reinterpret_steal<py::object>(value);
    }
}

// `import <module> [as <alias>]` for a module without dots.
void import_module(py::module_& m, const char* module, const char* alias) {
    py::dict ns = m.attr("__dict__");
    m.attr(alias) = hv::steal(PyImport_ImportModuleLevel(module, ns.ptr(), nullptr, nullptr, 0));
}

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

}  // namespace

HV_MODULE(mlflow) {
    // The interpreter sets __package__ only after this body has run, but the
    // relative import below needs it now.
    py::str name = m.attr("__name__");
    m.attr("__package__") = name.attr("rpartition")(".")[py::int_(0)];

    import_names(m, "pathlib", 0, {"Path"});
    import_names(m, "typing", 0, {"Any", "Callable", "Dict", "Final", "Optional", "Tuple", "Union"});
    import_names(m, "urllib.parse", 0, {"urlparse"});
    import_module(m, "boto3", "boto3");
    // Absolute: this module shares the library's last name but lives in its
    // own package, so the name binds the library.
    import_module(m, "mlflow", "mlflow");
    import_names(m, "mlflow.pyfunc", 0, {"PyFuncModel"});
    import_module(m, "numpy", "np");
    import_module(m, "pandas", "pd");
    import_names(m, "mlflow.models.model", 0, {"ModelInfo"});
    import_names(m, "halvin.model_registry.methods.common", 0,
                 {"ModelInputsSample", "ModelOutputsSample", "is_supported_primitive_class"});
    import_names(m, "halvin.model_registry.values", 0, {"ModelFramework"});
    import_names(m, "halvin.settings", 0, {"MLFlowModelRegistryData", "settings"});
    import_names(m, "frameworks.common", 2, {"has_method_names"});

    hvmlflow::define_evaluators(m);
    hvmlflow::define_detection(m);
    hvmlflow::define_artifact_size(m);
    hvmlflow::define_evaluate_model(m);

    // The table holds the objects themselves: rebinding a function of this
    // module later changes what callers reach by name, never the table.
    py::object frameworks = m.attr("ModelFramework");
    py::object library = m.attr("mlflow");
    py::dict table;
    for (const Row& row : kRows) {
        py::object key = hv::getattr(frameworks, row.framework);
        py::object evaluator = m.attr(row.evaluator);
        py::object loader = hv::getattr(hv::getattr(library, row.flavor), "load_model");
        table[key] = py::make_tuple(py::bool_(row.lazy_verifying_method_names), evaluator, loader);
    }
    m.attr("EVALUATION_FUNC_MAP") = table;

    // What the annotated assignment of a final constant leaves in a module.
    py::object typing_final = m.attr("Final");
    py::object entry = m.attr("Tuple")[py::make_tuple(py::type::of(py::bool_()), m.attr("Callable"), m.attr("Callable"))];
    py::object mapping = m.attr("Dict")[py::make_tuple(frameworks, entry)];
    py::dict annotations;
    annotations["EVALUATION_FUNC_MAP"] = typing_final[mapping];
    m.attr("__annotations__") = annotations;
}
