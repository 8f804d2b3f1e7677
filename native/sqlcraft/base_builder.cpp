// DBQueryBuilder: the operations every dialect shares.
#include "text.hpp"

namespace sqlcraft {

namespace {

// Docstring handed to validate_custom_query in make_base_class; its line breaks and indentation
// are part of the string Python shows. The test behind it is the quote count in base_validate.
constexpr const char* kValidateDoc =
    "\n"
    "        Validate if custom query is safe to execute\n"
    "\n"
    "        Parameters\n"
    "        ----------\n"
    "        query : str\n"
    "            Custom SQL query to validate\n"
    "\n"
    "        Returns\n"
    "        -------\n"
    "        bool\n"
    "            True if query is safe, False otherwise\n"
    "        ";

using hv::truth;

}  // namespace

// ---- native bodies ------------------------------------------------------------

void base_quote_into(SqlText& out, PyObject* quote, PyObject* identifier) {
    // Any quote that Python counts as false, None for instance, takes this unquoted path, so the
    // type check further down only meets values that count as true.
    if (!truth(quote)) {
        // Without a quote character the name goes into the text as it is, so
        // it must not be able to say anything but a name.
        if (!is_plain_identifier(identifier)) {
            // The repr shows the refused name inside quotes with control characters escaped, so
            // stray blanks or line breaks can be seen in the message.
            py::object shown = hv::steal(PyObject_Repr(identifier));
            hv::raise_text(PyExc_ValueError, hv::concat({py::str("Invalid identifier: "), shown}));
        }
        out.str(identifier);
        return;
    }
    // The check is for str itself: an instance of a str subclass is refused like any other type.
    if (!PyUnicode_CheckExact(quote)) hv::type_error("value 'identifier_quote'", "str or None", quote);
    // A quote character inside the name is doubled so that it cannot end the name early: with " as
    // the quote, a"b is written as "a""b".
    out.str(quote).str_doubling(identifier, quote).str(quote);
}

// Returns an index from 0 to 6 into kOperatorTable, or throws, so callers index the table without
// a check. match_members fills members.member[i] from kOperatorTable[i].member, which is why one
// index fits both arrays.
int base_operator(PyObject* match_type, const MatchMembers& members) {
    // Distinct members of an enumeration never compare equal, so the member
    // itself finds its own entry; hashing it would cost a Python-level call.
    for (int i = 0; i < 7; ++i) {
        if (members.member[i].ptr() == match_type) return i;
    }
    // Reached only when match_type is not one of the member objects. A dict lookup then applies
    // Python's own hashing and equality, so a value that merely equals a member still finds its
    // operator.
    py::dict table;
    for (int i = 0; i < 7; ++i) {
        hv::check_status(PyDict_SetItem(table.ptr(), members.member[i].ptr(), kOperatorTable[i].text.ptr()));
    }
    // A null result means either that the key is absent or that hashing or comparing it raised;
    // the error check below tells the two apart. The borrowed result stays valid because table and
    // kOperatorTable both hold it.
    PyObject* found = PyDict_GetItemWithError(table.ptr(), match_type);  // borrowed
    if (found != nullptr) {
        for (int i = 0; i < 7; ++i) {
            // The dict stores the table's own text objects, so comparing pointers is enough to
            // turn the value back into an index.
            if (found == kOperatorTable[i].text.ptr()) return i;
        }
    }
    // An unhashable match_type, such as a list, leaves a TypeError set here. It has to go out
    // before the ValueError below is raised, which is meant for a key that is simply absent.
    if (PyErr_Occurred()) throw py::error_already_set();
    hv::raise_text(PyExc_ValueError, hv::concat({py::str("Unsupported match type: "), hv::text_of(match_type)}));
}

// Appends at most two clauses in place: limit 10 and offset 20 give " LIMIT 10 OFFSET 20". When
// nothing is added the size of out stays the same, and pagination_function relies on that.
void base_pagination_into(SqlText& out, PyObject* self, PyObject* limit, PyObject* offset) {
    // The attribute is read from the builder at each call; a false value drops both clauses
    // without an error.
    if (!truth(hv::getattr(self, k_supports_limit_offset))) return;
    // Compared with None rather than tested for truth, so a limit of 0 is still written as LIMIT
    // 0.
    if (limit != Py_None) out.lit(" LIMIT ").integer(limit);
    if (offset != Py_None) out.lit(" OFFSET ").integer(offset);
}

// Accepts a query when the quote character occurs an even number of times: two quotes pass, three
// fail. A doubled quote inside a name adds two and so leaves the result unchanged. Nothing else
// about the query is looked at.
bool base_validate(PyObject* self, PyObject* query) {
    py::object quote = hv::getattr(self, k_identifier_quote);
    // With no quote character there is nothing to count, and the query is accepted.
    if (!truth(quote)) return true;
    if (!PyUnicode_CheckExact(quote.ptr())) hv::type_error("value 'identifier_quote'", "str or None", quote);
    // PyUnicode_Count reports failure as -1, so the status check has to come before the parity
    // test. The bounds 0 and PY_SSIZE_T_MAX take in the whole string.
    Py_ssize_t count = hv::check_status(PyUnicode_Count(query, quote.ptr(), 0, PY_SSIZE_T_MAX));
    return count % 2 == 0;
}

// ---- build_select_query ---------------------------------------------------------

namespace {

// A table or column name, as the builder quotes it, safe from text()'s
// placeholder syntax.
void append_name(SqlText& text, Build& build, PyObject* name) {
    // Only the bytes from here on are escaped. Earlier conditions have already put real
    // placeholders into the text, and escaping from the beginning would spoil them.
    std::size_t start = text.size();
    dispatch_quote(text, build, name);
    text.escape_binds_from(start);
}

// Compares without regard to ASCII case and independently of the locale. The second argument must
// already be in lower case, since only the first is folded: DESC matches "desc".
bool same_ascii_word(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

// The sort direction is the one piece of a record that enters the text
// unquoted, so it must be a direction and nothing else.
void append_direction(SqlText& text, PyObject* order) {
    // The direction is written first and checked afterwards, so the check sees the very bytes that
    // enter the query instead of a second conversion that might differ. On a mismatch the
    // exception abandons the text.
    std::size_t start = text.size();
    text.text_form(order);
    // This view is taken from the text's current bytes, so nothing may be appended while it is in
    // use.
    std::string_view written = text.bytes().substr(start);
    if (!same_ascii_word(written, "asc") && !same_ascii_word(written, "desc")) {
        hv::raise_text(PyExc_ValueError, hv::concat({py::str("Unsupported sort order: "), hv::text_of(order)}));
    }
}

// Writes one comparison per filter, joined by AND, and puts the values into params under the names
// used in the text. An empty filter list adds no WHERE at all.
void append_conditions(SqlText& text, Build& build, py::handle filters, py::dict& params) {
    bool first = true;
    for (py::handle filter : filters) {
        // The number comes from the entries already in params. Each filter adds one, so the first
        // gets 0, the second 1, and so on; the name must be taken before the insertion below.
        py::object name = bind_name(PyDict_GET_SIZE(params.ptr()));
        py::object value = hv::getattr(filter, k_match_value);
        py::object match_type = hv::getattr(filter, k_match_type);
        OperatorText op;
        // The like case does not go through get_operator: the builder's use_ilike attribute picks
        // the keyword, even if a subclass overrides that method. The value becomes text between
        // percent signs, so 5 is bound as %5%.
        if (hv::equals(match_type, build.members().like())) {
            SqlText pattern;
            pattern.lit("%").text_form(value.ptr()).lit("%");
            value = pattern.finish();
            op.native = truth(hv::getattr(build.self(), k_use_ilike)) ? "ILIKE" : "LIKE";
        } else {
            op = dispatch_get_operator(build, match_type.ptr());
        }
        // The value travels in the dict and only its name enters the query. PyDict_SetItem takes
        // its own references, so the locals may go away afterwards.
        hv::check_status(PyDict_SetItem(params.ptr(), name.ptr(), value.ptr()));
        py::object column = hv::getattr(filter, k_column_name);
        if (first) {
            text.lit(" WHERE ");
        } else {
            text.lit(" AND ");
        }
        first = false;
        append_name(text, build, column.ptr());
        text.lit(" ");
        // Exactly one half of op is in use: native for a known operator text, other for the object
        // an overriding get_operator returned.
        if (op.native != nullptr) {
            text.raw(op.native);
        } else {
            text.text_form(op.other.ptr());
        }
        // The colon is written after append_name has done its escaping, so it remains a working
        // placeholder.
        text.lit(" :").str(name.ptr());
    }
}

void append_sort_key(SqlText& text, Build& build, py::handle record) {
    py::object column = hv::getattr(record, k_column_name);
    append_name(text, build, column.ptr());
    text.lit(" ");
    py::object order = hv::getattr(hv::getattr(record, k_order_type), k_value);
    append_direction(text, order.ptr());
}

// A list, a tuple or None is never a sort record: pydantic's class check, which
// runs Python code, is left for anything else.
bool is_sort_record(py::handle sorting) {
    PyObject* o = sorting.ptr();
    if (o == Py_None || PyList_CheckExact(o) || PyTuple_CheckExact(o)) return false;
    // The class is looked up in the module's globals at call time, so a record is judged by
    // whatever that name refers to then.
    return hv::is_instance(sorting, hv::global(state().globals, k_sorting_class));
}

void append_ordering(SqlText& text, Build& build, py::handle sorting) {
    if (is_sort_record(sorting)) {
        text.lit(" ORDER BY ");
        append_sort_key(text, build, sorting);
        return;
    }
    // None and an empty list end here, before the keyword is written; otherwise the query would
    // finish with a bare ORDER BY.
    if (!truth(sorting)) return;
    text.lit(" ORDER BY ");
    bool first = true;
    // Entries are not checked for their class; each one just needs the attributes that
    // append_sort_key reads.
    for (py::handle record : sorting) {
        if (!first) text.lit(", ");
        first = false;
        append_sort_key(text, build, record);
    }
}

// Assembles the query in the order SQL needs: source, WHERE, ORDER BY, paging. Paging must come
// last, because SQL Server's form looks for an ORDER BY in the finished text and Oracle's wraps
// all of it. The result is a tuple of query text and parameter dict, the dict being empty without
// filters.
py::object build_select_query(hv::Args a) {
    Build build(a[0]);
    py::str table = hv::arg_str(a[1], "table");
    py::handle sorting = a[2];
    py::object filters = hv::arg_opt_list(a[3], "filters");
    py::object limit = hv::arg_opt_int(a[4], "limit");
    py::object offset = hv::arg_opt_int(a[5], "offset");

    SqlText text;
    text.lit("SELECT * FROM ");
    append_name(text, build, table.ptr());
    py::dict params;
    if (!filters.is_none()) append_conditions(text, build, filters, params);
    append_ordering(text, build, sorting);
    // A null object means that the paging was written into text. Otherwise an overriding method
    // has returned the complete query, and text is no longer used.
    py::object query = dispatch_pagination(text, build, limit.ptr(), offset.ptr());
    if (!query) query = text.finish();
    return hv::steal(PyTuple_Pack(2, query.ptr(), params.ptr()));
}

}  // namespace

// Makes the add_pagination method for the base or one dialect. The form is captured by value, and
// build_select_query reaches the same paging routines through dispatch_pagination.
py::object pagination_function(const hv::Body& body, Paging form) {
    hv::FunctionSpec spec = hv::function_spec("add_pagination", {"self", "query", "limit", "offset"}, {},
                                              form == Paging::base ? "Add pagination clauses" : nullptr);
    spec.annotations = hv::evaluate_annotations(
        module_namespace(), {{"query", "str"}, {"limit", "Optional[int]"}, {"offset", "Optional[int]"}, {"return", "str"}});
    return body.method(std::move(spec), [form](hv::Args a) -> py::object {
        PyObject* self = a[0].ptr();
        py::str query = hv::arg_str(a[1], "query");
        py::object limit = hv::arg_opt_int(a[2], "limit");
        py::object offset = hv::arg_opt_int(a[3], "offset");
        SqlText text;
        text.str(query.ptr());
        // Comparing sizes is enough to detect a change, since the paging forms either append
        // clauses or wrap the query in longer text.
        std::size_t before = text.size();
        switch (form) {
            case Paging::base: base_pagination_into(text, self, limit.ptr(), offset.ptr()); break;
            case Paging::mysql: {
                // A non-null object is the finished query from a parent's add_pagination; null
                // means that text was extended in place.
                py::object other = mysql_pagination(text, self, limit.ptr(), offset.ptr());
                if (other) return other;
                break;
            }
            case Paging::mssql: mssql_pagination_into(text, limit.ptr(), offset.ptr()); break;
            case Paging::oracle: oracle_pagination_into(text, limit.ptr(), offset.ptr()); break;
        }
        // The caller gets the very object back when nothing is added.
        if (text.size() == before) return std::move(query);
        return text.finish();
    });
}

// ---- the class ------------------------------------------------------------------

py::object make_base_class(py::module_& m) {
    State& st = state();
    hv::Body body("DBQueryBuilder");
    // Annotations are given as source text and evaluated against this namespace, so the names they
    // mention must be in it by now.
    py::dict ns = module_namespace();

    hv::FunctionSpec init_spec = hv::function_spec("__init__", {"self"});
    init_spec.annotations = hv::evaluate_annotations(ns, {{"return", "None"}});
    // These instance attributes steer quoting, validation, paging and the choice between LIKE and
    // ILIKE. They are read at each use, so a dialect can change them after this has run.
    py::object init = body.method(std::move(init_spec), [](hv::Args a) -> py::object {
        hv::setattr(a[0], k_identifier_quote, py::str("\""));
        hv::setattr(a[0], k_supports_limit_offset, Py_True);
        hv::setattr(a[0], k_use_ilike, Py_False);
        return py::none();
    });

    hv::FunctionSpec validate_spec = hv::function_spec("validate_custom_query", {"self", "query"}, {}, kValidateDoc);
    validate_spec.annotations = hv::evaluate_annotations(ns, {{"query", "str"}, {"return", "bool"}});
    py::object validate = body.method(std::move(validate_spec), [](hv::Args a) -> py::object {
        py::str query = hv::arg_str(a[1], "query");
        return py::bool_(base_validate(a[0].ptr(), query.ptr()));
    });

    hv::FunctionSpec select_spec =
        hv::function_spec("build_select_query", {"self", "table", "sorting", "filters", "limit", "offset"},
                          {py::none(), py::none(), py::none(), py::none()}, "Common query building logic for all RDBs");
    select_spec.annotations = hv::evaluate_annotations(
        ns, {{"table", "str"},
             {"sorting", "Optional[Union[InferenceDatabaseRecordsSorting, List[InferenceDatabaseRecordsSorting]]]"},
             {"filters", "Optional[List[InferenceDatabaseRecordsFilter]]"},
             {"limit", "Optional[int]"},
             {"offset", "Optional[int]"},
             {"return", "Tuple[str, Dict[str, Any]]"}});
    py::object select = body.method(std::move(select_spec), &build_select_query);

    hv::FunctionSpec schema_spec =
        hv::function_spec("build_schema_query", {"self", "table_name"}, {}, "Build query to fetch table schema information");
    schema_spec.annotations = hv::evaluate_annotations(ns, {{"table_name", "str"}, {"return", "str"}});
    // The argument is checked before the error is raised. Although marked abstract below, the body
    // can still be reached through super().
    py::object schema = body.method(std::move(schema_spec), [](hv::Args a) -> py::object {
        hv::arg_str(a[1], "table_name");
        hv::raise_text(PyExc_NotImplementedError, "Subclass must implement build_schema_query");
    });

    hv::FunctionSpec quote_spec = hv::function_spec("quote_identifier", {"self", "identifier"}, {}, "Quote database identifiers");
    quote_spec.annotations = hv::evaluate_annotations(ns, {{"identifier", "str"}, {"return", "str"}});
    py::object quote = body.method(std::move(quote_spec), [](hv::Args a) -> py::object {
        py::str identifier = hv::arg_str(a[1], "identifier");
        py::object quote_char = hv::getattr(a[0], k_identifier_quote);
        SqlText text;
        base_quote_into(text, quote_char.ptr(), identifier.ptr());
        return text.finish();
    });

    hv::FunctionSpec operator_spec = hv::function_spec("get_operator", {"self", "match_type"}, {}, "Get comparison operator");
    operator_spec.annotations = hv::evaluate_annotations(ns, {{"match_type", "InferenceDatabaseRecordsMatchType"}, {"return", "str"}});
    // The table keeps its own reference to the text; borrowing adds one for the caller. The
    // enumeration members are looked up anew on each call here, while Build caches them for the
    // length of one query.
    py::object get_operator = body.method(std::move(operator_spec), [](hv::Args a) -> py::object {
        return py::reinterpret_borrow<py::object>(kOperatorTable[base_operator(a[1].ptr(), match_members())].text);
    });

    py::object pagination = pagination_function(body, Paging::base);

    // Each copy is released so that the state owns a reference of its own, and the locals remain
    // usable for the class body below. dispatch.cpp compares method functions with these pointers,
    // so the objects must stay alive even if the class attribute is replaced.
    st.base_quote = py::object(quote).release().ptr();
    st.base_get_operator = py::object(get_operator).release().ptr();
    st.base_pagination = py::object(pagination).release().ptr();

    // The ns inside the lambda is the new class's namespace and hides the outer one, which holds
    // the module's names.
    py::object cls = hv::make_class("DBQueryBuilder", py::make_tuple(hv::getattr(m, "ABC")),
                                    "Abstract base class for database-specific query builders", [&](py::object& ns) {
        hv::put(ns, "__init__", init);
        hv::put(ns, "validate_custom_query", validate);
        hv::put(ns, "build_select_query", select);
        // The abstract mark keeps Python from creating instances of a subclass that does not
        // supply its own build_schema_query.
        hv::put(ns, "build_schema_query", hv::abstractmethod(schema));
        hv::put(ns, "quote_identifier", quote);
        hv::put(ns, "get_operator", get_operator);
        hv::put(ns, "add_pagination", pagination);
    });
    m.attr("DBQueryBuilder") = cls;
    return cls;
}

}  // namespace sqlcraft
