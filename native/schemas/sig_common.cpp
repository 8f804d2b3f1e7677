/*
 * Turns the samples of a builder context into named field records, grouped by model method.
 * build_methods tests the context, walks the input samples method by method and calls make_fields
 * once for the inputs and, if there are any, once for the outputs. make_fields names each sample
 * and hands it to the class's generate_io_field, and the caller's make_entry joins both lists into
 * one record. An error from any of these steps ends the whole build without a partial result.
 */
#include "sig_common.hpp"

namespace schemas {
namespace sig {

namespace {

inline const hv::Name k_stringify("stringify_io_name_by_module");
inline const hv::Name k_framework("framework");
inline const hv::Name k_model_info("mlflow_model_info");
inline const hv::Name k_generate("generate_io_field");
inline const hv::Name k_inputs_sample("inputs_sample");
inline const hv::Name k_outputs_sample("outputs_sample");
inline const hv::Name k_items("items");
inline const hv::Name k_get("get");

}  // namespace

void unknown_sample(py::handle sample) {
    py::handle type(reinterpret_cast<PyObject*>(Py_TYPE(sample.ptr())));
    // The message shows the type and not the sample, which may be large.
    hv::raise_text(PyExc_ValueError, hv::concat({py::str("unknown sample type: type="), hv::text_of(type)}));
}

py::list make_fields(const hv::Globals& g, py::handle cls, py::handle context, py::handle samples, const char* kind,
                     NameOrder order) {
    py::list fields;
    py::str kind_text(kind);
    // Counted by hand because samples may be any iterable. It starts at 0 in each call, so inputs
    // and outputs are numbered separately.
    Py_ssize_t position = 0;
    for (py::handle sample : samples) {
        py::object stringify = g[k_stringify];
        py::int_ index(position);
        // Arguments are read left to right: the framework before the model information.
        py::object framework = hv::getattr(context, k_framework);
        py::object info = hv::getattr(context, k_model_info);
        py::object name = hv::call(stringify, {kind_text, index, framework, info});
        py::object generate = hv::getattr(cls, k_generate);
        if (order == NameOrder::name_first) {
            fields.append(hv::call(generate, {name, sample}));
        } else {
            fields.append(hv::call(generate, {sample, name}));
        }
        ++position;
    }
    return fields;
}

py::dict build_methods(const hv::Globals& g, py::handle cls, py::handle context, NameOrder order,
                       const std::function<py::object(py::list&, py::object&)>& make_entry) {
    // These calls serve for their errors; the values are read again below. A context lacking
    // framework thus fails here, even when it has no samples at all.
    require(context, "mlflow_model_info");
    require(context, "inputs_sample");
    require(context, "framework");

    py::dict signatures;
    py::object items = hv::call(hv::getattr(hv::getattr(context, k_inputs_sample), k_items), {});
    // The input samples decide which methods exist: one that appears just in outputs_sample is
    // skipped.
    for (py::handle item : items) {
        py::object pair[2];  // method, input samples
        hv::unpack_into(item, pair, 2);
        py::object& method = pair[0];
        py::list inputs = make_fields(g, cls, context, pair[1], "input", order);

        py::object outputs_sample = hv::getattr_or(context, k_outputs_sample, py::dict());
        py::object output_samples = hv::call(hv::getattr(outputs_sample, k_get), {method});
        // A method without output samples gets no outputs (None), not an empty list.
        py::object outputs = py::none();
        // The test is for truth, so an empty list of output samples also gives None.
        if (truth(output_samples)) outputs = make_fields(g, cls, context, output_samples, "output", order);

        signatures[method] = make_entry(inputs, outputs);
    }
    return signatures;
}

}  // namespace sig
}  // namespace schemas
