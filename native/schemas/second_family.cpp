// Configuration records declared for outside callers: no validators, no
// configuration of their own, no operations.
#include "schemas.hpp"

namespace schemas {

// Field types are given as text and resolved by name, so a class must be bound before one that
// mentions it: the two spec models, then HalvinParamModel, HalvinSignatureModel, HalvinSignatures
// and finally HalvinConfigModel.
void define_second_family(py::module_& m) {
    py::tuple model_base = py::make_tuple(hv::getattr(m, "BaseModel"));

    define_class(m, "MLFlowEssentialData", model_base, nullptr, [&](py::object& ns) {
        hv::put(ns, "__annotations__",
                hv::annotations({{"type", "Literal['mlflow']"}, {"artifact_path", "str"}, {"run_id", "str"}}));
    });

    define_class(m, "WandbEssentialData", model_base, nullptr, [&](py::object& ns) {
        hv::put(ns, "__annotations__", hv::annotations({{"type", "Literal['wandb']"}}));
    });

    define_class(m, "ColumnSpecModel", model_base, "Column spec model.", [&](py::object& ns) {
        hv::put(ns, "__annotations__",
                hv::annotations({{"name", "Optional[str]"}, {"dtype", "str"}, {"shape", "Optional[List[int]]"}}));
        hv::put(ns, "name", py::none());
        // A column without a shape gets [1], while an explicit None stays None. pydantic copies a
        // mutable default for each instance, so records do not share this list.
        py::list one;
        one.append(py::int_(1));
        hv::put(ns, "shape", one);
    });

    // shape has no default here, so it is required, unlike in ColumnSpecModel.
    define_class(m, "TensorSpecModel", model_base, "Tensor spec model.", [&](py::object& ns) {
        hv::put(ns, "__annotations__",
                hv::annotations({{"name", "Optional[str]"}, {"dtype", "str"}, {"shape", "List[int]"}}));
        hv::put(ns, "name", py::none());
    });

    // The order of the union matters: an item with a dtype and shape [2, 3] fits both models, and
    // pydantic 1 takes the first, ColumnSpecModel.
    define_class(m, "HalvinParamModel", model_base, "Halvin input model.", [&](py::object& ns) {
        hv::put(ns, "__annotations__",
                hv::annotations({{"type", "str"}, {"schema_", "List[Union[ColumnSpecModel, TensorSpecModel]]"}}));
        hv::put(ns, "schema_", schema_field(m));
    });

    py::object signature_model = define_class(m, "HalvinSignatureModel", model_base, "Halvin signature model.", [&](py::object& ns) {
        hv::put(ns, "__annotations__",
                hv::annotations({{"inputs", "List[HalvinParamModel]"}, {"outputs", "List[HalvinParamModel]"}}));
    });

    // A typing object, not text: callers use it as a type.
    py::object str_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    // Subscripting with two parameters passes them as one tuple, as Dict[str,
    // HalvinSignatureModel] does.
    py::object key = py::make_tuple(str_type, signature_model);
    m.attr("HalvinSignatures") = hv::steal(PyObject_GetItem(hv::getattr(m, "Dict").ptr(), key.ptr()));

    define_class(m, "ModelFlavorsModel", model_base, nullptr, [&](py::object& ns) {
        hv::put(ns, "__annotations__",
                hv::annotations({{"model_path", "str"}, {"framework", "Union[str, ModelFramework]"}}));
    });

    define_class(m, "HalvinConfigModel", model_base, nullptr, [&](py::object& ns) {
        hv::put(ns, "__annotations__",
                hv::annotations({{"flavors", "ModelFlavorsModel"}, {"signatures", "HalvinSignatures"}}));
    });
}

}  // namespace schemas
