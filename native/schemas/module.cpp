#include "schemas.hpp"
#include "hv/module.hpp"

namespace py = schemas::py;

HV_MODULE(schemas) {
    // Field types are text resolved by pydantic in this namespace, so every name
    // a field type uses must be bound before the first class is made.
    hv::bind_module(m, "abc");
    hv::bind_module(m, "io");
    hv::bind_module(m, "json");
    hv::bind_from(m, "datetime", {"datetime"});
    hv::bind_from(m, "pathlib", {"Path"});
    hv::bind_from(m, "types", {"SimpleNamespace"});
    hv::bind_from(m, "typing",
                  {"Any", "ClassVar", "Dict", "List", "Literal", "Mapping", "Optional", "Sequence", "Union"});

    hv::bind_module(m, "numpy", "np");
    hv::bind_module(m, "pandas", "pd");
    hv::bind_from(m, "mlflow.types.schema", {"DataType"});
    hv::bind_from(m, "mlflow.types.utils", {"_get_tensor_shape", "_infer_pandas_column", "clean_tensor_type"});

    hv::bind_from(m, "halvin.modelbridge", {"COMPILED_FUNCTION_TYPES", "PYDANTIC_V2", "model_dump", "model_validate"});

    hv::bind_from(m, "halvin.common.schemas", {"BaseInfo"});
    hv::bind_from(m, "halvin.common.values", {"WorkloadType"});
    hv::bind_from(m, "halvin.model_registry.methods.artifacts.common",
                  {"CustomEncoder", "extract_model_path_from_mlflow", "stringify_io_name_by_module"});
    hv::bind_from(m, "halvin.model_registry.values", {"DataSchemaType", "ModelFramework", "SchemaRevision"});

    // Only the names of the installed major are bound.
    if (schemas::v2(m)) {
        hv::bind_from(m, "pydantic", {"BaseModel", "ConfigDict", "Field", "field_validator"});
    } else {
        hv::bind_from(m, "pydantic", {"BaseModel", "Field", "validator"});
    }

    // typing gained Unpack in 3.11; older interpreters take it from typing_extensions.
    try {
        hv::bind_from(m, "typing", {"Unpack"});
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        hv::bind_from(m, "typing_extensions", {"Unpack"});
    }

    schemas::define_second_family(m);
    schemas::define_revisionable(m);
    schemas::define_extensions(m);
    schemas::define_data_schemas(m);
    schemas::define_signature(m);
    schemas::define_io_samples(m);
    schemas::define_registry_info(m);
}
