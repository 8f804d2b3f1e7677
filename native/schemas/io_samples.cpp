// IOField, IOSignature, IOSample: example values of every input and output of
// every model method, named like the schemas of the model signature made from
// the same samples.
#include "sig_common.hpp"

namespace schemas {

namespace {

using namespace sig::sample_keys;
inline const hv::Name k_to_list("to_list");
inline const hv::Name k_tolist("tolist");
inline const hv::Name k_IOField("IOField");
inline const hv::Name k_IOSignature("IOSignature");
inline const hv::Name k_IOSample("IOSample");

// The first value of a column or series as a one-element list, taken from
// `to_list()` so that numbers and text arrive as interpreter values (and
// datetimes as pandas timestamps). Slicing the series first would convert
// less, but every slice registers a reference in the frame's block, so the
// whole list is converted and its head kept.
py::object first_value(py::handle series) {
    py::object values = hv::call(hv::getattr(series, k_to_list), {});
    if (!PyList_Check(values.ptr())) hv::type_error("value 'to_list()'", "list", values);
    if (PyList_GET_SIZE(values.ptr()) == 0) return py::list();
    py::list first;
    first.append(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(values.ptr(), 0)));
    return first;
}

Py_ssize_t length(py::handle obj) {
    return hv::check_status(PyObject_Size(obj.ptr()));
}

py::object generate_field(const hv::Globals& ns, py::handle sample, py::handle name_arg) {

    py::str name = hv::arg_str(name_arg, "name");
    py::object pd = ns[k_pd];
    if (hv::is_instance(sample, hv::getattr(pd, k_DataFrame))) {
        py::object columns = hv::getattr(sample, k_columns);
        // A frame without columns has no value to take and gives an empty list;
        // one with columns but no rows has no first value to store.
        if (length(columns) > 0 && length(hv::getattr(sample, k_index)) == 0)
            hv::raise_text(PyExc_ValueError, hv::concat({py::str("data frame sample has no rows: name="), name}));
        py::list data;
        for (py::handle label : columns) {
            py::object column = hv::steal(PyObject_GetItem(sample.ptr(), label.ptr()));
            py::dict entry;
            entry["name"] = label;
            entry["data"] = first_value(column);
            data.append(entry);
        }
        return hv::call(ns[k_IOField], {}, {{"name", name}, {"data", data}});
    }
    if (hv::is_instance(sample, hv::getattr(pd, k_Series))) {
        if (length(sample) == 0) hv::raise_text(PyExc_ValueError, hv::concat({py::str("series sample has no rows: name="), name}));
        return hv::call(ns[k_IOField], {}, {{"name", name}, {"data", first_value(sample)}});
    }
    if (hv::is_instance(sample, hv::getattr(ns[k_np], k_ndarray))) {
        py::dict entry;
        entry["name"] = name;
        entry["data"] = hv::call(hv::getattr(sample, k_tolist), {});
        py::list data;
        data.append(entry);
        return hv::call(ns[k_IOField], {}, {{"name", name}, {"data", data}});
    }
    sig::unknown_sample(sample);
}

}  // namespace

void define_io_samples(py::module_& m) {
    hv::Globals ns_m = globals(m);

    define_class(m, "IOField", py::make_tuple(hv::getattr(m, "BaseModel")), nullptr, [&](py::object& ns) {
        hv::put(ns, "__annotations__", hv::annotations({{"name", "str"}, {"data", "Union[List, Union[Dict, Any]]"}}));
    });

    define_class(m, "IOSignature", py::make_tuple(hv::getattr(m, "BaseModel")), nullptr, [&](py::object& ns) {
        hv::put(ns, "__annotations__",
                hv::annotations({{"inputs", "Sequence[Any]"}, {"outputs", "Optional[Sequence[Any]]"}}));
        hv::put(ns, "outputs", py::none());
    });

    hv::Body body("IOSample");
    define_class(m, "IOSample", py::make_tuple(hv::getattr(m, "RevisionableSchema")), nullptr, [&](py::object& ns) {
        hv::put(ns, "__annotations__", hv::annotations({{"revision", "ClassVar[SchemaRevision]"},
                                                        {"schema_name", "ClassVar[str]"},
                                                        {"signatures", "Mapping[str, IOSignature]"}}));
        hv::put(ns, "revision", hv::getattr(hv::getattr(m, "SchemaRevision"), "rev2"));
        hv::put(ns, "schema_name", py::str("halvin_io_sample"));
        hv::put(
            ns, "build",
            hv::classmethod(body.method(hv::function_spec("build", {"cls", "context"}), hv::holding(ns_m, [](hv::Args a, const hv::Globals& module_ns) -> py::object {
                    py::dict signatures = sig::build_methods(
                        module_ns, a[0], a[1], sig::NameOrder::sample_first, [&](py::list& inputs, py::object& outputs) {
                            return hv::call(module_ns[k_IOSignature], {}, {{"inputs", inputs}, {"outputs", outputs}});
                        });
                    return hv::call(module_ns[k_IOSample], {}, {{"signatures", signatures}});
                }))));
        hv::put(ns, "generate_io_field",
                hv::staticmethod(body.method(hv::function_spec("generate_io_field", {"sample", "name"}),
                                             hv::holding(ns_m, [](hv::Args a, const hv::Globals& module_ns) -> py::object {
                                                 return generate_field(module_ns, a[0], a[1]);
                                             }))));
    });
}

}  // namespace schemas
