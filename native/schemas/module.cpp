#include "schemas.hpp"
#include "hv/module.hpp"

namespace {

namespace py = schemas::py;

void bind_from(py::module_& m, const char* module, std::initializer_list<const char*> names) {
    for (const char* name : names) m.attr(name) = hv::import_from(module, name);
}

}  // namespace

HV_MODULE(schemas) {
    // Field types are text resolved by pydantic in this namespace, so every name
    // a field type uses must be bound before the first class is made.
    m.attr("abc") = hv::import_module("abc");
    m.attr("io") = hv::import_module("io");
    m.attr("json") = hv::import_module("json");
    bind_from(m, "datetime", {"datetime"});
    bind_from(m, "pathlib", {"Path"});
    bind_from(m, "types", {"SimpleNamespace"});
    bind_from(m, "typing",
              {"Any", "ClassVar", "Dict", "List", "Literal", "Mapping", "Optional", "Sequence", "Union"});

    m.attr("np") = hv::import_module("numpy");
    m.attr("pd") = hv::import_module("pandas");
    bind_from(m, "mlflow.types.schema", {"DataType"});
    bind_from(m, "mlflow.types.utils", {"_get_tensor_shape", "_infer_pandas_column", "clean_tensor_type"});

    bind_from(m, "halvin.modelbridge", {"COMPILED_FUNCTION_TYPES", "PYDANTIC_V2", "model_dump", "model_validate"});

    bind_from(m, "halvin.common.schemas", {"BaseInfo"});
    bind_from(m, "halvin.common.values", {"WorkloadType"});
    bind_from(m, "halvin.model_registry.methods.artifacts.common",
              {"CustomEncoder", "extract_model_path_from_mlflow", "stringify_io_name_by_module"});
    bind_from(m, "halvin.model_registry.values", {"DataSchemaType", "ModelFramework", "SchemaRevision"});

    // Only the names of the installed major are bound.
    if (schemas::v2(m)) {
        bind_from(m, "pydantic", {"BaseModel", "ConfigDict", "Field", "field_validator"});
    } else {
        bind_from(m, "pydantic", {"BaseModel", "Field", "validator"});
    }

    // typing gained Unpack in 3.11; older interpreters take it from typing_extensions.
    try {
        bind_from(m, "typing", {"Unpack"});
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        bind_from(m, "typing_extensions", {"Unpack"});
    }

    schemas::define_second_family(m);
    schemas::define_revisionable(m);
    schemas::define_extensions(m);
    schemas::define_data_schemas(m);
    schemas::define_signature(m);
    schemas::define_io_samples(m);
    schemas::define_registry_info(m);
}
