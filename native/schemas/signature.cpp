// ModelSignature and ModelConfig: the input and output schemas of every model
// method, inferred from samples with MLflow's own schema inference, and the
// stored record that gathers flavors, signatures and extensions.
#include "sig_common.hpp"

namespace schemas {

namespace {

using namespace sig::sample_keys;
inline const hv::Name k_dtype("dtype");
inline const hv::Name k_DataSchemaType("DataSchemaType");
inline const hv::Name k_column("column");
inline const hv::Name k_tensor("tensor");
inline const hv::Name k_ColumnSpec("ColumnSpec");
inline const hv::Name k_TensorSpec("TensorSpec");
inline const hv::Name k_ColumnDataSchema("ColumnDataSchema");
inline const hv::Name k_TensorDataSchema("TensorDataSchema");
inline const hv::Name k_infer_pandas_column("_infer_pandas_column");
inline const hv::Name k_clean_tensor_type("clean_tensor_type");
inline const hv::Name k_get_tensor_shape("_get_tensor_shape");
inline const hv::Name k_ModelSignature("ModelSignature");
inline const hv::Name k_ModelConfig("ModelConfig");
inline const hv::Name k_ModelFlavors("ModelFlavors");
inline const hv::Name k_ModelExtensions("ModelExtensions");
inline const hv::Name k_build("build");
inline const hv::Name k_name("name");

const char* const kModelSignatureDoc =
    "The named input and output schemas of one model method.\n"
    "\n"
    "The declared types follow MLflow 2.12.1: its schema class\n"
    "`mlflow.types.schema.Schema` and its signature class\n"
    "`mlflow.models.signature.ModelSignature`.\n"
    "\n"
    "The input schemas must be all of the column kind or all of the tensor kind.\n"
    "Whether the inputs and the outputs are of the same kind is not tested.\n"
    "Whether requiring one kind is ideal is left open: tabular data usually uses\n"
    "columns and image data tensors, and a model could use both.";

// Two list types instead of one list of a union: this is what makes validation refuse a list that
// mixes column and tensor schemas.
const char* const kSchemaList = "Union[List[ColumnDataSchema], List[TensorDataSchema]]";

// Makes one schema from one sample, chosen by the sample's type. A data frame gives a column
// schema with one spec per column, a series a column schema with a single spec, and an array a
// tensor schema with a single spec. For example, a frame with columns "a" and "b" under the name
// "x" gives a schema named "x" holding specs "a" and "b". Any other type raises ValueError. Module
// names are read through ns at each call, so rebinding one affects the next sample.
py::object generate_schema(const hv::Globals& ns, py::handle name_arg, py::handle sample) {

    py::str name = hv::arg_str(name_arg, "name");
    py::object pd = ns[k_pd];
    if (hv::is_instance(sample, hv::getattr(pd, k_DataFrame))) {
        py::object column_type = hv::getattr(ns[k_DataSchemaType], k_column);
        py::object columns = hv::getattr(sample, k_columns);
        py::list specs;
        // Specs follow the frame's column order. The label is passed on unchanged as the spec's
        // name, so an integer label reaches ColumnSpec as an integer.
        for (py::handle label : columns) {
            // The column is taken by its label, as `frame[label]` does.
            py::object column = hv::steal(PyObject_GetItem(sample.ptr(), label.ptr()));
            py::object dtype = hv::call(ns[k_infer_pandas_column], {column});
            specs.append(hv::call(ns[k_ColumnSpec], {}, {{"name", label}, {"dtype", dtype}}));
        }
        return hv::call(ns[k_ColumnDataSchema], {}, {{"type", column_type}, {"name", name}, {"schema_", specs}});
    }
    if (hv::is_instance(sample, hv::getattr(pd, k_Series))) {
        py::object column_type = hv::getattr(ns[k_DataSchemaType], k_column);
        py::object dtype = hv::call(ns[k_infer_pandas_column], {sample});
        py::list specs;
        // The column spec is named after the input or output, not the series.
        specs.append(hv::call(ns[k_ColumnSpec], {}, {{"name", name}, {"dtype", dtype}}));
        return hv::call(ns[k_ColumnDataSchema], {}, {{"type", column_type}, {"name", name}, {"schema_", specs}});
    }
    // Reached when both pandas tests have failed, so np is not looked up for frames and series.
    if (hv::is_instance(sample, hv::getattr(ns[k_np], k_ndarray))) {
        py::object tensor_type = hv::getattr(ns[k_DataSchemaType], k_tensor);
        // MLflow's cleaning drops the size from flexible types such as np.str_, so two arrays
        // whose longest strings differ in length get the same dtype.
        py::object cleaned = hv::call(ns[k_clean_tensor_type], {hv::getattr(sample, k_dtype)});
        py::str dtype = hv::steal(PyObject_Str(cleaned.ptr()));
        // MLflow treats the first dimension as the variable batch size: an array of shape (32, 28,
        // 28) gives (-1, 28, 28), so the schema does not fix the number of rows in the sample.
        py::object shape = hv::call(ns[k_get_tensor_shape], {sample});
        py::list specs;
        specs.append(hv::call(ns[k_TensorSpec], {}, {{"name", name}, {"dtype", dtype}, {"shape", shape}}));
        return hv::call(ns[k_TensorDataSchema], {}, {{"type", tensor_type}, {"name", name}, {"schema_", specs}});
    }
    // Declared noreturn, which is why no return statement follows.
    sig::unknown_sample(sample);
}

}  // namespace

// ModelSignature comes first because an annotation of ModelConfig names it. The bases BaseModel
// and RevisionableSchema, the enumeration SchemaRevision and the other classes named in the
// annotations must already be bound in the module.
void define_signature(py::module_& m) {
    hv::Globals ns_m = globals(m);

    hv::Body sig_body("ModelSignature");
    define_class(m, "ModelSignature", py::make_tuple(hv::getattr(m, "BaseModel")), kModelSignatureDoc, [&](py::object& ns) {
        hv::put(ns, "__annotations__",
                hv::annotations({{"inputs", kSchemaList},
                                 // None when the method has no output samples.
                                 {"outputs", "Optional[Union[List[ColumnDataSchema], List[TensorDataSchema]]]"}}));
        // Required in both majors, None admitted (pydantic 1 would otherwise
        // default an Optional field to None).
        hv::put(ns, "outputs", hv::getattr(m, "Field")(py::ellipsis()));
        // Runs once per field, so names must be unique within the inputs and within the outputs,
        // but an input and an output may share a name.
        hv::put(ns, "validate_unique_name",
                field_validator(m, sig_body, "validate_unique_name", {"inputs", "outputs"}, [](hv::Args a) -> py::object {
                    py::handle v = a[1];
                    if (v.is_none()) return py::none();
                    py::list names;
                    for (py::handle element : v) {
                        names.append(hv::getattr(element, k_name));
                    }
                    // Equal names collapse in the set, so a smaller set means a duplicate: "a",
                    // "a", "b" gives 2 against 3 and raises. An empty list gives 0 against 0 and
                    // passes.
                    py::object distinct = hv::steal(PySet_New(names.ptr()));
                    if (PySet_GET_SIZE(distinct.ptr()) < static_cast<Py_ssize_t>(names.size()))
                        hv::raise_text(PyExc_ValueError, hv::concat({py::str("Duplicated names in the schema list: "), hv::text_of(v)}));
                    // pydantic stores what the validator returns, so the value has to be handed
                    // back even though it is unchanged.
                    return py::reinterpret_borrow<py::object>(v);
                }));
        // Returns a dict from method name to ModelSignature, not a single signature. The class
        // passed in supplies generate_io_field, so a subclass can override how a field is made,
        // while the records themselves are built from the module's ModelSignature.
        hv::put(
            ns, "build",
            hv::classmethod(sig_body.method(hv::function_spec("build", {"cls", "context"}), hv::holding(ns_m, [](hv::Args a, const hv::Globals& module_ns) -> py::object {
                    return sig::build_methods(
                        module_ns, a[0], a[1], sig::NameOrder::name_first, [&](py::list& inputs, py::object& outputs) {
                            // Validation runs here for each method, so duplicate names in one
                            // method stop the whole build.
                            return hv::call(module_ns[k_ModelSignature], {}, {{"inputs", inputs}, {"outputs", outputs}});
                        });
                }))));
        // The parameter order (name, sample) must agree with the name_first passed in build;
        // make_fields hands the two over by position, so changing one without the other would swap
        // them.
        hv::put(
            ns, "generate_io_field",
            hv::staticmethod(sig_body.method(hv::function_spec("generate_io_field", {"name", "sample"}),
                                             hv::holding(ns_m, [](hv::Args a, const hv::Globals& module_ns) -> py::object {
                                                 return generate_schema(module_ns, a[0], a[1]);
                                             }))));
    });

    hv::Body config_body("ModelConfig");
    define_class(m, "ModelConfig", py::make_tuple(hv::getattr(m, "RevisionableSchema")), nullptr, [&](py::object& ns) {
        hv::put(ns, "__annotations__", hv::annotations({{"schema_name", "ClassVar[str]"},
                                                        {"revision", "ClassVar[SchemaRevision]"},
                                                        {"flavors", "ModelFlavors"},
                                                        {"signatures", "Mapping[str, ModelSignature]"},
                                                        {"extensions", "Optional[ModelExtensions]"}}));
        // Through get_filename this makes the stored file "halvin_model_config.json".
        hv::put(ns, "schema_name", py::str("halvin_model_config"));
        // A class variable and not a field, so to_dict leaves it out of the stored configuration.
        // The Revision record is the one that stores a revision.
        hv::put(ns, "revision", hv::getattr(hv::getattr(m, "SchemaRevision"), "rev2"));
        // Lets a stored record without an "extensions" key load, with None in its place.
        hv::put(ns, "extensions", py::none());
        // Checks the keys alone; the signatures under them are validated by their own class.
        // "predict_proba" passes, while "predict-proba", "2nd" and an empty key raise. A mapping
        // without keys passes.
        hv::put(ns, "validate_method_name",
                field_validator(m, config_body, "validate_method_name", {"signatures"}, [](hv::Args a) -> py::object {
                    py::handle v = a[1];
                    for (py::handle key : hv::call_method(v, "keys")) {
                        // Each key becomes a method of the served model.
                        if (!hv::truth(hv::call_method(key, "isidentifier")))
                            hv::raise_text(PyExc_ValueError,
                                           "Key names in signatures should take a form of python method name");
                    }
                    return py::reinterpret_borrow<py::object>(v);
                }));
        // Gathers the three parts from one context, each by the build of its own class looked up
        // in the module at call time. The class passed in is not used, so a call on a subclass
        // still returns a ModelConfig.
        hv::put(
            ns, "build",
            hv::classmethod(config_body.method(hv::function_spec("build", {"cls", "context"}), hv::holding(ns_m, [](hv::Args a, const hv::Globals& module_ns) -> py::object {
                    py::handle context = a[1];
                    // In this order, so the first missing attribute reported follows it.
                    py::object flavors = hv::call(hv::getattr(module_ns[k_ModelFlavors], k_build), {context});
                    // This is the dict that ModelSignature.build returns, keyed by method name, as
                    // the signatures field expects.
                    py::object signatures =
                        hv::call(hv::getattr(module_ns[k_ModelSignature], k_build), {context});
                    py::object extensions =
                        hv::call(hv::getattr(module_ns[k_ModelExtensions], k_build), {context});
                    // The method names are checked here, after all three parts are built, since
                    // validate_method_name runs when the record is constructed.
                    return hv::call(module_ns[k_ModelConfig], {}, {{"flavors", flavors}, {"signatures", signatures}, {"extensions", extensions}});
                }))));
    });
}

}  // namespace schemas
