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

// getattr(obj, name, default): only an AttributeError means "absent".
py::object attr_or(py::handle obj, const Key& key, py::object fallback) {
    PyObject* value = PyObject_GetAttr(obj.ptr(), key.get());
    if (value != nullptr) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return fallback;
}

}  // namespace

py::list make_fields(const py::dict& ns, py::handle cls, py::handle context, py::handle samples, const char* kind,
                     NameOrder order) {
    py::list fields;
    py::str kind_text(kind);
    py::object it = hv::steal(PyObject_GetIter(samples.ptr()));
    Py_ssize_t position = 0;
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object sample = py::reinterpret_steal<py::object>(raw);
        py::object stringify = lookup(ns, k_stringify);
        py::int_ index(position);
        // Arguments are read left to right: the framework before the model information.
        py::object framework = attr(context, k_framework);
        py::object info = attr(context, k_model_info);
        PyObject* args[] = {kind_text.ptr(), index.ptr(), framework.ptr(), info.ptr()};
        py::object name = hv::steal(PyObject_Vectorcall(stringify.ptr(), args, 4, nullptr));
        py::object generate = attr(cls, k_generate);
        PyObject* gen_args[2];
        if (order == NameOrder::name_first) {
            gen_args[0] = name.ptr();
            gen_args[1] = sample.ptr();
        } else {
            gen_args[0] = sample.ptr();
            gen_args[1] = name.ptr();
        }
        fields.append(hv::steal(PyObject_Vectorcall(generate.ptr(), gen_args, 2, nullptr)));
        ++position;
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return fields;
}

py::dict build_methods(const py::dict& ns, py::handle cls, py::handle context, NameOrder order,
                       const std::function<py::object(py::list&, py::object&)>& make_entry) {
    require(context, "mlflow_model_info");
    require(context, "inputs_sample");
    require(context, "framework");

    py::dict signatures;
    py::object items = hv::steal(PyObject_CallMethodObjArgs(attr(context, k_inputs_sample).ptr(), k_items.get(), nullptr));
    py::object it = hv::steal(PyObject_GetIter(items.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object item = py::reinterpret_steal<py::object>(raw);
        py::object pair[2];  // method, input samples
        hv::unpack_into(item, pair, 2);
        py::object& method = pair[0];
        py::list inputs = make_fields(ns, cls, context, pair[1], "input", order);

        py::object outputs_sample = attr_or(context, k_outputs_sample, py::dict());
        py::object output_samples = hv::steal(PyObject_CallMethodObjArgs(outputs_sample.ptr(), k_get.get(), method.ptr(), nullptr));
        // A method without output samples gets no outputs (None), not an empty list.
        py::object outputs = py::none();
        if (truth(output_samples)) outputs = make_fields(ns, cls, context, output_samples, "output", order);

        signatures[method] = make_entry(inputs, outputs);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return signatures;
}

}  // namespace sig
}  // namespace schemas
