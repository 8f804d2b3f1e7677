// Loading a logged model and running its methods on the caller's samples: one
// evaluator per way a framework's models are called, and evaluate_model, which
// reaches them only through the framework table.
#include "mlflow.hpp"

namespace hvmlflow {

namespace {

py::list one_name(py::handle method_name) {
    py::list names;
    names.append(method_name);
    return names;
}

// Models that write into their input must not change the caller's data frame.
py::object own_copy_of_frame(const Globals& g, py::handle sample) {
    if (is_instance(sample, hv::getattr(g["pd"], "DataFrame"))) return hv::call_method(sample, "copy");
    return py::reinterpret_borrow<py::object>(sample);
}

// Every evaluator takes the loaded model, the method's name and one sample.
hv::FunctionSpec evaluator_spec(const char* name) { return hv::function_spec(name, {"model", "method_name", "sample"}); }

}  // namespace

void define_evaluators(py::module_& m) {
    Globals g = module_globals(m);

    // pyfunc: the method lives on the user's PythonModel, which takes the
    // (absent) context first.
    m.attr("_evaluate_pyfunc_model") = hv::make_function(
        evaluator_spec("_evaluate_pyfunc_model"), hv::holding(g, [](hv::Args a, const Globals& globals) -> py::object {
            py::str method_name = hv::arg_str(a[1], "method_name");
            py::object unwrapped = hv::call_method(a[0], "unwrap_python_model");
            hv::call(globals["has_method_names"], {unwrapped, one_name(method_name)});
            py::object method = hv::getattr(unwrapped, method_name);
            return hv::call(method, {py::none(), own_copy_of_frame(globals, a[2])});
        }));

    // scikit-learn and XGBoost models are called directly with the sample.
    m.attr("_evaluate_basis_model") = hv::make_function(
        evaluator_spec("_evaluate_basis_model"), hv::holding(g, [](hv::Args a, const Globals& globals) -> py::object {
            py::str method_name = hv::arg_str(a[1], "method_name");
            py::object method = hv::getattr(a[0], method_name);
            return hv::call(method, {own_copy_of_frame(globals, a[2])});
        }));

    // onnxruntime is imported here only, so it is needed only for ONNX models.
    m.attr("_evaluate_onnx_model") = hv::make_function(
        evaluator_spec("_evaluate_onnx_model"), hv::holding(g, [](hv::Args a, const Globals& globals) -> py::object {
            py::str method_name = hv::arg_str(a[1], "method_name");
            py::object backend = hv::import_from(globals.ns(), "onnxruntime", "backend");
            py::object get_device = hv::import_from(globals.ns(), "onnxruntime", "get_device");
            py::object device = hv::call(get_device, {});
            py::object rep = hv::call_method(backend, "prepare", {a[0], device});
            hv::call(globals["has_method_names"], {rep, one_name(method_name)});
            return hv::call(hv::getattr(rep, method_name), {a[2]});
        }));

    // torch is imported here only, so it is needed only for PyTorch models.
    // forward takes and returns tensors; other methods are the user's own.
    m.attr("_evaluate_pytorch_model") = hv::make_function(
        evaluator_spec("_evaluate_pytorch_model"), hv::holding(g, [](hv::Args a, const Globals& globals) -> py::object {
            py::str method_name = hv::arg_str(a[1], "method_name");
            py::object torch = hv::import_module(globals.ns(), "torch");
            if (PyUnicode_CompareWithASCIIString(method_name.ptr(), "forward") == 0) {
                py::object method = hv::getattr(a[0], method_name);
                py::object tensor = hv::call_method(torch, "from_numpy", {a[2]});
                py::object output_sample = hv::call(method, {tensor});
                return hv::call_method(hv::call_method(output_sample, "detach"), "numpy");
            }
            return hv::call(hv::getattr(a[0], method_name), {a[2]});
        }));

    // Keras-style methods answer a batch; the first element is the sample's.
    m.attr("_evaluate_tensorflow_model") =
        hv::make_function(evaluator_spec("_evaluate_tensorflow_model"), [](hv::Args a) -> py::object {
            py::str method_name = hv::arg_str(a[1], "method_name");
            py::object result = hv::call(hv::getattr(a[0], method_name), {a[2]});
            py::int_ first(0);
            return hv::steal(PyObject_GetItem(result.ptr(), first.ptr()));
        });
}

void define_evaluate_model(py::module_& m) {
    m.attr("evaluate_model") = hv::make_function(
        hv::function_spec("evaluate_model", {"model_info", "inputs_sample"}, {},
                          "Evaluate the model by inferring every input sample, as the runtime model verification task."),
        hv::holding(module_globals(m), [](hv::Args a, const Globals& globals) -> py::object {
            py::handle model_info = a[0];
            py::handle inputs_sample = a[1];

            py::object framework = hv::call(globals["extract_framework_type_from"], {model_info});
            if (!is_instance(inputs_sample, reinterpret_cast<PyObject*>(&PyDict_Type))) {
                raise_text(PyExc_ValueError, py::str("inputs_sample should be a dictionary"));
            }

            py::object entry = hv::steal(PyObject_GetItem(globals["EVALUATION_FUNC_MAP"].ptr(), framework.ptr()));
            std::vector<py::object> parts = unpack(entry, 3);
            const py::object& lazy_verifying_method_names = parts[0];
            const py::object& evaluate_fn = parts[1];
            const py::object& load_fn = parts[2];

            // Loaded once for every method and sample of this call.
            py::object model = hv::call(load_fn, {hv::getattr(model_info, "model_uri")});

            // Frameworks whose evaluator calls the loaded model itself are
            // checked here, before any sample runs: a typo in a method name
            // fails fast instead of after the slow samples of other methods.
            if (!truth(lazy_verifying_method_names)) {
                py::object names = hv::steal(PySequence_List(hv::call_method(inputs_sample, "keys").ptr()));
                hv::call(globals["has_method_names"], {model, names});
            }

            py::dict outputs_sample;
            for (py::handle item : hv::call_method(inputs_sample, "items")) {
                std::vector<py::object> pair = unpack(item, 2);
                const py::object& method_name = pair[0];

                py::list outputs;
                for (py::handle sample : pair[1]) {
                    py::object output_sample = hv::call(evaluate_fn, {model, method_name, sample});
                    // Lists carry no shape or dtype a stored sample could
                    // describe; an array does.
                    if (is_instance(output_sample, reinterpret_cast<PyObject*>(&PyList_Type))) {
                        output_sample = hv::call_method(globals["np"], "array", {output_sample});
                    }
                    if (!truth(hv::call(globals["is_supported_primitive_class"], {output_sample}))) {
                        py::object kind = hv::steal(PyObject_Str(reinterpret_cast<PyObject*>(Py_TYPE(output_sample.ptr()))));
                        raise_text(PyExc_ValueError,
                                   concat({py::str("unsupported outputs_sample: "), kind,
                                           py::str("supported type must be in pd.DataFrame, np.ndarray, pd.Series, "
                                                   "str, bytes")}));
                    }
                    outputs.append(output_sample);
                }
                outputs_sample[method_name] = outputs;
            }
            return std::move(outputs_sample);
        }));
}

}  // namespace hvmlflow
