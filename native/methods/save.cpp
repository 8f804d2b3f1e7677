// save_dataset: writes a data frame or array as one file in a temporary
// directory and uploads it through the upload function that fits the
// workload. The open file is closed and the directory removed on every path.
#include "methods.hpp"

namespace py = hv::py;

namespace methods {

namespace {

const char* const kSaveDoc =
    "upload tabular dataset to the Halvin system\n"
    "\n"
    "    Parameters\n"
    "    ----------\n"
    "    name : str\n"
    "        name string of the tabular dataset\n"
    "    data : Union[pd.DataFrame, np.ndarray]\n"
    "        raw data of the dataset\n"
    "    file_type : DatasetFileType\n"
    "        file extension string\n"
    "    description : Optional[str], optional\n"
    "        details of the dataset, by default None\n"
    "\n"
    "    Returns\n"
    "    -------\n"
    "    DatasetInfo\n"
    "        saved dataset information\n"
    "    ";

enum class Format { csv, parquet, pickle, npy };

struct FileType {
    Format format;
    py::object member;
};

// The member of DatasetFileType that the caller's file type equals, in member order.
FileType match_file_type(const Globals& g, py::handle file_type) {
    py::object types = g["DatasetFileType"];
    const std::pair<const char*, Format> order[] = {
        {"csv", Format::csv}, {"parquet", Format::parquet}, {"pickle", Format::pickle}, {"npy", Format::npy}};
    for (const auto& entry : order) {
        py::object candidate = hv::getattr(types, entry.first);
        if (hv::equals(file_type, candidate)) return {entry.second, candidate};
    }
    hv::raise_text(PyExc_ValueError, "file_type is not supported type");
}

void write_file(const Globals& g, Format format, const py::object& path, const py::object& frame,
                const py::object& data) {
    switch (format) {
        case Format::csv:
            hv::call_method(frame, "to_csv", {path});
            return;
        case Format::parquet:
            hv::call_method(frame, "to_parquet", {path});
            return;
        case Format::pickle: {
            py::object file = hv::call(g["open"], {}, {{"file", path}, {"mode", py::str("wb")}});
            hv::with_block(file, [&](py::handle opened) {
                hv::call(hv::getattr(g["pickle"], "dump"), {}, {{"obj", data}, {"file", opened}});
            });
            return;
        }
        case Format::npy:
            hv::call(hv::getattr(g["np"], "save"), {}, {{"file", path}, {"arr", data}});
            return;
    }
}

// The upload of the open file and the record built from the answer.
py::object upload(const Globals& g, py::handle workload, const py::str& name, const py::object& path,
                  py::handle binary, const py::object& description) {
    switch (classify(g, workload)) {
        case Workload::dev_instance: {
            py::object filename = hv::getattr(path, "name");
            py::object response = hv::call(g["sdk_upload_data_snapshot"], {}, {{"name", name},
                                                                          {"filename", filename},
                                                                          {"binary", binary},
                                                                          {"description", description}});
            if (response.is_none()) empty_response();
            return hv::call_expand(g["DatasetInfo"], response);
        }
        case Workload::pipeline: {
            py::object response = hv::call(g["internal_upload_data_snapshot"], {},
                                           {{"name", name}, {"binary", binary}, {"description", description}});
            if (response.is_none()) empty_response();
            py::object snapshot = member(response, "data_snapshot");
            if (snapshot.is_none()) hv::raise_text(PyExc_ValueError, "Server response holds no data snapshot");
            return hv::call_expand(g["DatasetInfo"], snapshot);
        }
        case Workload::unsupported:
            break;
    }
    hv::raise_text(PyExc_ValueError,
               hv::concat({py::str("entity name of launch param is set to unsupported workload type: "), hv::text_of(workload)}));
}

py::object save_dataset(const Globals& g, hv::Args a) {
    py::str name = hv::arg_str(a[0], "name");
    py::object data = py::reinterpret_borrow<py::object>(a[1]);
    py::object file_type = py::reinterpret_borrow<py::object>(a[2]);
    py::object description = hv::arg_opt_str(a[3], "description");

    py::object workload = workload_type(g);
    py::object pd = g["pd"];
    py::object frame;
    if (hv::is_instance(data, hv::getattr(g["np"], "ndarray"))) {
        frame = hv::call_method(pd, "DataFrame", {data});
    } else if (hv::is_instance(data, hv::getattr(pd, "DataFrame"))) {
        frame = data;
    } else {
        hv::raise_text(PyExc_ValueError, "data is not supported object");
    }
    check_description(description);

    py::object result;
    py::object directory = hv::call_method(g["tempfile"], "TemporaryDirectory", {py::str("w+")});
    hv::with_block(directory, [&](py::handle dir) {
        py::object stem = hv::getattr(hv::call(g["uuid4"], {}), "hex");
        // A file type that is not text fails here, as joining text with it does.
        hv::steal(PyNumber_Add(py::str(".").ptr(), file_type.ptr()));
        FileType type = match_file_type(g, file_type);
        // The suffix comes from the matching member, never from the caller's
        // object, so nothing the caller passes can reach the file's path.
        py::object suffix = hv::steal(PyNumber_Add(py::str(".").ptr(), type.member.ptr()));
        py::object base = hv::call_method(hv::call(g["Path"], {dir}), "joinpath", {stem});
        py::object path = hv::call_method(base, "with_suffix", {suffix});
        write_file(g, type.format, path, frame, data);

        py::object file = hv::call(g["open"], {path}, {{"mode", py::str("rb")}});
        hv::with_block(file, [&](py::handle binary) { result = upload(g, workload, name, path, binary, description); });
    });
    // Only a context manager that swallowed the error leaves no record behind.
    if (!result) return py::none();
    return result;
}

}  // namespace

py::object make_save_dataset(const Globals& g) {
    return hv::make_function(
        hv::function_spec("save_dataset", {"name", "data", "file_type", "description"}, {py::none()}, kSaveDoc),
        hv::holding(g, [](hv::Args a, const Globals& globals) -> py::object { return save_dataset(globals, a); }));
}

}  // namespace methods
