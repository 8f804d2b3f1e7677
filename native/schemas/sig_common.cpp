#include "sig_common.hpp"

namespace schemas {
namespace sig {

namespace {

const Key k_stringify("stringify_io_name_by_module");
const Key k_framework("framework");
const Key k_model_info("mlflow_model_info");
const Key k_generate("generate_io_field");
const Key k_inputs_sample("inputs_sample");
const Key k_outputs_sample("outputs_sample");
const Key k_items("items");
const Key k_get("get");

}  // namespace

py::list make_fields(const py::dict& ns, py::handle cls, py::handle context, py::handle samples, const char* kind,
                     NameOrder order) {
    py::list fields;
    py::str kind_text(kind);
    Py_ssize_t position = 0;
    for (py::handle sample : samples) {
        py::object stringify = lookup(ns, k_stringify);
        py::int_ index(position);
        // Arguments are read left to right: the framework before the model information.
        py::object framework = attr(context, k_framework);
        py::object info = attr(context, k_model_info);
        py::object name = hv::call(stringify, {kind_text, index, framework, info});
        py::object generate = attr(cls, k_generate);
        if (order == NameOrder::name_first) {
            fields.append(hv::call(generate, {name, sample}));
        } else {
            fields.append(hv::call(generate, {sample, name}));
        }
        ++position;
    }
    return fields;
}

py::dict build_methods(const py::dict& ns, py::handle cls, py::handle context, NameOrder order,
                       const std::function<py::object(py::list&, py::object&)>& make_entry) {
    require(context, "mlflow_model_info");
    require(context, "inputs_sample");
    require(context, "framework");

    py::dict signatures;
    py::object items = hv::call(attr(attr(context, k_inputs_sample), k_items), {});
    for (py::handle item : items) {
        py::object pair[2];  // method, input samples
        hv::unpack_into(item, pair, 2);
        py::object& method = pair[0];
        py::list inputs = make_fields(ns, cls, context, pair[1], "input", order);

        py::object outputs_sample = hv::getattr_or(context, py::handle(k_outputs_sample.get()), py::dict());
        py::object output_samples = hv::call(attr(outputs_sample, k_get), {method});
        // A method without output samples gets no outputs (None), not an empty list.
        py::object outputs = py::none();
        if (truth(output_samples)) outputs = make_fields(ns, cls, context, output_samples, "output", order);

        signatures[method] = make_entry(inputs, outputs);
    }
    return signatures;
}

}  // namespace sig
}  // namespace schemas
