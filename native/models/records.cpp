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

const hv::Name k_records_schema("_records_schema");
const hv::Name k_row_keys("_row_keys");
const hv::Name k_column_name("column_name");

py::object column_names(py::handle self) {
    py::object schema = hv::getattr(self, k_records_schema);
    if (!truth(schema)) raise_text(PyExc_ValueError, kSchemaNotInitialized);
    py::list names;
    try {
        for (py::handle entry : hv::getattr(self, k_records_schema)) {
            names.append(hv::steal(PyObject_GetItem(entry.ptr(), k_column_name.ptr())));
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyError)) throw;
        raise_text_from(PyExc_ValueError, concat({py::str("Invalid schema format: missing "), text_of(e.value())}),
                        e.value());
    }
    return std::move(names);
}

// The names that label the values: the row set's own when it gave them, else
// the schema's (rows assigned by hand).
py::object labels(py::handle self, py::object schema_names) {
    py::object keys = hv::getattr(self, k_row_keys);
    return keys.is_none() ? schema_names : keys;
}

// One row as a dictionary keyed by its column names. A value carries no name
// of its own, so a row whose length differs from the names, or a name given
// twice, would put values under other columns' names or drop them: both are
// errors rather than a dictionary that looks right.
py::dict labelled_row(py::handle names, py::handle row, Py_ssize_t index) {
    py::object name_seq = hv::steal(PySequence_Fast(names.ptr(), "column names must be iterable"));
    py::object value_seq = hv::steal(PySequence_Fast(row.ptr(), "a row must be iterable"));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(name_seq.ptr());
    Py_ssize_t values = PySequence_Fast_GET_SIZE(value_seq.ptr());
    if (values != n) {
        raise_text(PyExc_ValueError, "Row " + std::to_string(index) + " has " + std::to_string(values) +
                                         " values for " + std::to_string(n) + " column names");
    }
    py::dict out;
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Borrowed from sequences this function owns; a key's hash may run
        // Python code, so the name is held strongly across the insertion.
        py::object name = hv::borrow(PySequence_Fast_GET_ITEM(name_seq.ptr(), i));
        py::object value = hv::borrow(PySequence_Fast_GET_ITEM(value_seq.ptr(), i));
        hv::check(PyDict_SetDefault(out.ptr(), name.ptr(), value.ptr()));
        if (PyDict_GET_SIZE(out.ptr()) != i + 1) {
            raise_text(PyExc_ValueError,
                       concat({py::str("Column name "), hv::steal(PyObject_Repr(name.ptr())),
                               py::str(" is given twice: a row dictionary holds one value per name")}));
        }
    }
    return out;
}

// pandas makes a frame of rows that are sequences but not exact tuples (row
// objects, tuple subclasses) through `tuple(row)` for each row in a Python loop,
// which costs a large share of a big frame's time; the same tuples made here
// take its compiled path. Any other row list goes to pandas as it is.
py::object frame_rows(py::object rows) {
    if (!PyList_CheckExact(rows.ptr()) || PyList_GET_SIZE(rows.ptr()) == 0) return rows;
    py::object first = hv::borrow(PyList_GET_ITEM(rows.ptr(), 0));
    // Tuples and lists take that path already; pandas reads texts as single values.
    if (PyTuple_CheckExact(first.ptr()) || PyList_Check(first.ptr()) || PyUnicode_Check(first.ptr()) ||
        PyBytes_Check(first.ptr())) {
        return rows;
    }
    if (!hv::is_instance(first, hv::import_from("collections.abc", "Sequence"))) return rows;
    // As `[tuple(row) for row in rows]`: the list is read afresh at each step, since a
    // row's __iter__ may change it.
    py::list tuples;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(rows.ptr()); ++i) {
        py::object row = hv::borrow(PyList_GET_ITEM(rows.ptr(), i));
        PyObject* item = row.ptr();
        // A tuple subclass that iterates as a tuple does: its items copied
        // directly, without an iterator.
        bool plain_items = PyTuple_Check(item) && Py_TYPE(item)->tp_iter == PyTuple_Type.tp_iter;
        py::object values = hv::steal(plain_items ? PyTuple_GetSlice(item, 0, PyTuple_GET_SIZE(item))
                                                  : PySequence_Tuple(item));
        hv::check_status(PyList_Append(tuples.ptr(), values.ptr()));
    }
    return std::move(tuples);
}

