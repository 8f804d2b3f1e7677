// halvin.model_registry.schemas: the model-registry data model. The module is
// split by concern; module.cpp binds the imports and then calls the define_*
// functions in the order the classes must appear in the module.
#pragma once

#include "hv/classes.hpp"
#include "hv/pyops.hpp"
#include "hv/with_block.hpp"

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>

namespace schemas {

namespace py = hv::py;

// MLFlowEssentialData, WandbEssentialData, ColumnSpecModel, TensorSpecModel,
// HalvinParamModel, HalvinSignatureModel, HalvinSignatures, ModelFlavorsModel,
// HalvinConfigModel.
void define_second_family(py::module_& m);
// Revisionable (with BuilderContext), RevisionableSchema, Revision.
void define_revisionable(py::module_& m);
// ModelInfo, HalvinImageSnapshotService, RuntimeContainer, SourceWorkload,
// TavelWorkload, TrainingRunWorkload, ModelExtensions, ModelFlavors.
void define_extensions(py::module_& m);
// SchemaSpec, ColumnSpec, TensorSpec, DataSchema, ColumnDataSchema,
// TensorDataSchema.
void define_data_schemas(py::module_& m);
// ModelSignature, ModelConfig.
void define_signature(py::module_& m);
// IOField, IOSignature, IOSample.
void define_io_samples(py::module_& m);
// ModelRegistryInfo.
void define_registry_info(py::module_& m);

// ---- helpers shared by the class definitions ---------------------------------

// The module's own PYDANTIC_V2 binding. Class bodies read it once, while the
// module loads; later rebinding changes none of the classes.
inline bool v2(py::module_& m) { return hv::truth(hv::getattr(m, "PYDANTIC_V2")); }

// The module's namespace, for bodies that read module-level names at call
// time (hold it with hv::holding): the module namespace, then the builtins,
// as the interpreter resolves a global name. Rebinding a module attribute
// therefore takes effect on the next call.
inline hv::Globals globals(py::module_& m) {
    return hv::Globals(py::reinterpret_borrow<py::dict>(PyModule_GetDict(m.ptr())));
}

// The presence test of a builder-context attribute, with hasattr's rules: only
// an AttributeError means "missing"; any other error raised by the lookup
// propagates. Returns the value read by the test; a build that must read the
// attribute again later (the builds read afresh) simply reads it again.
inline py::object require(py::handle context, const char* attr) {
    py::object value = hv::getattr_or(context, attr, py::handle());
    if (value) return value;
    // Joined as text objects: a repr need not be encodable as UTF-8 (lone surrogates).
    py::object shown = hv::steal(PyObject_Repr(context.ptr()));
    hv::raise_text(PyExc_ValueError,
                   hv::concat({py::str(std::string("not found ") + attr + " in builder context: context="), shown}));
}

// Makes a class like a `class` statement in the module body and binds it in the
// module under its name (before the next class is made, so later field types
// that name it resolve).
inline py::object define_class(py::module_& m, const char* name, py::tuple bases, const char* doc,
                               const std::function<void(py::object& ns)>& body) {
    py::object cls = hv::make_class(name, std::move(bases), doc, body);
    m.attr(name) = cls;
    return cls;
}

// `Field(..., alias="schema")`: the schema list of a record, given as "schema"
// or as "schema_" (a field may not be named "schema" in a pydantic model).
inline py::object schema_field(py::module_& m) {
    return hv::call(hv::getattr(m, "Field"), {py::ellipsis()}, {{"alias", py::str("schema")}});
}

// Puts the model configuration into a class namespace in the form of the
// installed major: `model_config = ConfigDict(**v2_options)` under pydantic 2,
// a nested `class Config` with `v1_options` as its attributes under pydantic 1
// (the option names differ between the majors, hence two lists).
using Options = std::initializer_list<std::pair<const char*, py::object>>;
inline void put_config(py::module_& m, py::object& ns, const std::string& owner_qualname, Options v2_options,
                       Options v1_options) {
    if (v2(m)) {
        py::dict kw;
        for (const auto& item : v2_options) kw[py::str(item.first)] = item.second;
        hv::put(ns, "model_config", hv::call(hv::getattr(m, "ConfigDict"), {}, kw));
    } else {
        hv::put(ns, "Config", hv::nested_class(owner_qualname, "Config", v1_options));
    }
}

// A field validator in the form of the installed major, for a class body:
// pydantic 2 gets `field_validator(*fields)(classmethod(fn))`, pydantic 1
// `validator(*fields)(fn)`. `f(hv::Args)` receives (cls, v). The function's
// qualified name is "<Class>.<name>", which pydantic 1 needs to tell apart
// validators of the same name in different classes.
template <class F>
py::object field_validator(py::module_& m, const hv::Body& body, const char* name, std::initializer_list<const char*> fields,
                           F&& f) {
    py::object fn = body.method(hv::function_spec(name, {"cls", "v"}), std::forward<F>(f));
    py::tuple names(fields.size());
    std::size_t i = 0;
    for (const char* field : fields) names[i++] = py::str(field);
    if (v2(m)) return hv::decorate(hv::getattr(m, "field_validator"), names, hv::classmethod(fn));
    return hv::decorate(hv::getattr(m, "validator"), names, fn);
}

}  // namespace schemas
