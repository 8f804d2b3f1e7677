/*
 * Fills the Python module in two stages: first it binds the names that the operations use, then it
 * builds the operations and sets them as module attributes. Globals wraps the module's own
 * dictionary, and each operation carries it along to fetch its helpers by name while it runs. A
 * string such as "sdk_upload_data_snapshot" in an operation must therefore match a name bound
 * here.
 */
#include "methods.hpp"
#include "hv/module.hpp"

namespace py = hv::py;

HV_MODULE(methods) {
    for (const char* name : {"contextlib", "logging", "os", "pickle", "tempfile"}) hv::bind_module(m, name);
    hv::bind_from(m, "pathlib", {"Path"});
    hv::bind_from(m, "subprocess", {"PIPE", "Popen"});
    hv::bind_from(m, "typing", {"List", "Optional", "Union"});
    hv::bind_from(m, "uuid", {"uuid4"});
    hv::bind_module(m, "numpy", "np");
    hv::bind_module(m, "pandas", "pd");
    hv::bind_from(m, "halvin.common.utils", {"inspect_workload_type"});
    hv::bind_from(m, "halvin.common.values", {"WorkloadType"});
    hv::bind_from(m, "halvin.dataset.restcall",
                  {"internal_create_data_snapshot", "internal_create_data_snapshot_version",
                   "internal_get_data_snapshot_by_name", "internal_upload_data_snapshot", "sdk_create_data_snapshot",
                   "sdk_create_data_snapshot_version", "sdk_get_code_snippet_to_import_data_snapshot",
                   "sdk_get_code_snippet_to_upload_tabular_data_snapshot", "sdk_get_data_snapshot_by_name",
                   "sdk_get_data_snapshot_detail", "sdk_get_data_snapshot_list", "sdk_upload_data_snapshot"});
    hv::bind_from(m, "halvin.dataset.schemas", {"DatasetInfo", "DatasetVersionInfo"});
    hv::bind_from(m, "halvin.dataset.values", {"DatasetFileType"});
    hv::bind_from(m, "halvin.settings", {"settings"});
    // Reads logging back from the module, so it has to come after the loop that binds it.
    m.attr("logger") = hv::call_method(hv::getattr(m, "logging"), "getLogger", {hv::getattr(m, "__name__")});

    // PyModule_GetDict returns a borrowed reference, hence reinterpret_borrow, which takes a
    // reference of its own.
    methods::Globals g(py::reinterpret_borrow<py::dict>(PyModule_GetDict(m.ptr())));
    m.attr("save_dataset") = methods::make_save_dataset(g);
    methods::define_records(m, g);
    m.attr("mount_dataset") = methods::make_mount_dataset(g);
    methods::define_snippets(m, g);
}
