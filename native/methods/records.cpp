// The operations that only exchange records with the server: each asks for
// the workload type, calls the sdk_ or internal_ endpoint function that fits
// it and turns the server's JSON object into a dataset record.
#include "methods.hpp"

#include <utility>
#include <vector>

namespace py = hv::py;

namespace methods {

namespace {

const char* const kCreateDatasetDoc =
    "create dataset directory to the Halvin system\n"
    "\n"
    "    Parameters\n"
    "    ----------\n"
    "    name : str\n"
    "        name of the dataset\n"
    "    description : Optional[str], optional\n"
    "        details of the dataset, by default None\n"
    "    exist_ok : bool, optional\n"
    "        if True, do not raise Error if dataset already exist\n"
    "\n"
    "    Returns\n"
    "    -------\n"
    "    DatasetInfo\n"
    "        created dataset information\n"
    "    ";

// The text does not mention the length limit: check_description refuses a description of 100
// characters or more.
const char* const kCreateVersionDoc =
    "create dataset version to the Halvin system\n"
    "\n"
    "    Parameters\n"
    "    ----------\n"
    "    dataset_name : str\n"
    "        name of the dataset, matched exactly\n"
    "    description : Optional[str], optional\n"
    "        details of the dataset version, by default None\n"
    "\n"
    "    Returns\n"
    "    -------\n"
    "    DatasetVersionInfo\n"
    "        created dataset version information\n"
    "    ";

// The defaults named here, 1 and 1000, repeat those given to function_spec in define_records;
// change both together.
const char* const kListDoc =
    "Get list of datasets.\n"
    "\n"
    "    Parameters\n"
    "    ----------\n"
    "    page : int, optional\n"
    "        page number to retrieve, by default 1\n"
    "    page_size : int, optional\n"
    "        number of items per page, by default 1000\n"
    "\n"
    "    Returns\n"
    "    -------\n"
    "    List[DatasetInfo]\n"
    "        the datasets of the page\n"
    "    ";

// The None described here stands for an answer whose data_snapshot is null or absent. An answer
// that is itself None raises instead.
const char* const kGetDoc =
    "Get dataset data by id\n"
    "\n"
    "    Parameters\n"
    "    ----------\n"
    "    dataset_id : int\n"
    "        id of the dataset\n"
    "\n"
    "    Returns\n"
    "    -------\n"
    "    Optional[DatasetInfo]\n"
    "        the dataset, or None when the server holds none under this id\n"
    "    ";

const char* const kUploadSnippetDoc =
    "Get code snippet to upload tabular data snapshot\n"
    "\n"
    "    Parameters\n"
    "    ----------\n"
    "    name : str\n"
    "        name of the dataset\n"
    "    data : str\n"
    "        name of the data object in the user's code\n"
    "    file_type : str\n"
    "        file extension string\n"
    "\n"
    "    Returns\n"
    "    -------\n"
    "    dict\n"
    "        the code snippet as the server sent it\n"
    "    ";

const char* const kImportSnippetDoc =
    "Get code snippet to import data snapshot\n"
    "\n"
    "    Parameters\n"
    "    ----------\n"
    "    dataset_id : int\n"
    "        id of the dataset\n"
    "    dataset_version_id : int\n"
    "        id of the dataset version\n"
    "\n"
    "    Returns\n"
    "    -------\n"
    "    dict\n"
    "        the code snippet as the server sent it\n"
    "    ";

// Gives each dictionary check the same label, "response". Callers that need an answer still test
// the result for None themselves.
py::object response_of(py::object response) { return hv::value_dict(std::move(response), "response"); }

// A record is built from the whole answer; an empty answer holds none.
py::object record(const Globals& g, const char* cls, const py::object& response) {
    // Only None counts as empty here; a dictionary without entries would still go on to the record
    // class.
    if (response.is_none()) empty_response();
    return hv::call_expand(g[cls], response);
}

// Only the development instance has an sdk_ endpoint for these operations.
py::object sdk_only(const Globals& g, const char* endpoint, std::initializer_list<py::handle> args,
                    std::initializer_list<std::pair<const char*, py::handle>> kwargs = {}) {
    // The workload is inspected before the endpoint is looked up, so outside a development
    // instance no endpoint function is called.
    py::object workload = workload_type(g);
    switch (classify(g, workload)) {
        case Workload::dev_instance:
            return hv::call(g[endpoint], args, kwargs);
        case Workload::pipeline:
            // This raises, which is why no break follows; if it returned, control would run on
            // into the next case.
            not_implemented();
        case Workload::unsupported:
            break;
    }
    // Raises as well, so the function needs no return value on this path.
    unsupported_workload();
}

// The endpoint function of the workload the code runs in: the SDK one in a
// development instance, the internal one in a pipeline.
const char* by_workload(const Globals& g, py::handle workload, const char* sdk, const char* internal) {
    // Returns one of the two names passed in, not the function itself; the caller looks it up in
    // Globals. In a pipeline, create_dataset gets "internal_create_data_snapshot" back.
    switch (classify(g, workload)) {
        case Workload::dev_instance: return sdk;
        case Workload::pipeline: return internal;
        case Workload::unsupported: break;
    }
    unsupported_workload();
}

// The argument checks run before the workload is inspected, and the description's length is
// checked after it, so a call with several mistakes reports the first in that order. The endpoint
// takes its arguments by position: name, description, exist_ok.
py::object create_dataset(const Globals& g, hv::Args a) {
    py::str name = hv::arg_str(a[0], "name");
    py::object description = hv::arg_opt_str(a[1], "description");
    py::bool_ exist_ok(hv::arg_bool(a[2]));
    py::object workload = workload_type(g);
    check_description(description);
    const char* endpoint = by_workload(g, workload, "sdk_create_data_snapshot", "internal_create_data_snapshot");
    py::object response = response_of(hv::call(g[endpoint], {name, description, exist_ok}));
    return record(g, "DatasetInfo", response);
}

// Works in two calls: the first finds the dataset by name and yields its id, the second creates
// the version under that id. The workload is inspected once and serves both choices, so the lookup
// and the creation use the same family of endpoints.
py::object create_dataset_version(const Globals& g, hv::Args a) {
    py::str dataset_name = hv::arg_str(a[0], "dataset_name");
    py::object description = hv::arg_opt_str(a[1], "description");
    py::object workload = workload_type(g);
    // Comes before the lookup, so a description that is too long is refused before either endpoint
    // is called.
    check_description(description);

    const char* lookup =
        by_workload(g, workload, "sdk_get_data_snapshot_by_name", "internal_get_data_snapshot_by_name");
    py::object found = response_of(hv::call(g[lookup], {dataset_name}));
    // No answer at all and an answer without a dataset are different errors: the first is reported
    // as an empty response, the second below as a dataset that does not exist.
    if (found.is_none()) empty_response();
    py::object snapshot = hv::value_dict(member(found, "data_snapshot"), "data_snapshot");
    if (snapshot.is_none()) {
        hv::raise_text(PyExc_ValueError, hv::concat({py::str("Dataset '"), dataset_name, py::str("' does not exist.")}));
    }
    py::object id = member(snapshot, "id");
    // Tested before the conversion so that a missing id gets its own message. An id of 0 is not
    // None and passes this test.
    if (id.is_none()) hv::raise_text(PyExc_ValueError, "Data snapshot id does not exist.");
    py::object dataset_id = hv::value_opt_id(id, "dataset_id");

    const char* create =
        by_workload(g, workload, "sdk_create_data_snapshot_version", "internal_create_data_snapshot_version");
    py::object response = response_of(hv::call(g[create], {dataset_id, description}));
    return record(g, "DatasetVersionInfo", response);
}

// Needs no lookup because the caller supplies the id, so an unknown id is left for the endpoint to
// answer. It has no internal counterpart: a pipeline gets NotImplementedError.
py::object create_dataset_version_by_id(const Globals& g, hv::Args a) {
    py::int_ dataset_id = hv::arg_int(a[0], "dataset_id");
    py::object description = hv::arg_opt_str(a[1], "description");
    py::object workload = workload_type(g);
    check_description(description);
    // Only dev_instance leaves the switch; the other two cases end in functions that raise.
    switch (classify(g, workload)) {
        case Workload::dev_instance: break;
        case Workload::pipeline: not_implemented();
        case Workload::unsupported: unsupported_workload();
    }
    py::object response = hv::call(g["sdk_create_data_snapshot_version"], {dataset_id, description});
    return record(g, "DatasetVersionInfo", response);
}

py::object get_dataset_list(const Globals& g, hv::Args a) {
    py::int_ page = hv::arg_int(a[0], "page");
    py::int_ page_size = hv::arg_int(a[1], "page_size");
    py::object response =
        response_of(sdk_only(g, "sdk_get_data_snapshot_list", {}, {{"page", page}, {"page_size", page_size}}));
    if (response.is_none()) empty_response();
    py::list records;
    // No member means no datasets; anything else must be a sequence of dataset objects.
    py::object snapshots = hv::item_or_missing(response, py::str("data_snapshots"));
    // Tests for a null object, which means the key is absent, and returns the empty list. A key
    // that holds None gives a non-null object and fails in the loop, since None cannot be
    // iterated.
    if (!snapshots) return records;
    py::object cls = g["DatasetInfo"];
    for (py::handle item : snapshots) {
        // Records keep the server's order. If one item cannot be turned into a DatasetInfo, the
        // error ends the whole call and no partial list is returned.
        records.append(hv::call_expand(cls, item));
    }
    return records;
}

py::object get_dataset(const Globals& g, hv::Args a) {
    py::int_ dataset_id = hv::arg_int(a[0], "dataset_id");
    py::object response = response_of(sdk_only(g, "sdk_get_data_snapshot_detail", {dataset_id}));
    if (response.is_none()) empty_response();
    py::object snapshot = hv::value_dict(member(response, "data_snapshot"), "data_snapshot");
    // Unlike create_dataset_version, which raises when the dataset is missing, this hands None to
    // the caller as a normal result.
    if (snapshot.is_none()) return py::none();
    return hv::call_expand(g["DatasetInfo"], snapshot);
}

}  // namespace

// The order of names in each function_spec is the order in which the operation reads a[0], a[1]
// and so on, so the two must change together. Defaults belong to the last names: create_dataset
// has three names and two defaults, which leaves name required.
void define_records(py::module_& m, const Globals& g) {
    py::object none = py::none();
    m.attr("create_dataset") = hv::make_function(
        hv::function_spec("create_dataset", {"name", "description", "exist_ok"}, {none, py::bool_(false)},
                          kCreateDatasetDoc),
        hv::holding(g, [](hv::Args a, const Globals& globals) -> py::object { return create_dataset(globals, a); }));
    m.attr("create_dataset_version") = hv::make_function(
        hv::function_spec("create_dataset_version", {"dataset_name", "description"}, {none}, kCreateVersionDoc),
        hv::holding(
            g, [](hv::Args a, const Globals& globals) -> py::object { return create_dataset_version(globals, a); }));
    // The nullptr stands where the other operations pass their documentation text.
    m.attr("create_dataset_version_by_id") = hv::make_function(
        hv::function_spec("create_dataset_version_by_id", {"dataset_id", "description"}, {none}, nullptr),
        hv::holding(g, [](hv::Args a, const Globals& globals) -> py::object {
            return create_dataset_version_by_id(globals, a);
        }));
    m.attr("get_dataset_list") = hv::make_function(
        hv::function_spec("get_dataset_list", {"page", "page_size"}, {py::int_(1), py::int_(1000)}, kListDoc),
        hv::holding(g, [](hv::Args a, const Globals& globals) -> py::object { return get_dataset_list(globals, a); }));
    m.attr("get_dataset") = hv::make_function(
        hv::function_spec("get_dataset", {"dataset_id"}, {}, kGetDoc),
        hv::holding(g, [](hv::Args a, const Globals& globals) -> py::object { return get_dataset(globals, a); }));
}

// These two operations build no record, so they have no separate function: the lambda converts the
// arguments and returns the server's dictionary. They do not call empty_response either, so None
// is not reported as an error here.
void define_snippets(py::module_& m, const Globals& g) {
    m.attr("get_code_snippet_to_upload_dataset") = hv::make_function(
        hv::function_spec("get_code_snippet_to_upload_dataset", {"name", "data", "file_type"}, {}, kUploadSnippetDoc),
        hv::holding(g, [](hv::Args a, const Globals& globals) -> py::object {
            py::str name = hv::arg_str(a[0], "name");
            py::str data = hv::arg_str(a[1], "data");
            py::str file_type = hv::arg_str(a[2], "file_type");
            // sdk_only inspects the workload, so the three text arguments are checked before that
            // happens.
            return response_of(
                sdk_only(globals, "sdk_get_code_snippet_to_upload_tabular_data_snapshot", {name, data, file_type}));
        }));
    m.attr("get_code_snippet_to_import_dataset") = hv::make_function(
        hv::function_spec("get_code_snippet_to_import_dataset", {"dataset_id", "dataset_version_id"}, {}, kImportSnippetDoc),
        hv::holding(g, [](hv::Args a, const Globals& globals) -> py::object {
            // Both ids go to the endpoint by position, dataset first and version second; swapped,
            // they would still be valid integers and raise no type error.
            py::int_ dataset_id = hv::arg_int(a[0], "dataset_id");
            py::int_ version_id = hv::arg_int(a[1], "dataset_version_id");
            return response_of(
                sdk_only(globals, "sdk_get_code_snippet_to_import_data_snapshot", {dataset_id, version_id}));
        }));
}

}  // namespace methods
