// Measuring how many bytes a logged model's artifacts occupy, in S3-compatible
// storage or on the local file system.
#include "mlflow.hpp"

namespace hvmlflow {

namespace {

// Adds the "Size" of every object description of one listing response.
void add_listed_sizes(py::object& total, py::handle response) {
    // The service leaves "Contents" out when nothing lies under the prefix:
    // an empty artifact folder, which holds 0 bytes.
    py::object listed = hv::item_or_missing(response, py::str("Contents"));
    if (!listed) return;
    py::str size_key("Size");
    for (py::handle description : listed) {
        py::object size = hv::steal(PyObject_GetItem(description.ptr(), size_key.ptr()));
        total = hv::steal(PyNumber_InPlaceAdd(total.ptr(), size.ptr()));
    }
}

// Every object of the model's folder, over as many listing requests as the
// service needs: one answer holds at most 1,000 objects, and a count that
// stopped there would be a wrong size reported as a right one.
py::object s3_total(const Globals& g, py::handle data, py::handle bucket, py::handle folder) {
    // The key pair goes from the settings straight into the client and is
    // kept nowhere else, so no message or repr of ours can carry it.
    py::object endpoint_url = data.attr("storage_url");
    py::object access_key_id = data.attr("access_key_id");
    py::object secret_access_key = data.attr("secret_access_key");
    py::dict client_options;
    client_options["endpoint_url"] = endpoint_url;
    client_options["aws_access_key_id"] = access_key_id;
    client_options["aws_secret_access_key"] = secret_access_key;
    py::object client = hv::call(g["boto3"].attr("client"), {py::str("s3")}, client_options);

    // Object keys carry no leading slash: MLflow writes "<path>/..." under the
    // bucket, and S3 (MinIO too) lists nothing for a prefix "/<path>". The
    // folder is turned into a key prefix the way MLflow turns it into keys,
    // and it ends with "/" so that it names the model's folder alone, as the
    // local measurement does: "model/" leaves "model_backup/" out.
    py::object prefix = py::reinterpret_borrow<py::object>(folder);
    if (PyUnicode_Check(prefix.ptr())) {
        Py_ssize_t length = PyUnicode_GetLength(prefix.ptr());
        if (length > 0 && PyUnicode_ReadChar(prefix.ptr(), 0) == '/') {
            prefix = hv::steal(PyUnicode_Substring(prefix.ptr(), 1, length));
            --length;
        }
        if (length > 0 && PyUnicode_ReadChar(prefix.ptr(), length - 1) != '/') {
            py::str slash("/");
            prefix = hv::steal(PyUnicode_Concat(prefix.ptr(), slash.ptr()));
        }
    }

    py::object list_objects = client.attr("list_objects_v2");
    py::str truncated_key("IsTruncated");
    py::str next_key("NextContinuationToken");
    py::object total = py::int_(0);
    py::object continuation = py::none();
    while (true) {
        py::dict listing;
        listing["Bucket"] = bucket;
        listing["Prefix"] = prefix;
        if (!continuation.is_none()) listing["ContinuationToken"] = continuation;
        py::object response = hv::call_kw(list_objects, listing);
        add_listed_sizes(total, response);
        py::object truncated = hv::item_or_missing(response, truncated_key);
        if (!truncated || !truth(truncated)) break;
        // A truncated answer without a token to continue from cannot be
        // followed; the KeyError says so rather than a partial size.
        continuation = hv::steal(PyObject_GetItem(response.ptr(), next_key.ptr()));
    }
    return total;
}

// Every file below the directory, at any depth; directories add nothing.
py::object local_total(const Globals& g, py::handle folder) {
    py::object root = g["Path"](folder);
    // A folder that is not there holds no files, yet measuring it as 0 bytes
    // would report a wrong location as an empty model: stat names it in the
    // FileNotFoundError.
    root.attr("stat")();
    py::object total = py::int_(0);
    for (py::handle path : root.attr("glob")("**/*")) {
        if (!truth(path.attr("is_file")())) continue;
        py::object size = path.attr("stat")().attr("st_size");
        total = hv::steal(PyNumber_InPlaceAdd(total.ptr(), size.ptr()));
    }
    return total;
}

}  // namespace

void define_artifact_size(py::module_& m) {
    Globals g(m.attr("__dict__"));
    m.attr("get_artifact_size_bytes") = hv::fn(
        "get_artifact_size_bytes", {"run", "model_info"},
        hv::holding(g, [](hv::Args a, const Globals& globals) -> py::object {
            py::handle run = a[0];
            py::handle model_info = a[1];
            if (run.is_none()) raise_text(PyExc_ValueError, py::str("not found active run"));

            if (globals["settings"].attr("model_registry").is_none() ||
                globals["settings"].attr("model_registry").attr("data").is_none()) {
                raise_text(PyExc_ValueError, py::str("There are no model registry"));
            }
            py::object data = globals["settings"].attr("model_registry").attr("data");

            // Only the location is a URL. The artifact path is a folder name
            // below it, added after parsing: parsed along, a "#" or "?" in it
            // would start a fragment or query and cut the folder to a sibling's
            // name ("model#2" to "model"). Joined as given: a trailing slash of
            // the location or a leading one of the path doubles the separator.
            py::object location = run.attr("info").attr("artifact_uri");
            py::str slash("/");
            py::object url = globals["urlparse"](hv::steal(PyNumber_Add(location.ptr(), slash.ptr())));
            py::object artifact_path = model_info.attr("artifact_path");
            py::object location_path = url.attr("path");
            py::object folder = hv::steal(PyNumber_Add(location_path.ptr(), artifact_path.ptr()));

            py::object total;
            if (equals(url.attr("scheme"), py::str("s3")) && is_instance(data, globals["MLFlowModelRegistryData"])) {
                total = s3_total(globals, data, url.attr("netloc"), folder);
            } else if (equals(url.attr("scheme"), py::str("file"))) {
                // The path of a file URL is percent-encoded ("my%20runs"); MLflow
                // decodes it to reach its own files, and so does this. Object
                // keys are taken as written, as MLflow takes them.
                py::object unquote = hv::import_from("urllib.parse", "unquote");
                py::object decoded = unquote(location_path);
                total = local_total(globals, hv::steal(PyNumber_Add(decoded.ptr(), artifact_path.ptr())));
            } else {
                py::object shown = hv::steal(PyObject_Repr(run.attr("info").attr("artifact_uri").ptr()));
                raise_text(PyExc_ValueError, concat({py::str("unsupported url schema: run.info.artifact_uri="), shown}));
            }
            return hv::result_int(total);
        }),
        "calculate artifact byte size.");
}

}  // namespace hvmlflow
