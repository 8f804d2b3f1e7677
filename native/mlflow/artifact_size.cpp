// Measuring how many bytes a logged model's artifacts occupy, in S3-compatible
// storage or on the local file system.
#include "mlflow.hpp"

namespace hvmlflow {

namespace {

// `a + b`.
py::object add(py::handle a, py::handle b) { return hv::steal(PyNumber_Add(a.ptr(), b.ptr())); }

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
    py::object endpoint_url = hv::getattr(data, "storage_url");
    py::object access_key_id = hv::getattr(data, "access_key_id");
    py::object secret_access_key = hv::getattr(data, "secret_access_key");
    py::object client = hv::call(hv::getattr(g["boto3"], "client"), {py::str("s3")},
                                 {{"endpoint_url", endpoint_url},
                                  {"aws_access_key_id", access_key_id},
                                  {"aws_secret_access_key", secret_access_key}});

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
        if (length > 0 && PyUnicode_ReadChar(prefix.ptr(), length - 1) != '/') prefix = add(prefix, py::str("/"));
    }

    py::object list_objects = hv::getattr(client, "list_objects_v2");
    py::str truncated_key("IsTruncated");
    py::str next_key("NextContinuationToken");
    py::object total = py::int_(0);
    py::object continuation = py::none();
    while (true) {
        py::dict listing;
        listing["Bucket"] = bucket;
        listing["Prefix"] = prefix;
        if (!continuation.is_none()) listing["ContinuationToken"] = continuation;
        py::object response = hv::call(list_objects, {}, listing);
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
    py::object root = hv::call(g["Path"], {folder});
    // A folder that is not there holds no files, yet measuring it as 0 bytes
    // would report a wrong location as an empty model: stat names it in the
    // FileNotFoundError.
    hv::call_method(root, "stat");
    py::object total = py::int_(0);
    py::str size_name("st_size");
    for (py::handle path : hv::call_method(root, "glob", {py::str("**/*")})) {
        if (!truth(hv::call_method(path, "is_file"))) continue;
        py::object size = hv::getattr(hv::call_method(path, "stat"), size_name);
        total = hv::steal(PyNumber_InPlaceAdd(total.ptr(), size.ptr()));
    }
    return total;
}

}  // namespace

void define_artifact_size(py::module_& m) {
    m.attr("get_artifact_size_bytes") = hv::make_function(
        hv::function_spec("get_artifact_size_bytes", {"run", "model_info"}, {}, "calculate artifact byte size."),
        hv::holding(module_globals(m), [](hv::Args a, const Globals& globals) -> py::object {
            py::handle run = a[0];
            py::handle model_info = a[1];
            if (run.is_none()) raise_text(PyExc_ValueError, py::str("not found active run"));

            if (hv::getattr(globals["settings"], "model_registry").is_none() ||
                hv::getattr(hv::getattr(globals["settings"], "model_registry"), "data").is_none()) {
                raise_text(PyExc_ValueError, py::str("There are no model registry"));
            }
            py::object data = hv::getattr(hv::getattr(globals["settings"], "model_registry"), "data");

            // Only the location is a URL. The artifact path is a folder name
            // below it, added after parsing: parsed along, a "#" or "?" in it
            // would start a fragment or query and cut the folder to a sibling's
            // name ("model#2" to "model"). Joined as given: a trailing slash of
            // the location or a leading one of the path doubles the separator.
            py::object location = hv::getattr(hv::getattr(run, "info"), "artifact_uri");
            py::object url = hv::call(globals["urlparse"], {add(location, py::str("/"))});
            py::object artifact_path = hv::getattr(model_info, "artifact_path");
            py::object location_path = hv::getattr(url, "path");
            py::object folder = add(location_path, artifact_path);

            py::object total;
            if (equals(hv::getattr(url, "scheme"), py::str("s3")) &&
                is_instance(data, globals["MLFlowModelRegistryData"])) {
                total = s3_total(globals, data, hv::getattr(url, "netloc"), folder);
            } else if (equals(hv::getattr(url, "scheme"), py::str("file"))) {
                // The path of a file URL is percent-encoded ("my%20runs"); MLflow
                // decodes it to reach its own files, and so does this. Object
                // keys are taken as written, as MLflow takes them.
                py::object unquote = hv::import_from(globals.ns(), "urllib.parse", "unquote");
                py::object decoded = hv::call(unquote, {location_path});
                total = local_total(globals, add(decoded, artifact_path));
            } else {
                py::object shown =
                    hv::steal(PyObject_Repr(hv::getattr(hv::getattr(run, "info"), "artifact_uri").ptr()));
                raise_text(PyExc_ValueError, concat({py::str("unsupported url schema: run.info.artifact_uri="), shown}));
            }
            return hv::result_int(total);
        }));
}

}  // namespace hvmlflow
