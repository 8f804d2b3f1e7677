// Where a registered model's files lie and which framework it uses, when it
// was registered, which container serves it and which workload trained it.
#include "schemas.hpp"

namespace schemas {

namespace {

// The launch parameters' source record read afresh, as every step of the
// build reads it.
py::object launch_source(py::handle context) { return hv::getattr(hv::getattr(context, "launch_params"), "source"); }

// `context.launch_params.source.entityname == WorkloadType.<member>`
bool is_tag(const hv::Globals& g, py::handle context, const char* member) {
    // Both sides are fetched at each call, the expected member from the module namespace, so the
    // test follows whatever `WorkloadType` is bound to at that time.
    py::object tag = hv::getattr(launch_source(context), "entityname");
    py::object expected = hv::getattr(g["WorkloadType"], member);
    return hv::equals(tag, expected);
}

// `workload(**model_dump(source))`: the source's fields become the workload's.
py::object workload_from_source(const hv::Globals& g, const char* workload, py::handle context) {
    py::object cls = g[workload];
    // The dumped fields become keyword arguments, so pydantic validates them against the chosen
    // class. `entityname` travels with them and has to match that class's Literal, and
    // `resource_id` has to be among them because it has no default.
    return hv::call_expand(cls, hv::call(g["model_dump"], {launch_source(context)}));
}

// Turns a build context into a ModelExtensions: first the training workload, then the registration
// time, then the container with its service, built from the inside out because each object is an
// argument of the next.
py::object build_extensions(const hv::Globals& g, py::handle context) {
    // The parts of the context are demanded up front, before any of them is read or any object is
    // built.
    require(context, "mlflow_model_info");
    require(context, "image_snapshot_info");
    require(context, "artifact_size_bytes");
    require(context, "launch_params");

    py::object source = py::none();
    // A model without a source record is valid: `source` stays None and is passed on as such, and
    // no workload class is involved.
    if (!launch_source(context).is_none()) {
        // The tag chooses the class: `dev_instance` gives a TavelWorkload and `pipeline` a
        // TrainingRunWorkload. Each branch must name the class whose `entityname` Literal holds
        // the same member, or validation fails.
        if (is_tag(g, context, "dev_instance")) {
            source = workload_from_source(g, "TavelWorkload", context);
        } else if (is_tag(g, context, "pipeline")) {
            source = workload_from_source(g, "TrainingRunWorkload", context);
        } else {
            // Any other kind stops the build, so that it can't be mistaken for a model that has no
            // source at all.
            hv::raise_text(PyExc_ValueError, "entity name of launch parameters should be in [dev_instance, pipeline]");
        }
    }

    // Local wall-clock time read as local time: whole seconds since the epoch.
    py::object now = hv::call_method(hv::call_method(g["datetime"], "now"), "timestamp");
    // Drops the fraction, so 1700000000.9 becomes 1700000000. `created_at` is declared as int, and
    // pydantic 2 refuses a float with a fractional part for such a field.
    py::object created_at = hv::steal(PyNumber_Long(now.ptr()));

    py::object info_cls = g["ModelInfo"];
    py::object artifact_size = hv::getattr(context, "artifact_size_bytes");
    py::object model_info = hv::call(info_cls, {}, {{"created_at", created_at}, {"artifact_size", artifact_size}});
    py::object runtime = g["RuntimeContainer"];
    py::object image_url = hv::getattr(hv::getattr(context, "image_snapshot_info"), "image_url");
    py::object service_cls = g["HalvinImageSnapshotService"];
    // This is the `run_uuid` of the image snapshot, not the field of the same name on
    // TrainingRunWorkload. It is stored as `resource_uuid` and identifies the record behind the
    // image.
    py::object run_uuid = hv::getattr(hv::getattr(context, "image_snapshot_info"), "run_uuid");
    // The name has to be exactly this text, as the Literal type of the field admits no other.
    py::object service = hv::call(service_cls, {}, {{"name", py::str("image_snapshots")}, {"resource_uuid", run_uuid}});
    py::object container = hv::call(runtime, {}, {{"image_url", image_url}, {"service", service}});
    // `source` is named even when it is None, because the field is declared as required and
    // leaving it out would be a validation error.
    return hv::call(g["ModelExtensions"], {}, {{"model_info", model_info}, {"container", container}, {"source", source}});
}

// Finds the model's path inside the MLflow model and stores it with the framework. The framework
// is used twice, once to extract the path and once as a field, and both uses read it from the same
// context.
py::object build_flavors(const hv::Globals& g, py::handle context) {
    require(context, "mlflow_model_info");
    require(context, "framework");
    py::object extract = g["extract_model_path_from_mlflow"];
    py::object path =
        hv::call(extract, {hv::getattr(context, "mlflow_model_info"), hv::getattr(context, "framework")});
    py::object flavors = g["ModelFlavors"];
    return hv::call(flavors, {}, {{"model_path", path}, {"framework", hv::getattr(context, "framework")}});
}

}  // namespace

// Creates the classes in dependency order. SourceWorkload must be in the module before its
// subclasses fetch it as their base, and the parts come before ModelExtensions, whose field types
// name them as text.
void define_extensions(py::module_& m) {
    hv::Globals g = globals(m);
    py::tuple model_base = py::make_tuple(hv::getattr(m, "BaseModel"));

    define_class(m, "ModelInfo", model_base, nullptr, [&](py::object& ns) {
        // `created_at` has no default and must be given, while the size may be left out and is
        // then None.
        hv::put(ns, "__annotations__", hv::annotations({{"created_at", "int"}, {"artifact_size", "Optional[int]"}}));
        hv::put(ns, "artifact_size", py::none());
    });

    define_class(m, "HalvinImageSnapshotService", model_base,
                 "Platform entity that manages a container image.\n\n"
                 "'image_snapshots' is the table name of the image-snapshot records in the platform's server "
                 "application.",
                 [&](py::object& ns) {
                     hv::put(ns, "__annotations__",
                             hv::annotations({{"name", "Literal['image_snapshots']"}, {"resource_uuid", "str"}}));
                 });

    define_class(m, "RuntimeContainer", model_base,
                 "Runtime container with which the serving environment is built.\n\n"
                 "`image_url` is the container image. `service` indicates the platform entity that manages the "
                 "image, through which facts about the image, such as its build status, can be traced.",
                 [&](py::object& ns) {
                     hv::put(ns, "__annotations__",
                             hv::annotations({{"image_url", "str"}, {"service", "HalvinImageSnapshotService"}}));
                 });

    // Adds no fields of its own and serves as the common base of the workloads. A new kind of
    // workload needs more than a subclass: it also has to join the Union in ModelExtensions and
    // get a branch in `build_extensions`.
    define_class(m, "SourceWorkload", model_base,
                 "Workload on which the model was trained, kept for traceability.\n\n"
                 "Subclasses should contain enough information to reproduce the training environment as far as "
                 "possible.",
                 [](py::object&) {});

    py::tuple workload_base = py::make_tuple(hv::getattr(m, "SourceWorkload"));
    define_class(m, "TavelWorkload", workload_base, nullptr, [&](py::object& ns) {
        // A Literal with a single member is what pydantic needs to use `entityname` as the
        // discriminator of a union, so the workload classes must not share a member.
        hv::put(ns, "__annotations__", hv::annotations({{"entityname", "Literal[WorkloadType.dev_instance]"},
                                                        {"resource_id", "int"},
                                                        {"dev_instance_type", "Optional[str]"}}));
        hv::put(ns, "dev_instance_type", py::none());
    });

    define_class(m, "TrainingRunWorkload", workload_base, nullptr, [&](py::object& ns) {
        hv::put(ns, "__annotations__", hv::annotations({{"entityname", "Literal[WorkloadType.pipeline]"},
                                                        {"resource_id", "int"},
                                                        {"run_uuid", "Optional[str]"},
                                                        {"pipeline_id", "Optional[int]"},
                                                        {"pipeline_version_id", "Optional[int]"}}));
        // These three may be missing from the source record; `entityname` and `resource_id` may
        // not.
        hv::put(ns, "run_uuid", py::none());
        hv::put(ns, "pipeline_id", py::none());
        hv::put(ns, "pipeline_version_id", py::none());
    });

    hv::Body extensions("ModelExtensions");
    define_class(m, "ModelExtensions", model_base, nullptr, [&](py::object& ns) {
        hv::put(ns, "__annotations__",
                hv::annotations({{"model_info", "ModelInfo"},
                                 {"container", "RuntimeContainer"},
                                 {"source", "Optional[Union[TavelWorkload, TrainingRunWorkload]]"},
                                 {"halvin_sdk_version", "Optional[str]"}}));
        // The ellipsis makes the field required although its type is Optional: None is accepted,
        // but it has to be stated. The discriminator makes pydantic pick the class by
        // `entityname`, so a pipeline record is checked against TrainingRunWorkload alone instead
        // of being tried against both.
        hv::put(ns, "source",
                hv::call(hv::getattr(m, "Field"), {py::ellipsis()}, {{"discriminator", py::str("entityname")}}));
        hv::put(ns, "halvin_sdk_version", py::none());
        hv::put(
            ns, "build",
            hv::classmethod(extensions.method(hv::function_spec("build", {"cls", "context"}),
                                              hv::holding(g, [](hv::Args a, const hv::Globals& module_ns) -> py::object {
                                                  // Only the context is passed on. The class in a[0]
                                                  // is not used: the result is made by the
                                                  // ModelExtensions found in the namespace.
                                                  return build_extensions(module_ns, a[1]);
                                              }))));
    });

    hv::Body flavors("ModelFlavors");
    define_class(m, "ModelFlavors", model_base, nullptr, [&](py::object& ns) {
        hv::put(ns, "__annotations__",
                hv::annotations({{"model_path", "str"}, {"framework", "Union[str, ModelFramework]"}}));
        hv::put(ns, "build",
                hv::classmethod(flavors.method(hv::function_spec("build", {"cls", "context"}),
                                               hv::holding(g, [](hv::Args a, const hv::Globals& module_ns) -> py::object {
                                                   // As with ModelExtensions, the class that makes the
                                                   // result comes from the namespace and not from a[0].
                                                   return build_flavors(module_ns, a[1]);
                                               }))));
    });
}

}  // namespace schemas
