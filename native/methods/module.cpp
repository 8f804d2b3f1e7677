#include "methods.hpp"
#include "hv/module.hpp"

namespace py = hv::py;

HV_MODULE(methods) {
    for (const char* name : {"contextlib", "logging", "os", "pickle", "tempfile"})
        m.attr(name) = hv::import_module(name);
    m.attr("Path") = hv::import_from("pathlib", "Path");
    for (const char* name : {"PIPE", "Popen"}) m.attr(name) = hv::import_from("subprocess", name);
    for (const char* name : {"List", "Optional", "Union"}) m.attr(name) = hv::import_from("typing", name);
    m.attr("uuid4") = hv::import_from("uuid", "uuid4");
    m.attr("np") = hv::import_module("numpy");
    m.attr("pd") = hv::import_module("pandas");
    m.attr("inspect_workload_type") = hv::import_from("halvin.common.utils", "inspect_workload_type");
    m.attr("WorkloadType") = hv::import_from("halvin.common.values", "WorkloadType");
    for (const char* name :
         {"internal_create_data_snapshot", "internal_create_data_snapshot_version", "internal_get_data_snapshot_by_name",
          "internal_upload_data_snapshot", "sdk_create_data_snapshot", "sdk_create_data_snapshot_version",
          "sdk_get_code_snippet_to_import_data_snapshot", "sdk_get_code_snippet_to_upload_tabular_data_snapshot",
          "sdk_get_data_snapshot_by_name", "sdk_get_data_snapshot_detail", "sdk_get_data_snapshot_list",
          "sdk_upload_data_snapshot"}) {
        m.attr(name) = hv::import_from("halvin.dataset.restcall", name);
    }
    for (const char* name : {"DatasetInfo", "DatasetVersionInfo"}) m.attr(name) = hv::import_from("halvin.dataset.schemas", name);
    m.attr("DatasetFileType") = hv::import_from("halvin.dataset.values", "DatasetFileType");
    m.attr("settings") = hv::import_from("halvin.settings", "settings");
    m.attr("logger") = hv::getattr(m.attr("logging"), "getLogger")(m.attr("__name__"));

    methods::Globals g(py::reinterpret_borrow<py::dict>(m.attr("__dict__")));
    m.attr("save_dataset") = methods::make_save_dataset(g);
    methods::define_records(m, g);
    m.attr("mount_dataset") = methods::make_mount_dataset(g);
    methods::define_snippets(m, g);
}
