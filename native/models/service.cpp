// InferenceService: finds the database logger of a service, makes database
// clients for it and reads what the logger wrote, by a structured query that
// the dialect builder turns into SQL or by the caller's own SQL text.
#include "models.hpp"

namespace py = hv::py;

namespace models {

namespace {

// Reading records runs in stages: the servings give a connection config, the config gives a client
// and a dialect builder, the builder checks or writes the SQL, and a session runs it. The stages
// call one another through the Python object, by names such as `_get_logger_connection_config`, so
// a Python override of one of these methods takes effect here too. They share two attributes:
// `_servings`, which has to be assigned before a read, and `_db_connection`, which is overwritten
// whenever a client is made. define_service ties the functions to the class.
const char* const kOnlyDatabaseLoggers = "Only DB logger connection config is supported";

const char* const kServiceDoc =
    "Represents an inference service.\n"
    "\n"
    "    This class manages inference service information and provides functionality\n"
    "    to access and query inference records.\n"
    "\n"
    "    Attributes\n"
    "    ----------\n"
    "    id : int\n"
    "        Unique identifier of the inference service\n"
    "    name : str\n"
    "        Name of the inference service\n"
    "    description : Optional[str]\n"
    "        Description of the inference service\n"
    "    created_at : datetime\n"
    "        Time the inference service was created\n"
    "    updated_at : datetime\n"
    "        Time of the inference service's last update\n"
    "    owner : OwnerData\n"
    "        Owner information\n"
    "    favorited : bool\n"
    "        Whether the inference service is marked as a favourite\n"
    "    tags : List[TagData]\n"
    "        Tags of the inference service\n"
    "    ";

const char* const kRecordsDoc =
    "Get inference records from the service\n"
    "\n"
    "        Parameters\n"
    "        ----------\n"
    "        query : Union[str, InferenceDatabaseRecordsQuery]\n"
    "            SQL text of the logger's database, or a structured query (filters,\n"
    "            sorting, limit, offset) that is translated into that database's SQL\n"
    "\n"
    "        Returns\n"
    "        -------\n"
    "        InferenceDatabaseRecords\n"
    "            The rows, the logged table's column schema and whether the\n"
    "            statement produced a row set\n"
    "        ";

// Each name serves twice: as the attribute read from a logger's config and as the keyword given to
// the new one. A field left out here would not reach the copy.
const char* const kConnectionKeys[] = {"type", "host", "port", "user", "password", "database", "table"};

// PySequence_GetItem returns a new reference, so it is taken over with steal and not borrowed.
// Index 0 needs a non-empty sequence, which callers establish beforehand.
py::object item0(py::handle sequence) { return hv::steal(PySequence_GetItem(sequence.ptr(), 0)); }

// Every operation starts from the first serving; a service whose servings were
// never assigned (or are empty) has nothing to read from.
py::object servings_of(py::handle self) {
    py::object servings = hv::getattr(self, "_servings");
    // None is the class default and an empty list is falsy. Both end here with a message that
    // names the remedy, before item0 would fail on a missing element.
    if (servings.is_none() || !truth(servings)) {
        raise_text(PyExc_ValueError, "Inference service has no servings: assign its servings before reading its records");
    }
    return servings;
}

// Does not test for an empty `loggers`. Both callers find out first that the first serving has
// one: first_logger_connection_config directly, logger_connection_config through the property.
py::object first_logger(py::handle self) { return item0(hv::getattr(item0(servings_of(self)), "loggers")); }

// Has three outcomes: None when the first serving has no loggers, NotImplementedError when its
// first logger has another kind of config, and otherwise a new config object built from
// kConnectionKeys.
py::object first_logger_connection_config(const Globals& g, py::handle self) {
    py::object servings = servings_of(self);
    if (!truth(hv::getattr(item0(servings), "loggers"))) return py::none();
    py::object connection = hv::getattr(first_logger(self), "connection_config");
    py::object config_cls = g["LoggerConnectionDatabaseConfig"];
    if (!is_instance(connection, config_cls)) raise_text(PyExc_NotImplementedError, kOnlyDatabaseLoggers);
    // A copy: callers may change it without touching the service's logger.
    py::dict kwargs;
    for (const char* name : kConnectionKeys) kwargs[name] = hv::getattr(connection, name);
    return hv::call(config_cls, {}, kwargs);
}

// Searches the servings in order, and the loggers within each, for the requested id. With loggers
// 5 and 7, a request for 7 skips 5 and returns the config of 7, None is replaced by 5, and 9
// matches nothing and gives None. Unlike the property, this hands out the logger's own config
// attribute, so a change made to it is a change to the logger.
py::object logger_connection_config(const Globals& g, py::handle self, py::handle requested) {
    py::object logger_id = hv::arg_opt_int(requested, "logger_id");
    // Reading the property also runs its checks: it raises when there are no servings or when the
    // first logger is not a database logger, even if another id was requested. Only a first
    // serving without loggers leads to the None returned here.
    if (!truth(hv::getattr(self, "_first_logger_connection_config"))) return py::none();
    // Has to follow the property check, because first_logger needs at least one logger.
    if (logger_id.is_none()) logger_id = hv::value_opt_int(hv::getattr(first_logger(self), "id"), "logger_id");
    for (py::handle serving : hv::getattr(self, "_servings")) {
        for (py::handle logger : hv::getattr(serving, "loggers")) {
            // Only the logger whose id matches is held to the database type. Loggers of another
            // kind that come earlier in the search are passed over without an error.
            if (hv::equals(hv::getattr(logger, "id"), logger_id) &&
                !is_instance(hv::getattr(logger, "connection_config"), g["LoggerConnectionDatabaseConfig"])) {
                raise_text(PyExc_NotImplementedError, kOnlyDatabaseLoggers);
            }
            // An identifier of 0 (false) selects the first logger, whatever its id.
            if (truth(logger_id) && hv::compare(hv::getattr(logger, "id"), logger_id, Py_NE)) continue;
            return hv::getattr(logger, "connection_config");
        }
    }
    // No logger has the requested id. database_config_of turns this None into a
    // NotImplementedError.
    return py::none();
}

// Makes a new client on each call and stores it on the service. The config's `user` becomes
// `username`, and `table` is not passed on: a client belongs to a database, while the table is
// given to the query builder.
py::object db_logger_connection(const Globals& g, py::handle self, py::handle config) {
    py::object type = hv::getattr(config, "type");
    py::object host = hv::getattr(config, "host");
    // PyNumber_Long converts as Python's int() does, so a port held as the text "5432" reaches
    // DatabaseConfig as the number 5432.
    py::object port = hv::steal(PyNumber_Long(hv::getattr(config, "port").ptr()));
    py::object database = hv::getattr(config, "database");
    py::object username = hv::getattr(config, "user");
    py::object password = hv::getattr(config, "password");
    py::object db_config = hv::call(g["DatabaseConfig"], {}, {{"type", type}, {"host", host}, {"port", port},
                                                             {"database", database}, {"username", username},
                                                             {"password", password}});
    // The previous client is dropped, neither closed nor reused.
    hv::setattr(self, "_db_connection", hv::call(g["DatabaseClient"], {db_config}));
    // Read back from the object, so the caller gets what the attribute now holds.
    return hv::getattr(self, "_db_connection");
}

// Asks without a logger id, which selects the first logger. The type test also catches None, so a
// service whose first serving has no loggers raises NotImplementedError here and callers can read
// the config's fields without a further check.
py::object database_config_of(const Globals& g, py::handle self) {
    py::object config = hv::call_method(self, "_get_logger_connection_config");
    if (!is_instance(config, g["LoggerConnectionDatabaseConfig"])) {
        raise_text(PyExc_NotImplementedError, kOnlyDatabaseLoggers);
    }
    return config;
}

// Expects a DatabaseType object, not the config's raw `type`; both callers convert it first.
py::object builder_for(const Globals& g, py::handle db_type) {
    return hv::call_method(g["DBQueryBuilderFactory"], "get_builder", {db_type});
}

// Returns the column list as JSON text, not as objects; inference_records parses it again. It
// makes a client of its own, so it can be called alone, and it replaces `_db_connection` as a side
// effect.
py::object records_schema(const Globals& g, py::handle self) {
    py::object config = database_config_of(g, self);
    // Stays outside the try block, so errors from finding the config or making the client keep
    // their own text and are not reported as a failed schema fetch.
    py::object db = hv::call_method(self, "_get_db_logger_connection", {config});
    try {
        py::object db_type = hv::call(g["DatabaseType"], {hv::getattr(config, "type")});
        py::object builder = builder_for(g, db_type);
        py::object schema_query = hv::call_method(builder, "build_schema_query", {hv::getattr(config, "table")});
        py::object schema;
        // The rows are copied into plain dictionaries while the session is open, so nothing used
        // afterwards depends on it.
        with_block(hv::call_method(db, "get_session"), [&](py::handle session) {
            py::object result = hv::call_method(session, "execute", {hv::call(g["text"], {schema_query})});
            py::list columns;
            for (py::handle row : result) {
                py::dict column;
                // Values are read as row attributes, so the builder's schema query must name its
                // result columns exactly like this. A row then becomes, for example,
                // {"column_name": "id", "data_type": "integer", "is_nullable": "NO"}.
                for (const char* key : {"column_name", "data_type", "is_nullable"}) column[key] = hv::getattr(row, key);
                columns.append(column);
            }
            // Assigned only after the last row, so a partly read list is never taken for the
            // schema.
            schema = std::move(columns);
        });
        // A null `schema` means the block did not run to its end. It is reported as an unassigned
        // variable instead of being handed to dumps as a null object.
        if (!schema) unbound_local("schema");
        return hv::result_str(hv::call_method(g["json"], "dumps", {schema}));
    } catch (py::error_already_set& e) {
        // ValueError and its subclasses get the database type and table added to their message.
        // Everything else, including the UnboundLocalError raised just above, passes through
        // unchanged.
        if (!e.matches(PyExc_ValueError)) throw;
        raise_text_from(PyExc_ValueError,
                        concat({py::str("Failed to fetch schema for "), text_of(hv::getattr(config, "type")),
                                py::str(" database: "), text_of(e.value()), py::str("\nTable: "),
                                text_of(hv::getattr(config, "table"))}),
                        e.value());
    }
}

// Runs one statement and packs its rows with the table's schema. A call normally makes two
// clients, one for the rows and one inside the schema method, so `_db_connection` ends up holding
// the schema's client.
py::object inference_records(const Globals& g, py::handle self, py::handle query) {
    py::object config = database_config_of(g, self);
    // Neither SQL text nor a structured query: there is no statement to run,
    // so fail before a client is made.
    bool custom = PyUnicode_CheckExact(query.ptr());
    // Both tests compare the exact type. An instance of a subclass of str or of
    // InferenceDatabaseRecordsQuery is therefore refused like any other object.
    if (!custom && Py_TYPE(query.ptr()) != reinterpret_cast<PyTypeObject*>(g["InferenceDatabaseRecordsQuery"].ptr())) {
        hv::type_error(hv::arg_subject("query"), "str or InferenceDatabaseRecordsQuery", query);
    }
    py::object db = hv::call_method(self, "_get_db_logger_connection", {config});
    py::object db_type = hv::call(g["DatabaseType"], {hv::getattr(config, "type")});
    py::object builder = builder_for(g, db_type);
    // Custom SQL runs with this empty dictionary. Only a structured query replaces it, with the
    // values its builder returns.
    py::object params = hv::value_dict(py::dict(), "params");
    py::object sql;
    if (custom) {
        // A rejected query raises before a session is opened. The error arises outside the try
        // block below, so it is not wrapped as an execution failure.
        if (!truth(hv::call_method(builder, "validate_custom_query", {query}))) {
            raise_text(PyExc_ValueError,
                       concat({py::str("query is not compatible with "), text_of(hv::getattr(db_type, "value")),
                               py::str(" database. Please check the query syntax and database-specific features.")}));
        }
        // The handle does not own the caller's string, so a reference of our own is taken.
        sql = py::reinterpret_borrow<py::object>(query);
    } else {
        py::object table = hv::getattr(config, "table");
        py::object filters = hv::getattr(query, "filters");
        py::object sorting = hv::getattr(query, "sorting");
        py::object limit = hv::getattr(query, "limit");
        py::object offset = hv::getattr(query, "offset");
        // The builder has to return exactly two items, the SQL first and its parameter dictionary
        // second.
        std::vector<py::object> built =
            hv::unpack(hv::call(hv::getattr(builder, "build_select_query"), {},
                                {{"table", table}, {"filters", filters}, {"sorting", sorting}, {"limit", limit},
                                 {"offset", offset}}),
                       2);
        sql = built[0];
        params = hv::value_dict(built[1], "params");
    }

    // These outlive the session block because the result object is filled from them. `rows` starts
    // as null, which marks a block that never got as far as executing the statement.
    py::object result;
    py::object rows;
    py::object keys = py::none();
    with_block(hv::call_method(db, "get_session"), [&](py::handle session) {
        try {
            // Matters for built queries, since custom text has already passed the same test. It
            // stops a builder result that is not a string before it reaches the database.
            if (!PyUnicode_CheckExact(sql.ptr())) hv::type_error("value 'query'", "str", sql);
            result = hv::call_method(session, "execute", {hv::call(g["text"], {sql}), params});
            // Set before the row test, so a statement without a row set, such as an INSERT, ends
            // with an empty list and `keys` None instead of a null `rows`.
            rows = py::list();
            // One list of the driver's rows, handed on as it is.
            if (truth(hv::getattr(result, "returns_rows"))) {
                // Reads the whole result while the session is still open. For SELECT id, score
                // with two matches, `rows` holds two rows and `keys` becomes ["id", "score"].
                rows = hv::steal(PySequence_List(result.ptr()));
                // The row set names its own columns: a custom SELECT need not
                // return the logged table's columns, nor in table order.
                keys = hv::steal(PySequence_List(hv::call_method(result, "keys").ptr()));
            }
        } catch (py::error_already_set& e) {
            // Only ValueError and its subclasses are rewritten, with the database type and SQL
            // added; other exceptions keep their type and text.
            if (!e.matches(PyExc_ValueError)) throw;
            py::str type_value = text_of(hv::getattr(db_type, "value"));
            raise_text_from(PyExc_ValueError,
                            concat({py::str("Query execution failed for "), type_value, py::str(" database: "),
                                    text_of(e.value()), py::str("\nCurrent database type: "),
                                    text_of(hv::getattr(db_type, "value")), py::str("\nQuery: "), text_of(sql),
                                    py::str("\nPlease ensure your query is compatible with the target database.")}),
                            e.value());
        }
    });
    // `result` is assigned before `rows`, so this one test also covers the use of `result` further
    // down.
    if (!rows) unbound_local("rows");

    // The schema comes from a client of its own, after the rows' session ended.
    py::object schema_text = hv::call_method(self, "get_inference_records_schema");
    // Reached only when the schema was read as well. If that step raises, the caller gets the
    // error and the rows already fetched are dropped.
    py::object records = hv::call(g["InferenceDatabaseRecords"], {});
    hv::setattr(records, "_rows", rows);
    // Undoes the dumps in records_schema, so the attribute holds a list of column dictionaries and
    // not text.
    hv::setattr(records, "_records_schema", hv::call_method(g["json"], "loads", {schema_text}));
    // Tells a SELECT without matches from a statement that has no row set, since `_rows` is an
    // empty list in both cases.
    hv::setattr(records, "_is_select_query", hv::getattr(result, "returns_rows"));
    hv::setattr(records, "_row_keys", keys);
    return records;
}

}  // namespace

// PYDANTIC_V2, PrivateAttr and BasePydanticInfo are read at once, so the module must hold them
// before this call. Names such as DatabaseClient or `text` are looked up when a method runs and
// may be added later.
void define_service(py::module_& m) {
    // PyModule_GetDict returns a borrowed reference, so the wrapper must add its own; stealing it
    // would release the module's dictionary too early.
    Globals g(py::reinterpret_borrow<py::dict>(PyModule_GetDict(m.ptr())));
    hv::Body body("InferenceService");
    bool v2 = truth(g["PYDANTIC_V2"]);
    py::object private_attr = g["PrivateAttr"];

    py::object service = hv::make_class("InferenceService", py::make_tuple(g["BasePydanticInfo"]), kServiceDoc, [&](py::object& ns) {
        // Pydantic reads the annotations while the class is being created, so they belong in the
        // namespace here and cannot be attached afterwards.
        hv::put(ns, "__annotations__", hv::annotations({{"id", "int"},
                                                        {"name", "str"},
                                                        {"description", "Optional[str]"},
                                                        {"created_at", "datetime"},
                                                        {"updated_at", "datetime"},
                                                        {"owner", "OwnerData"},
                                                        {"favorited", "bool"},
                                                        {"tags", "List[TagData]"},
                                                        {"_servings", "List[Serving]"},
                                                        {"_db_connection", "Optional[DatabaseClient]"},
                                                        {"_records_schema", "str"}}));
        // The None default is what servings_of recognises as servings that were never assigned.
        for (const char* name : {"_servings", "_db_connection", "_records_schema"}) {
            hv::put(ns, name, hv::call(private_attr, {}, {{"default", py::none()}}));
        }
        // Pydantic 1 needs the nested Config to treat underscore attributes as private; Pydantic 2
        // does so by itself.
        if (!v2) {
            hv::put(ns, "Config", hv::nested_class("InferenceService", "Config",
                                                   {{"underscore_attrs_are_private", py::bool_(true)},
                                                    {"allow_underscore_names", py::bool_(true)}}));
        }
        // Has to be a property: logger_connection_config reads it as an attribute and tests the
        // value, and a plain method would always test as true.
        hv::put(ns, "_first_logger_connection_config",
                hv::property(body.method(
                    hv::function_spec("_first_logger_connection_config", {"self"}, {},
                                      "Get first available logger connection config"),
                    hv::holding(g, [](hv::Args a, const Globals& globals) -> py::object {
                        return first_logger_connection_config(globals, a[0]);
                    }))));
    });

    // The keys must match the names the helpers pass to call_method. The single None default
    // belongs to `logger_id` and allows database_config_of to call without an argument.
    hv::attach(service, {
        {"_get_logger_connection_config",
         body.method(hv::function_spec("_get_logger_connection_config", {"self", "logger_id"}, {py::none()}),
                     hv::holding(g, [](hv::Args a, const Globals& globals) -> py::object {
                         return logger_connection_config(globals, a[0], a[1]);
                     }))},
        {"_get_db_logger_connection",
         body.method(hv::function_spec("_get_db_logger_connection", {"self", "logger_connection_config"}),
                     hv::holding(g, [](hv::Args a, const Globals& globals) -> py::object {
                         return db_logger_connection(globals, a[0], a[1]);
                     }))},
        {"get_inference_records_schema",
         body.method(hv::function_spec("get_inference_records_schema", {"self"}),
                     hv::holding(g, [](hv::Args a, const Globals& globals) -> py::object {
                         return records_schema(globals, a[0]);
                     }))},
        {"get_inference_records",
         body.method(hv::function_spec("get_inference_records", {"self", "query"}, {}, kRecordsDoc),
                     hv::holding(g, [](hv::Args a, const Globals& globals) -> py::object {
                         return inference_records(globals, a[0], a[1]);
                     }))},
    });
    m.attr("InferenceService") = service;
}

}  // namespace models
