// The ten single-request endpoint functions: each checks its arguments, builds
// the path (and the body or query) from the settings read at this call, makes
// one call on the REST client and hands back its answer.
#include "restcall.hpp"

#include <vector>

namespace py = hv::py;

namespace restcall {

namespace {

// Registers Python functions in two families that differ in how the caller is identified. The sdk
// functions put workspace and project in the path, while the internal ones put only the project
// there and send the user id in the body or query. In each function the arguments are checked
// first, then a path template is filled, then the request goes through one of four small senders
// that all end in `answer`. Because of that order, a bad argument raises before a setting is read
// or a request is made.
const char* const kSdkBase = "/v1/sdk/workspaces/{wid}/projects/{pid}/data-snapshots";
// Has no workspace placeholder, which is why internal_values supplies only `pid`.
const char* const kInternalBase = "/v1/internal/workspaces/projects/{pid}/data-snapshots";

// Placeholder values of an sdk path: the workspace first, then the project.
py::dict sdk_values(const Globals& g) {
    // The keys must equal the placeholder names in kSdkBase. A new dictionary is made on each
    // call, so endpoints can add their own keys, such as `did`, without affecting one another.
    py::dict values;
    values["wid"] = g.path_setting("HALVIN_WORKSPACE_ID");
    values["pid"] = g.path_setting("HALVIN_PROJECT_ID");
    return values;
}

// The user id is left out on purpose: it is no part of the path, and each internal endpoint adds
// it to its body or query.
py::dict internal_values(const Globals& g) {
    py::dict values;
    values["pid"] = g.path_setting("HALVIN_PROJECT_ID");
    return values;
}

// Joins the two templates before filling them, so placeholders in `rest` are filled from the same
// dictionary as those in `base`. With wid "w1", pid "7" and did "3", kSdkBase and "/{did}" give
// /v1/sdk/workspaces/w1/projects/7/data-snapshots/3.
py::str path(const char* base, const char* rest, const py::dict& values) {
    return format_path((std::string(base) + rest).c_str(), values);
}

// The senders all pass their response through here, so the requirement that it be a dictionary is
// kept in one place.
py::object answer(py::object response) { return hv::value_dict(std::move(response), "response"); }

// Used by the sdk endpoints that create something. The keyword selects how the client encodes the
// body, so this is not interchangeable with post_form.
py::object post_json(const Globals& g, const py::str& p, const py::object& body) {
    return answer(client_call(g, "post", {p}, {{"json_data", body}}));
}

// The internal counterpart of post_json: the same call, but with the body under `data`.
py::object post_form(const Globals& g, const py::str& p, const py::object& body) {
    return answer(client_call(g, "post", {p}, {{"data", body}}));
}

// The values travel as a dictionary beside the path, so free text such as a name does not have to
// go through `segment` first.
py::object get_query(const Globals& g, const py::str& p, const py::dict& query) {
    return answer(client_call(g, "get", {p}, {{"params", query}}));
}

// For requests whose path already carries everything, including ids and paging.
py::object get_alone(const Globals& g, const py::str& p) { return answer(client_call(g, "get", {p})); }

const char* const kSdkCreateDoc = "\n    Using SDK token, create a new data snapshot in the current project\n    ";
const char* const kInternalCreateDoc =
    "\n    Without any token, create the new data snapshot in the current project.\n"
    "    Intended to be used in the internal environment(pipeline).\n    ";
const char* const kSdkByNameDoc = "\n    Using SDK token, get a data snapshot by name.\n    Name should be matched exactly\n    ";
const char* const kInternalByNameDoc =
    "\n    Without any token, get the data snapshot in the current project.\n"
    "    Intended to be used in the internal environment(pipeline).\n"
    "\n"
    "    Name should be matched exactly\n    ";
const char* const kSdkVersionDoc = "\n    Using SDK token, create a new data snapshot version.\n    ";
const char* const kInternalVersionDoc =
    "\n    Without any token, create a new data snapshot version.\n"
    "    Intended to be used in the internal environment(pipeline).\n    ";
const char* const kUploadSnippetDoc = "\n    Get code snippet to upload tabular data snapshot.\n    ";
const char* const kImportSnippetDoc = "\n    Get code snippet to import data snapshot.\n    ";

}  // namespace

// Every function keeps `g`, so settings are looked up when it is called and not at registration.
// The lambdas read their arguments by position, so the order of names in function_spec and the
// indexes into `a` must change together.
void define_endpoints(py::module_& m, const Globals& g) {
    py::object none = py::none();

    // Defaults belong to the last parameters: None goes to `description` and False to `exist_ok`,
    // which leaves `name` required.
    m.attr("sdk_create_data_snapshot") = hv::make_function(
        hv::function_spec("sdk_create_data_snapshot", {"name", "description", "exist_ok"}, {none, py::bool_(false)}, kSdkCreateDoc),
        hv::holding(g, [](hv::Args a, const Globals& globals) -> py::object {
            py::str name = hv::arg_str(a[0], "name");
            py::object description = hv::arg_opt_str(a[1], "description");
            bool exist_ok = hv::arg_bool(a[2]);
            py::str p = format_path(kSdkBase, sdk_values(globals));
            py::dict body;
            body["name"] = name;
            body["description"] = description;
            body["exist_ok"] = py::bool_(exist_ok);
            // exclude_none removes entries that are None, not those that are false. A call with
            // only the name "a" therefore sends {"name": "a", "exist_ok": false}.
            return post_json(globals, p, exclude_none(globals, body));
        }));

    // Takes the same arguments as the sdk function, but adds the user id to the body and posts it
    // as a form.
    m.attr("internal_create_data_snapshot") = hv::make_function(
        hv::function_spec("internal_create_data_snapshot", {"name", "description", "exist_ok"}, {none, py::bool_(false)},
             kInternalCreateDoc),
        hv::holding(g, [](hv::Args a, const Globals& globals) -> py::object {
            py::str name = hv::arg_str(a[0], "name");
            py::object description = hv::arg_opt_str(a[1], "description");
            bool exist_ok = hv::arg_bool(a[2]);
            py::str p = format_path(kInternalBase, internal_values(globals));
            py::dict body;
            // Read with `setting` and not `path_setting`, because the value goes into the body. If
            // it is None, exclude_none drops the entry.
            body["user_id"] = globals.setting("HALVIN_USER_ID");
            body["name"] = name;
            body["description"] = description;
            body["exist_ok"] = py::bool_(exist_ok);
            return post_form(globals, p, exclude_none(globals, body));
        }));

    m.attr("sdk_get_data_snapshot_by_name") =
        hv::make_function(hv::function_spec("sdk_get_data_snapshot_by_name", {"name"}, {}, kSdkByNameDoc),
                          hv::holding(g, [](hv::Args a, const Globals& globals) -> py::object {
                              py::str name = hv::arg_str(a[0], "name");
                              // "/name" is a literal part of the path. The name being looked up
                              // goes into the query.
                              py::str p = path(kSdkBase, "/name", sdk_values(globals));
                              py::dict query;
                              query["name"] = name;
                              return get_query(globals, p, query);
                          }));

    m.attr("internal_get_data_snapshot_by_name") =
        hv::make_function(hv::function_spec("internal_get_data_snapshot_by_name", {"name"}, {}, kInternalByNameDoc),
                          hv::holding(g, [](hv::Args a, const Globals& globals) -> py::object {
                              py::str name = hv::arg_str(a[0], "name");
                              py::str p = path(kInternalBase, "/name", internal_values(globals));
                              // Queries are sent as built: the user goes out even when unset.
                              py::dict query;
                              query["name"] = name;
                              query["user_id"] = globals.setting("HALVIN_USER_ID");
                              return get_query(globals, p, query);
                          }));

    // The snapshot must be named by its integer id; only the description may be omitted.
    m.attr("sdk_create_data_snapshot_version") = hv::make_function(
        hv::function_spec("sdk_create_data_snapshot_version", {"data_snapshot_id", "description"}, {none}, kSdkVersionDoc),
        hv::holding(g, [](hv::Args a, const Globals& globals) -> py::object {
            py::int_ id = hv::arg_int(a[0], "data_snapshot_id");
            py::object description = hv::arg_opt_str(a[1], "description");
            py::dict values = sdk_values(globals);
            // Has to be added before the path is built, since the template refers to {did}. An id
            // of 12 gives a path ending in /data-snapshots/12/versions.
            values["did"] = segment(id, "data_snapshot_id");
            py::str p = path(kSdkBase, "/{did}/versions", values);
            py::dict body;
            body["description"] = description;
            // Without a description the body becomes an empty dictionary, and the request is still
            // posted.
            return post_json(globals, p, exclude_none(globals, body));
        }));

    // Called without arguments, this requests a path ending in ?page=1&page_size=1000.
    m.attr("sdk_get_data_snapshot_list") = hv::make_function(
        hv::function_spec("sdk_get_data_snapshot_list", {"page", "page_size"}, {py::int_(1), py::int_(1000)}, nullptr),
        hv::holding(g, [](hv::Args a, const Globals& globals) -> py::object {
            py::int_ page = hv::arg_int(a[0], "page");
            py::int_ page_size = hv::arg_int(a[1], "page_size");
            py::dict values = sdk_values(globals);
            // Page numbers go through `segment` just as ids do, because they are written into the
            // path text.
            values["page"] = segment(page, "page");
            values["page_size"] = segment(page_size, "page_size");
            // Paging travels in the path itself, not as a query dictionary.
            return get_alone(globals, path(kSdkBase, "?page={page}&page_size={page_size}", values));
        }));

    m.attr("sdk_get_data_snapshot_detail") =
        hv::make_function(hv::function_spec("sdk_get_data_snapshot_detail", {"data_snapshot_id"}, {}, nullptr),
                          hv::holding(g, [](hv::Args a, const Globals& globals) -> py::object {
                              py::int_ id = hv::arg_int(a[0], "data_snapshot_id");
                              py::dict values = sdk_values(globals);
                              values["did"] = segment(id, "data_snapshot_id");
                              // Shares its prefix with the lookup by name: an id of 12 ends the
                              // path in /12, where the other function ends it in the word "name".
                              return get_alone(globals, path(kSdkBase, "/{did}", values));
                          }));

    m.attr("internal_create_data_snapshot_version") = hv::make_function(
        hv::function_spec("internal_create_data_snapshot_version", {"data_snapshot_id", "description"}, {none}, kInternalVersionDoc),
        hv::holding(g, [](hv::Args a, const Globals& globals) -> py::object {
            py::int_ id = hv::arg_int(a[0], "data_snapshot_id");
            py::object description = hv::arg_opt_str(a[1], "description");
            py::dict values = internal_values(globals);
            values["did"] = segment(id, "data_snapshot_id");
            py::str p = path(kInternalBase, "/{did}/versions", values);
            py::dict body;
            body["user_id"] = globals.setting("HALVIN_USER_ID");
            body["description"] = description;
            // Like the user id, the run id comes from the settings and is no argument of the
            // function. Either one is left out of the form when it is None, and so is an omitted
            // description.
            body["argo_workflow_run_id"] = globals.setting("ARGO_WORKFLOW_RUN_ID");
            return post_form(globals, p, exclude_none(globals, body));
        }));

    // All three arguments are required strings, and `data` is sent in the query like the other
    // two, not as a request body.
    m.attr("sdk_get_code_snippet_to_upload_tabular_data_snapshot") = hv::make_function(
        hv::function_spec("sdk_get_code_snippet_to_upload_tabular_data_snapshot", {"name", "data", "file_type"}, {}, kUploadSnippetDoc),
        hv::holding(g, [](hv::Args a, const Globals& globals) -> py::object {
            py::str name = hv::arg_str(a[0], "name");
            py::str data = hv::arg_str(a[1], "data");
            py::str file_type = hv::arg_str(a[2], "file_type");
            py::str p = path(kSdkBase, "/tabular/code-snippet", sdk_values(globals));
            py::dict query;
            query["name"] = name;
            query["data"] = data;
            query["file_type"] = file_type;
            return get_query(globals, p, query);
        }));

    m.attr("sdk_get_code_snippet_to_import_data_snapshot") = hv::make_function(
        hv::function_spec("sdk_get_code_snippet_to_import_data_snapshot", {"data_snapshot_id", "data_snapshot_version_id"}, {},
             kImportSnippetDoc),
        hv::holding(g, [](hv::Args a, const Globals& globals) -> py::object {
            // Both ids are integers, so the type checks cannot notice swapped arguments; the
            // snapshot comes first and its version second.
            py::int_ id = hv::arg_int(a[0], "data_snapshot_id");
            py::int_ version_id = hv::arg_int(a[1], "data_snapshot_version_id");
            py::dict values = sdk_values(globals);
            values["did"] = segment(id, "data_snapshot_id");
            // Both placeholders must be filled before the path is built. Snapshot 12 with version
            // 3 gives a path ending in /12/versions/3/code-snippet.
            values["vid"] = segment(version_id, "data_snapshot_version_id");
            return get_alone(globals, path(kSdkBase, "/{did}/versions/{vid}/code-snippet", values));
        }));
}

}  // namespace restcall
