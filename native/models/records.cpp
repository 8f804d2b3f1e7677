// The record sets: the abstract InferenceRecords and InferenceDatabaseRecords,
// the rows of one statement with the logged table's column schema.
//
// Their instance methods join the classes after creation: in a pydantic 1
// model body a compiled function would become a field, and pydantic 2 would
// take `_get_column_names` for a private attribute.
#include "models.hpp"

namespace py = hv::py;

namespace models {

namespace {

const char* const kSchemaNotInitialized =
    "Schema is not initialized. Make sure the storage logger is properly configured and accessible.";

const char* const kToDataframeDoc =
    "Convert records to pandas DataFrame\n"
    "\n"
    "        Returns\n"
    "        -------\n"
    "        pd.DataFrame\n"
    "            One row per record, one column per column of the records schema\n"
    "        ";

const char* const kToDictDoc =
    "Convert records to dictionary format\n"
    "\n"
    "        Returns\n"
    "        -------\n"
    "        Dict[str, Any]\n"
    "            {\"result\": [...]}: one dictionary per record, keyed by column name\n"
    "        ";

const char* const kColumnNamesDoc =
    "Get column names from schema list\n"
    "\n"
    "        Returns\n"
    "        -------\n"
    "        List[str]\n"
    "            The column names, in the order of the records schema\n"
    "        ";

py::object column_names(py::handle self) {
    py::object schema = hv::getattr(self, "_records_schema");
    if (!truth(schema)) hv::raise_text(PyExc_ValueError, kSchemaNotInitialized);
    py::list names;
    py::str key("column_name");
    try {
        for (py::handle entry : hv::getattr(self, "_records_schema")) {
            names.append(hv::steal(PyObject_GetItem(entry.ptr(), key.ptr())));
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyError)) throw;
        raise_text_from(PyExc_ValueError, concat({py::str("Invalid schema format: missing "), text_of(e.value())}),
                        e.value());
    }
    return std::move(names);
}

// pandas makes a frame of rows that are sequences but not tuples (the driver's
// row objects) through `tuple(row)` for each row in a Python loop, which costs a
// large share of a big frame's time; the same tuples made here take its compiled
// path. Any other row list goes to pandas as it is.
py::object frame_rows(py::object rows) {
    if (!PyList_CheckExact(rows.ptr()) || PyList_GET_SIZE(rows.ptr()) == 0) return rows;
    PyObject* first = PyList_GET_ITEM(rows.ptr(), 0);
    // Tuples and lists take that path already; pandas reads texts as single values.
    if (PyTuple_Check(first) || PyList_Check(first) || PyUnicode_Check(first) || PyBytes_Check(first)) return rows;
    int sequence = PyObject_IsInstance(first, hv::import_from("collections.abc", "Sequence").ptr());
    if (sequence < 0) throw py::error_already_set();
    if (!sequence) return rows;
    // As `[tuple(row) for row in rows]`: the list is read afresh at each step, since a
    // row's __iter__ may change it.
    py::list tuples;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(rows.ptr()); ++i) {
        py::object row = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(rows.ptr(), i));
        py::object tuple = hv::steal(PySequence_Tuple(row.ptr()));
        if (PyList_Append(tuples.ptr(), tuple.ptr()) < 0) throw py::error_already_set();
    }
    return std::move(tuples);
}

// dict(zip(names, row)): stops at the shorter, a repeated name keeps its last value.
py::dict zip_dict(py::handle names, py::handle row) {
    py::object name_it = hv::steal(PyObject_GetIter(names.ptr()));
    py::object value_it = hv::steal(PyObject_GetIter(row.ptr()));
    py::dict out;
    for (;;) {
        PyObject* name = PyIter_Next(name_it.ptr());
        if (name == nullptr) break;
        py::object owned_name = py::reinterpret_steal<py::object>(name);
        PyObject* value = PyIter_Next(value_it.ptr());
        if (value == nullptr) break;
        py::object owned_value = py::reinterpret_steal<py::object>(value);
        if (PyDict_SetItem(out.ptr(), name, value) < 0) throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return out;
}

}  // namespace

