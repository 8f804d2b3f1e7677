// The two uploads: the SDK variant makes sure the data snapshot exists, posts
// the upload metadata and then streams the bytes with the Base64 file name in
// a header; the internal variant sends everything in one multipart form.
#include "restcall.hpp"

namespace py = hv::py;

namespace restcall {

namespace {

const char* const kSdkUploadDoc = "\n    Using SDK token, upload a new data snapshot in the current project\n    ";
const char* const kInternalUploadDoc =
    "\n    Without any token, upload the new data snapshot in the current project.\n"
    "    Intended to be used in the internal environment(pipeline).\n    ";

const char* const kSdkSnapshot = "/v1/sdk/workspaces/{workspace_id}/projects/{project_id}/data-snapshots/{data_snapshot_id}";

// The id of the data snapshot that the create request answered with. An
// answer without one leaves nothing to upload to: stop before the metadata
// request instead of addressing a data snapshot "None".
py::object created_id(const py::object& created) {
    if (created.is_none())
        hv::raise_text(PyExc_ValueError, "Data snapshot was not created: the server returned no answer");
    py::object value = hv::item_or_missing(created, py::str("id"));
    if (!value || value.is_none()) hv::raise_text(PyExc_ValueError, "Data snapshot id does not exist.");
    return hv::value_opt_id(value, "data_snapshot_id");
}

py::str snapshot_path(const Globals& g, const py::object& id, const char* rest) {
    py::dict values;
    values["workspace_id"] = g.path_setting("HALVIN_WORKSPACE_ID");
    values["project_id"] = g.path_setting("HALVIN_PROJECT_ID");
    values["data_snapshot_id"] = segment(id, "data_snapshot_id");
    return format_path((std::string(kSdkSnapshot) + rest).c_str(), values);
}

// base64.b64encode(filename.encode("utf-8")).decode(): the header carries any
// file name as plain ASCII.
py::object encoded_filename(const Globals& g, const py::str& filename) {
    py::object raw = hv::steal(PyUnicode_AsEncodedString(filename.ptr(), "utf-8", "strict"));
    return hv::call_method(hv::call_method(g["base64"], "b64encode", {raw}), "decode");
}

}  // namespace

void define_uploads(py::module_& m, const Globals& g) {
    m.attr("sdk_upload_data_snapshot") = hv::make_function(
        hv::function_spec("sdk_upload_data_snapshot", {"name", "filename", "binary", "description"}, {py::none()}, kSdkUploadDoc),
        hv::holding(g, [](hv::Args a, const Globals& globals) -> py::object {
            py::str name = hv::arg_str(a[0], "name");
            py::str filename = hv::arg_str(a[1], "filename");
            py::object binary = py::reinterpret_borrow<py::object>(a[2]);
            py::object description = hv::arg_opt_str(a[3], "description");

            // exist_ok: a second upload under the same name reaches the same data snapshot.
            py::object created = hv::call(globals["sdk_create_data_snapshot"], {},
                                          {{"name", name}, {"description", description}, {"exist_ok", py::bool_(true)}});
            py::object id = created_id(created);

            py::str metadata_path = snapshot_path(globals, id, "/upload-metadata");
            py::dict metadata;
            metadata["description"] = description;
            metadata["file_count"] = py::int_(1);
            py::object body = hv::value_dict(exclude_none(globals, metadata), "metadata");
            hv::value_dict(client_call(globals, "post", {}, {{"endpoint", metadata_path}, {"json_data", body}}),
                           "response");

            py::str upload_path = snapshot_path(globals, id, "/upload");
            py::dict headers;
            headers["Filename"] = encoded_filename(globals, filename);
            return hv::value_dict(
                client_call(globals, "post", {}, {{"endpoint", upload_path}, {"data", binary}, {"headers", headers}}),
                "response");
        }));

    m.attr("internal_upload_data_snapshot") = hv::make_function(
        hv::function_spec("internal_upload_data_snapshot", {"name", "binary", "description"}, {py::none()}, kInternalUploadDoc),
        hv::holding(g, [](hv::Args a, const Globals& globals) -> py::object {
            py::str name = hv::arg_str(a[0], "name");
            py::object binary = py::reinterpret_borrow<py::object>(a[1]);
            py::object description = hv::arg_opt_str(a[2], "description");

            py::dict values;
            values["pid"] = globals.path_setting("HALVIN_PROJECT_ID");
            py::str p = format_path("/v1/internal/workspaces/projects/{pid}/data-snapshots/sdk", values);
            py::dict form;
            form["user_id"] = globals.setting("HALVIN_USER_ID");
            form["name"] = name;
            form["description"] = description;
            form["argo_workflow_run_id"] = globals.setting("ARGO_WORKFLOW_RUN_ID");
            py::object fields = hv::value_dict(exclude_none(globals, form), "form");
            py::dict files;
            files["file"] = binary;
            return hv::value_dict(client_call(globals, "post", {}, {{"endpoint", p}, {"data", fields}, {"files", files}}),
                                  "response");
        }));
}

}  // namespace restcall
