// Where a registered model's files lie and which framework it uses, when it
// was registered, which container serves it and which workload trained it.
#include "schemas.hpp"

namespace schemas {

namespace {

// The launch parameters' source record read afresh, as every step of the
// build reads it.
py::object launch_source(py::handle context) { return context.attr("launch_params").attr("source"); }

// `context.launch_params.source.entityname == WorkloadType.<member>`
bool is_tag(const py::dict& g, py::handle context, const char* member) {
    py::object tag = launch_source(context).attr("entityname");
    py::object expected = global(g, "WorkloadType").attr(member);
    return hv::equals(tag, expected);
}

// `workload(**model_dump(source))`: the source's fields become the workload's.
py::object workload_from_source(const py::dict& g, const char* workload, py::handle context) {
    py::object cls = global(g, workload);
    return hv::call_expand(cls, hv::call(global(g, "model_dump"), {launch_source(context)}));
}

py::object build_extensions(const py::dict& g, py::handle context) {
    require(context, "mlflow_model_info");
    require(context, "image_snapshot_info");
    require(context, "artifact_size_bytes");
    require(context, "launch_params");

    py::object source = py::none();
    if (!launch_source(context).is_none()) {
        if (is_tag(g, context, "dev_instance")) {
            source = workload_from_source(g, "TavelWorkload", context);
        } else if (is_tag(g, context, "pipeline")) {
            source = workload_from_source(g, "TrainingRunWorkload", context);
        } else {
            hv::raise_text(PyExc_ValueError, "entity name of launch parameters should be in [dev_instance, pipeline]");
        }
    }

    // Local wall-clock time read as local time: whole seconds since the epoch.
    py::object now = global(g, "datetime").attr("now")().attr("timestamp")();
    py::object created_at = hv::steal(PyNumber_Long(now.ptr()));

    py::object model_info = global(g, "ModelInfo")(py::arg("created_at") = created_at,
                                                   py::arg("artifact_size") = context.attr("artifact_size_bytes"));
    py::object runtime = global(g, "RuntimeContainer");
    py::object image_url = context.attr("image_snapshot_info").attr("image_url");
    py::object service = global(g, "HalvinImageSnapshotService")(
        py::arg("name") = "image_snapshots", py::arg("resource_uuid") = context.attr("image_snapshot_info").attr("run_uuid"));
    py::object container = runtime(py::arg("image_url") = image_url, py::arg("service") = service);
    return global(g, "ModelExtensions")(py::arg("model_info") = model_info, py::arg("container") = container,
                                        py::arg("source") = source);
}

py::object build_flavors(const py::dict& g, py::handle context) {
    require(context, "mlflow_model_info");
    require(context, "framework");
    py::object path =
        global(g, "extract_model_path_from_mlflow")(context.attr("mlflow_model_info"), context.attr("framework"));
    return global(g, "ModelFlavors")(py::arg("model_path") = path, py::arg("framework") = context.attr("framework"));
}

}  // namespace

void define_extensions(py::module_& m) {
    py::dict g = globals(m);
    py::tuple model_base = py::make_tuple(m.attr("BaseModel"));

    define_class(m, "ModelInfo", model_base, nullptr, [&](py::object& ns) {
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

    define_class(m, "SourceWorkload", model_base,
                 "Workload on which the model was trained, kept for traceability.\n\n"
                 "Subclasses should contain enough information to reproduce the training environment as far as "
                 "possible.",
                 [](py::object&) {});

    py::tuple workload_base = py::make_tuple(m.attr("SourceWorkload"));
    define_class(m, "TavelWorkload", workload_base, nullptr, [&](py::object& ns) {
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
        hv::put(ns, "source", m.attr("Field")(py::ellipsis(), py::arg("discriminator") = "entityname"));
        hv::put(ns, "halvin_sdk_version", py::none());
        hv::put(
            ns, "build",
            hv::classmethod(extensions.method("build", {"cls", "context"},
                                              hv::holding(g, [](hv::Args a, const py::dict& module_ns) -> py::object {
                                                  return build_extensions(module_ns, a[1]);
                                              }))));
    });

    hv::Body flavors("ModelFlavors");
    define_class(m, "ModelFlavors", model_base, nullptr, [&](py::object& ns) {
        hv::put(ns, "__annotations__",
                hv::annotations({{"model_path", "str"}, {"framework", "Union[str, ModelFramework]"}}));
        hv::put(ns, "build",
                hv::classmethod(flavors.method("build", {"cls", "context"},
                                               hv::holding(g, [](hv::Args a, const py::dict& module_ns) -> py::object {
                                                   return build_flavors(module_ns, a[1]);
                                               }))));
    });
}

}  // namespace schemas