void define_records(py::module_& m) {
    Globals g(m.attr("__dict__"));
    py::object abstract = m.attr("abstractmethod");
    py::object override_ = m.attr("override");

    // ---- InferenceRecords ---------------------------------------------------
    hv::Body base("InferenceRecords");
    py::object records = hv::make_class("InferenceRecords", py::make_tuple(m.attr("ABC"), m.attr("BasePydanticInfo")),
                                        nullptr, [](py::object&) {});
    auto not_implemented = [](hv::Args) -> py::object { hv::raise_value(PyExc_NotImplementedError); };
    hv::attach(records, {
        {"to_dataframe", abstract(base.method("to_dataframe", {"self"}, not_implemented, kToDataframeDoc))},
        {"to_dict", abstract(override_(base.method("to_dict", {"self"}, not_implemented, kToDictDoc)))},
    });
    m.attr("InferenceRecords") = records;

    // ---- InferenceDatabaseRecords --------------------------------------------
    hv::Body body("InferenceDatabaseRecords");
    bool v2 = truth(m.attr("PYDANTIC_V2"));
    py::object private_attr = m.attr("PrivateAttr");
    py::object db_records = hv::make_class("InferenceDatabaseRecords", py::make_tuple(records), "Inference service database records", [&](py::object& ns) {
        hv::put(ns, "__annotations__", hv::annotations({{"_rows", "List[Any]"},
                                                        {"_records_schema", "Optional[List[Dict[str, Any]]]"},
                                                        {"_is_select_query", "bool"}}));
        hv::put(ns, "_rows", private_attr(py::arg("default") = py::none()));
        hv::put(ns, "_records_schema", private_attr(py::arg("default") = py::none()));
        hv::put(ns, "_is_select_query", private_attr(py::arg("default") = py::bool_(true)));
        if (!v2) {
            hv::put(ns, "Config", hv::nested_class("InferenceDatabaseRecords", "Config",
                                                   {{"underscore_attrs_are_private", py::bool_(true)},
                                                    {"allow_underscore_names", py::bool_(true)}}));
        }
    });

    hv::attach(db_records, {
        {"_get_column_names", body.method("_get_column_names", {"self"},
                                          [](hv::Args a) -> py::object { return column_names(a[0]); },
                                          kColumnNamesDoc)},
        {"to_dataframe", body.method("to_dataframe", {"self"}, hv::holding(g, [](hv::Args a, const Globals& globals) -> py::object {
             py::handle self = a[0];
             // The schema is checked first: without column names no frame is meaningful.
             py::object names = hv::getattr(self, "_get_column_names")();
             if (!truth(hv::getattr(self, "_is_select_query"))) hv::raise_value(globals["EmptyDataError"]);
             py::object frame = globals["pd"].attr("DataFrame");
             return frame(frame_rows(hv::getattr(self, "_rows")), py::arg("columns") = names);
         }), kToDataframeDoc)},
        {"to_dict", body.method("to_dict", {"self"}, hv::holding(g, [](hv::Args a, const Globals& globals) -> py::object {
             py::handle self = a[0];
             if (!truth(hv::getattr(self, "_is_select_query"))) hv::raise_value(globals["EmptyDataError"]);
             py::dict result;
             py::object rows = hv::getattr(self, "_rows");
             if (rows.is_none()) {
                 hv::raise_text(PyExc_ValueError,
                           "Records are not initialized: no rows were assigned. "
                           "Record sets are filled by InferenceService.get_inference_records.");
             }
             py::list out;
             for (py::handle row : rows) out.append(zip_dict(hv::getattr(self, "_get_column_names")(), row));
             result["result"] = out;
             return std::move(result);
         }), kToDictDoc)},
    });
    m.attr("InferenceDatabaseRecords") = db_records;
}

}  // namespace models