py::object to_dataframe(py::handle self, const Globals& g) {
    // The schema is checked first: without column names no frame is meaningful.
    py::object names = hv::call_method(self, "_get_column_names");
    if (!truth(hv::getattr(self, "_is_select_query"))) hv::raise_value(g["EmptyDataError"]);
    return hv::call(hv::getattr(g["pd"], "DataFrame"), {frame_rows(hv::getattr(self, "_rows"))},
                    {{"columns", labels(self, std::move(names))}});
}

py::object to_dict(py::handle self, const Globals& g) {
    if (!truth(hv::getattr(self, "_is_select_query"))) hv::raise_value(g["EmptyDataError"]);
    py::dict result;
    py::object rows = hv::getattr(self, "_rows");
    if (rows.is_none()) {
        raise_text(PyExc_ValueError,
                   "Records are not initialized: no rows were assigned. "
                   "Record sets are filled by InferenceService.get_inference_records.");
    }
    py::list out;
    Py_ssize_t index = 0;
    for (py::handle row : rows) {
        // The schema is consulted for every row, also when the row set named
        // its own columns: a record set is only as sound as the logged table
        // it was read from.
        py::object names = hv::call_method(self, "_get_column_names");
        out.append(labelled_row(labels(self, std::move(names)), row, index++));
    }
    result["result"] = out;
    return std::move(result);
}

}  // namespace

void define_records(py::module_& m) {
    Globals g(py::reinterpret_borrow<py::dict>(PyModule_GetDict(m.ptr())));

    // ---- InferenceRecords ---------------------------------------------------
    hv::Body base("InferenceRecords");
    py::object records = hv::make_class("InferenceRecords", py::make_tuple(g["ABC"], g["BasePydanticInfo"]),
                                        nullptr, [](py::object&) {});
    auto not_implemented = [](hv::Args) -> py::object { hv::raise_value(PyExc_NotImplementedError); };
    hv::attach(records, {
        {"to_dataframe", hv::abstractmethod(base.method(hv::function_spec("to_dataframe", {"self"}, {}, kToDataframeDoc),
                                                        not_implemented))},
        {"to_dict", hv::abstractmethod(hv::call(g["override"], {base.method(hv::function_spec("to_dict", {"self"}, {}, kToDictDoc),
                                                                            not_implemented)}))},
    });
    m.attr("InferenceRecords") = records;

    // ---- InferenceDatabaseRecords --------------------------------------------
    hv::Body body("InferenceDatabaseRecords");
    bool v2 = truth(g["PYDANTIC_V2"]);
    py::object private_attr = g["PrivateAttr"];
    py::object db_records = hv::make_class("InferenceDatabaseRecords", py::make_tuple(records), "Inference service database records", [&](py::object& ns) {
        hv::put(ns, "__annotations__", hv::annotations({{"_rows", "List[Any]"},
                                                        {"_records_schema", "Optional[List[Dict[str, Any]]]"},
                                                        {"_is_select_query", "bool"},
                                                        {"_row_keys", "Optional[List[str]]"}}));
        hv::put(ns, "_rows", hv::call(private_attr, {}, {{"default", py::none()}}));
        hv::put(ns, "_records_schema", hv::call(private_attr, {}, {{"default", py::none()}}));
        hv::put(ns, "_is_select_query", hv::call(private_attr, {}, {{"default", py::bool_(true)}}));
        hv::put(ns, "_row_keys", hv::call(private_attr, {}, {{"default", py::none()}}));
        if (!v2) {
            hv::put(ns, "Config", hv::nested_class("InferenceDatabaseRecords", "Config",
                                                   {{"underscore_attrs_are_private", py::bool_(true)},
                                                    {"allow_underscore_names", py::bool_(true)}}));
        }
    });

    hv::attach(db_records, {
        {"_get_column_names", body.method(hv::function_spec("_get_column_names", {"self"}, {}, kColumnNamesDoc),
                                          [](hv::Args a) -> py::object { return column_names(a[0]); })},
        {"to_dataframe", body.method(hv::function_spec("to_dataframe", {"self"}, {}, kToDataframeDoc),
                                     hv::holding(g, [](hv::Args a, const Globals& globals) -> py::object {
                                         return to_dataframe(a[0], globals);
                                     }))},
        {"to_dict", body.method(hv::function_spec("to_dict", {"self"}, {}, kToDictDoc),
                                hv::holding(g, [](hv::Args a, const Globals& globals) -> py::object {
                                    return to_dict(a[0], globals);
                                }))},
    });
    m.attr("InferenceDatabaseRecords") = db_records;
}

}  // namespace models
