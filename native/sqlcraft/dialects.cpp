// The five dialect builders. Each one differs from the base only by what it
// overrides: attributes set in __init__, its own validation rule and
// catalogue query, and for SQL Server and Oracle its own quoting or paging.
#include "text.hpp"

#include <algorithm>

namespace sqlcraft {

namespace {

// ---- catalogue queries: text before and after the table name's literal -------
//
// Each one reads the table that the unqualified name in the SELECT resolves
// to, not every table of that name the catalogue holds.

// The relation that the search path finds for the quoted name, as the
// SELECT quotes it.
constexpr char kPostgresSchemaHead[] =
    "\n"
    "            SELECT column_name, data_type, is_nullable\n"
    "            FROM information_schema.columns\n"
    "            WHERE table_name = ";
// to_regclass gives NULL for a name that the search path does not find; no schema equals NULL, so
// the result is then empty rather than an error.
constexpr char kPostgresSchemaTail[] =
    "\n"
    "              AND table_schema = (\n"
    "                  SELECT n.nspname\n"
    "                  FROM pg_catalog.pg_class c\n"
    "                  JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace\n"
    "                  WHERE c.oid = to_regclass(quote_ident(columns.table_name))\n"
    "              )\n"
    "            ORDER BY ordinal_position\n"
    "        ";

// The catalogue's YES or NO is turned into the text 'true' or 'false', as the SQL Server and
// Oracle queries do too; PostgreSQL's query returns the catalogue value unchanged.
constexpr char kMySQLSchemaHead[] =
    "\n"
    "            SELECT column_name, data_type,\n"
    "                   IF(is_nullable = 'YES', 'true', 'false') as is_nullable\n"
    "            FROM information_schema.columns\n"
    "            WHERE table_name = ";
// DATABASE() is NULL while the connection has no default database, and the query then returns no
// rows.
constexpr char kMySQLSchemaTail[] =
    "\n"
    "              AND table_schema = DATABASE()\n"
    "            ORDER BY ordinal_position\n"
    "        ";

// SQL Server's own catalogue; the N prefix keeps names outside the
// database's code page intact. OBJECT_ID resolves the bracketed name as the
// SELECT does (the user's default schema, then dbo).
constexpr char kMSSQLSchemaHead[] =
    "\n"
    "            SELECT COLUMN_NAME as column_name,\n"
    "                   DATA_TYPE as data_type,\n"
    "                   CASE WHEN IS_NULLABLE = 'YES' THEN 'true' ELSE 'false' END as is_nullable\n"
    "            FROM INFORMATION_SCHEMA.COLUMNS\n"
    "            WHERE TABLE_NAME = ";
// QUOTENAME brackets the name before OBJECT_ID parses it, so a dot inside a name is not taken for
// a schema separator. An unresolved name yields NULL and therefore no rows.
constexpr char kMSSQLSchemaTail[] =
    "\n"
    "              AND TABLE_SCHEMA = OBJECT_SCHEMA_NAME(OBJECT_ID(QUOTENAME(TABLE_NAME)))\n"
    "            ORDER BY ORDINAL_POSITION\n"
    "        ";

// Oracle stores names created without quotes in upper case, so employees has to be looked up as
// EMPLOYEES. The text ends inside the call to UPPER, and the tail must begin with its closing
// parenthesis.
constexpr char kOracleSchemaHead[] =
    "\n"
    "            SELECT\n"
    "                column_name,\n"
    "                data_type,\n"
    "                CASE\n"
    "                    WHEN nullable = 'Y' THEN 'true'\n"
    "                    ELSE 'false'\n"
    "                END as is_nullable\n"
    "            FROM all_tab_columns\n"
    "            WHERE table_name = UPPER(";
// The owner test limits the result to the session's current schema; all_tab_columns also lists
// tables of other owners that the user may access.
constexpr char kOracleSchemaTail[] =
    ")\n"
    "              AND owner = SYS_CONTEXT('USERENV', 'CURRENT_SCHEMA')\n"
    "            ORDER BY column_id\n"
    "        ";

// Passed to schema_function as the method's docstring; the other dialects leave that argument at
// its null default.
constexpr const char* kOracleSchemaDoc =
    "\n"
    "        Build query to fetch table schema information for Oracle\n"
    "\n"
    "        Parameters\n"
    "        ----------\n"
    "        table_name : str\n"
    "            Name of the table to get schema for\n"
    "\n"
    "        Returns\n"
    "        -------\n"
    "        str\n"
    "            SQL query to fetch schema information\n"
    "        ";

// How a dialect writes the table name as one string literal. Whether a
// backslash escapes is a server setting for PostgreSQL
// (standard_conforming_strings) and MySQL (NO_BACKSLASH_ESCAPES), so a name
// holding one is written in a form that reads the same under either.
enum class Literal {
    // Used for Oracle. As with the national form, schema_query gives a backslash no special
    // treatment here.
    plain,     // 'name'
    national,  // N'name'
    postgres,  // 'name', or E'name' with backslashes doubled
    mysql,     // 'name', or its UTF-8 bytes in hex
};

// Counts bytes of the UTF-8 form, which is exact for an ASCII c because no byte of a multi-byte
// character falls in the ASCII range. A character outside ASCII must not be passed. The scratch
// string has to live as long as the view, which may point into it.
std::size_t count_char(PyObject* query, char c) {
    std::string scratch;
    bool surrogates = false;
    std::string_view v = utf8_of(query, scratch, surrogates);
    return static_cast<std::size_t>(std::count(v.begin(), v.end(), c));
}

// Joins head, table name literal and tail. The name emp becomes 'emp', or N'emp' in the national
// form. With a backslash, a\b becomes E'a\\b' for PostgreSQL, and for MySQL the hex form of the
// bytes 61 5C 62.
template <std::size_t H, std::size_t T>
py::object schema_query(py::handle table_arg, const char (&head)[H], const char (&tail)[T], Literal form) {
    py::str table = hv::arg_str(table_arg, "table_name");
    // The form is tested first, so the name is scanned for a backslash only in the two dialects
    // where a server setting decides its meaning.
    bool backslash = (form == Literal::postgres || form == Literal::mysql) && count_char(table.ptr(), '\\') != 0;
    SqlText text;
    text.lit(head);
    if (backslash && form == Literal::mysql) {
        // Without the _utf8mb4 introducer MySQL would treat the hex literal as a binary string.
        // Hex digits include no quote, backslash or colon, so this branch needs no further
        // escaping.
        text.lit("_utf8mb4 X'").hex(table.ptr()).lit("'");
    } else {
        if (form == Literal::national) text.lit("N");
        if (backslash) text.lit("E");
        text.lit("'");
        // Taken after the opening quote, so placeholder escaping covers just the name. The head
        // and tail are not passed through it, which matters if a colon is ever added to those
        // constants.
        std::size_t start = text.size();
        text.literal_body(table.ptr(), backslash);
        text.escape_binds_from(start);
        text.lit("'");
    }
    text.lit(tail);
    return text.finish();
}

// The class passed in must be the dialect that defines the method, not the type of self. With the
// latter, a Python subclass would find the same method again and recurse.
void super_init(PyObject* cls, PyObject* self) { call_super(cls, self, k_init, {}); }

// An override further up may return any Python object, so its result is reduced to a truth value.
bool super_validate(PyObject* cls, PyObject* self, PyObject* query) {
    return hv::truth(call_super(cls, self, k_validate_custom_query, {query}));
}

// A dialect's validation: the inherited rule first, then its own.
template <class Rule>
py::object validation(const hv::Body& body, const char* doc, PyObject** cls, Rule rule) {
    hv::FunctionSpec spec = hv::function_spec("validate_custom_query", {"self", "query"}, {}, doc);
    spec.annotations = hv::evaluate_annotations(module_namespace(), {{"query", "str"}, {"return", "bool"}});
    // The lambda keeps the address of the state's class pointer, not its value: the class does not
    // exist yet when its methods are made. make_dialect_classes fills the pointer afterwards, and
    // it is read at call time.
    return body.method(std::move(spec), [cls, rule](hv::Args a) -> py::object {
        py::str query = hv::arg_str(a[1], "query");
        // A refusal by the inherited rule is final; the dialect's rule can only narrow what is
        // accepted, not widen it.
        if (!super_validate(*cls, a[0].ptr(), query.ptr())) return py::bool_(false);
        return py::bool_(rule(query.ptr()));
    });
}

// The maker is a plain function pointer, so the lambdas passed here must capture nothing. Only the
// table argument is forwarded, which means that the builder's attributes have no influence on the
// catalogue query.
py::object schema_function(const hv::Body& body, py::object (*make)(py::handle), const char* doc = nullptr) {
    hv::FunctionSpec spec = hv::function_spec("build_schema_query", {"self", "table_name"}, {}, doc);
    spec.annotations = hv::evaluate_annotations(module_namespace(), {{"table_name", "str"}, {"return", "str"}});
    return body.method(std::move(spec), [make](hv::Args a) -> py::object { return make(a[1]); });
}

// Builds a dialect's __init__ from the inherited one and a step of its own. Like validation, it
// stores the address of the class pointer because the class is created later.
py::object init_function(const hv::Body& body, PyObject** cls, void (*after)(PyObject* self)) {
    hv::FunctionSpec spec = hv::function_spec("__init__", {"self"});
    spec.annotations = hv::evaluate_annotations(module_namespace(), {{"return", "None"}});
    return body.method(std::move(spec), [cls, after](hv::Args a) -> py::object {
        // The inherited __init__ has to run first: it sets all three attributes to their defaults
        // and would otherwise overwrite what the dialect's step assigns.
        super_init(*cls, a[0].ptr());
        after(a[0].ptr());
        return py::none();
    });
}

// Creates a class with base as its single parent and the listed members as its body; whatever is
// not listed is inherited. The lambda refers to members by reference, so it is only valid during
// this call.
py::object dialect(const char* name, const char* doc, py::handle base,
                   std::initializer_list<std::pair<const char*, py::object>> members) {
    return hv::make_class(name, py::make_tuple(base), doc, [&](py::object& ns) {
        for (const auto& member : members) hv::put(ns, member.first, member.second);
    });
}

}  // namespace

// ---- MySQL: OFFSET only after LIMIT ------------------------------------------------

py::object mysql_pagination(SqlText& out, PyObject* self, PyObject* limit, PyObject* offset) {
    // Appends to out and returns a null object, or returns a complete query when another
    // add_pagination had to be called. Callers must check which of the two happened.
    const State& st = state();
    if (limit == Py_None && offset != Py_None) {
        // MySQL refuses an OFFSET without a LIMIT; its manual spells "every
        // remaining row" as the largest row count.
        static PyObject* every_row = hv::check(PyLong_FromUnsignedLongLong(18446744073709551615ULL));
        // An offset of 5 alone thus gives LIMIT 18446744073709551615 OFFSET 5, the limit being
        // 2^64 - 1. The number object is created once and kept, and an overriding parent method
        // receives it as the limit too.
        limit = every_row;
    }
    // Asks whether the next add_pagination after MySQLQueryBuilder in the method order of self is
    // the base's native one. A Python class placed in between by multiple inheritance must be
    // called instead of skipped.
    if (super_is(st.mysql_class, self, k_add_pagination, st.base_pagination)) {
        base_pagination_into(out, self, limit, offset);
        // The null object tells the caller that the query is in out.
        return py::object();
    }
    // The text so far is turned into a Python string for the call, and the answer replaces it
    // entirely; out must not be used afterwards.
    return call_super(st.mysql_class, self, k_add_pagination, {out.finish(), limit, offset});
}

// ---- SQL Server: bracketed names, OFFSET/FETCH paging ------------------------------

void mssql_quote_into(SqlText& out, PyObject* identifier) {
    // Just the closing bracket can end a bracketed name, so it alone is doubled: a]b becomes
    // [a]]b], while an opening bracket stays as it is. The string is created once and kept for the
    // life of the process.
    static PyObject* close = hv::check(PyUnicode_InternFromString("]"));
    out.lit("[").str_doubling(identifier, close).lit("]");
}

// Limit 10 without an offset gives OFFSET 0 ROWS FETCH NEXT 10 ROWS ONLY. A query that has no
// ordering of its own gets ORDER BY (SELECT NULL), which satisfies the syntax without asking for
// any particular order.
void mssql_pagination_into(SqlText& out, PyObject* limit, PyObject* offset) {
    // Leaving the text untouched lets pagination_function return the caller's own string object.
    if (limit == Py_None && offset == Py_None) return;
    // T-SQL takes OFFSET only after ORDER BY, and FETCH only after OFFSET.
    if (!has_top_level_order_by(out.bytes())) out.lit(" ORDER BY (SELECT NULL)");
    out.lit(" OFFSET ");
    // FETCH cannot stand without OFFSET, so a missing offset is written as 0, which skips nothing.
    if (offset == Py_None) {
        out.lit("0");
    } else {
        out.integer(offset);
    }
    out.lit(" ROWS");
    // With an offset alone no FETCH is written, and the server returns all the remaining rows.
    if (limit != Py_None) out.lit(" FETCH NEXT ").integer(limit).lit(" ROWS ONLY");
}

// ---- Oracle and Tibero: ROWNUM nesting ---------------------------------------------

void oracle_pagination_into(SqlText& out, PyObject* limit, PyObject* offset) {
    // Without limit and offset no wrapping takes place, so the result also lacks the extra rnum
    // column.
    if (limit == Py_None && offset == Py_None) return;
    // The wrapper needs text in front of the existing query as well as behind it, so it is built
    // in a second buffer that then replaces out.
    SqlText nested;
    // ROWNUM is assigned as rows leave the innermost query, after its ORDER BY. A condition such
    // as ROWNUM > 20 on that same level would never hold, so the number is exposed as rnum and the
    // lower bound is tested one level further out. Limit 10 with offset 20 keeps ROWNUM up to 30
    // and rnum above 20, which is rows 21 to 30.
    nested.lit("\n")
        .blanks(16).lit("SELECT * FROM (\n")
        .blanks(20).lit("SELECT a.*, ROWNUM rnum FROM (\n")
        .blanks(24).raw(out.bytes()).lit("\n")
        .blanks(20);
    // A lone limit counts from offset 0; a lone offset keeps every row after it.
    if (limit == Py_None) {
        nested.lit(") a\n");
    } else {
        nested.lit(") a WHERE ROWNUM <= ");
        if (offset == Py_None) {
            nested.integer(limit);
        } else {
            // The inner bound counts from the first row of the query, not from the offset, hence
            // the sum of both.
            append_sum(nested, offset, limit);
        }
        nested.lit("\n");
    }
    nested.blanks(16).lit(") WHERE rnum > ");
    if (offset == Py_None) {
        nested.lit("0");
    } else {
        nested.integer(offset);
    }
    nested.lit("\n").blanks(12);
    // Replaces the text in place, so the callers in base_builder.cpp and dispatch.cpp read the
    // result from the same object they passed in.
    out.assign(nested);
}

void make_dialect_classes(py::module_& m, py::handle base) {
    // Each block makes its methods first, then the class, and then stores the class pointer that
    // those methods read through the state. No builder may be created before its block has
    // finished.
    State& st = state();

    {
        // Quoting, operators and paging come from the base. The rule below counts double quotes
        // whatever identifier_quote holds, so it still applies when that attribute has been
        // changed on an instance.
        hv::Body body("PostgreSQLQueryBuilder");
        py::object cls = dialect(
            "PostgreSQLQueryBuilder", nullptr, base,
            {{"__init__", init_function(body, &st.postgres_class,
                                        [](PyObject* self) { hv::setattr(self, k_use_ilike, Py_True); })},
             {"validate_custom_query", validation(body, "PostgreSQL specific query validation", &st.postgres_class,
                                                  [](PyObject* q) { return count_char(q, '"') % 2 == 0; })},
             {"build_schema_query", schema_function(body, [](py::handle t) {
                  return schema_query(t, kPostgresSchemaHead, kPostgresSchemaTail, Literal::postgres);
              })}});
        // The copy gives the state a reference of its own and leaves cls usable for the module
        // attribute.
        st.postgres_class = py::object(cls).release().ptr();
        m.attr("PostgreSQLQueryBuilder") = cls;
    }
    {
        hv::Body body("MySQLQueryBuilder");
        // Made before the class because the same function object must be both its member and the
        // state's mysql_pagination; dispatch_pagination recognises the native method by that
        // identity.
        py::object pagination = pagination_function(body, Paging::mysql);
        py::object cls = dialect(
            "MySQLQueryBuilder", nullptr, base,
            {{"__init__", init_function(body, &st.mysql_class,
                                        [](PyObject* self) {
                                            // The inherited quoting reads this attribute, so names
                                            // come out between backticks without an override of
                                            // quote_identifier.
                                            hv::setattr(self, k_identifier_quote, py::str("`"));
                                        })},
             {"validate_custom_query", validation(body, "MySQL specific query validation", &st.mysql_class,
                                                  [](PyObject* q) { return count_char(q, '`') % 2 == 0; })},
             {"build_schema_query", schema_function(body, [](py::handle t) {
                  return schema_query(t, kMySQLSchemaHead, kMySQLSchemaTail, Literal::mysql);
              })},
             {"add_pagination", pagination}});
        // Released without a copy, unlike the class below: the class already holds its own
        // reference, and the local is not needed again. This has to stay after the call to
        // dialect, since release leaves the local null.
        st.mysql_pagination = pagination.release().ptr();
        st.mysql_class = py::object(cls).release().ptr();
        m.attr("MySQLQueryBuilder") = cls;
    }
    {
        hv::Body body("MSSQLQueryBuilder");
        hv::FunctionSpec quote_spec = hv::function_spec("quote_identifier", {"self", "identifier"});
        quote_spec.annotations = hv::evaluate_annotations(module_namespace(), {{"identifier", "str"}, {"return", "str"}});
        // SQL Server's opening and closing marks differ, which the base's single quote character
        // cannot express. This version does not read identifier_quote, so changing the attribute
        // leaves the brackets in place.
        py::object quote = body.method(std::move(quote_spec), [](hv::Args a) -> py::object {
            py::str identifier = hv::arg_str(a[1], "identifier");
            SqlText text;
            mssql_quote_into(text, identifier.ptr());
            return text.finish();
        });
        py::object pagination = pagination_function(body, Paging::mssql);
        py::object cls = dialect(
            "MSSQLQueryBuilder", nullptr, base,
            {{"__init__", init_function(body, &st.mssql_class,
                                        [](PyObject* self) {
                                            hv::setattr(self, k_identifier_quote, py::str("["));
                                        })},
             {"validate_custom_query", validation(body, "MSSQL specific query validation", &st.mssql_class,
                                                  [](PyObject* q) { return count_char(q, '[') == count_char(q, ']'); })},
             {"build_schema_query", schema_function(body, [](py::handle t) {
                  return schema_query(t, kMSSQLSchemaHead, kMSSQLSchemaTail, Literal::national);
              })},
             {"add_pagination", pagination},
             {"quote_identifier", quote}});
        // dispatch_quote compares against this pointer to run mssql_quote_into directly instead of
        // calling through Python.
        st.mssql_quote = quote.release().ptr();
        st.mssql_pagination = pagination.release().ptr();
        st.mssql_class = py::object(cls).release().ptr();
        m.attr("MSSQLQueryBuilder") = cls;
    }
    {
        hv::Body body("OracleQueryBuilder");
        py::object pagination = pagination_function(body, Paging::oracle);
        py::object cls = dialect(
            "OracleQueryBuilder", nullptr, base,
            {{"__init__", init_function(body, &st.oracle_class,
                                        [](PyObject* self) {
                                            hv::setattr(self, k_identifier_quote, py::str(""));
                                            // The dialect's own add_pagination does not read this.
                                            // It makes the base version add nothing if a subclass
                                            // calls that one directly.
                                            hv::setattr(self, k_supports_limit_offset, Py_False);
                                        })},
             {"validate_custom_query", validation(body, "Oracle specific query validation", &st.oracle_class,
                                                  [](PyObject*) { return true; })},
             {"build_schema_query", schema_function(
                                        body,
                                        [](py::handle t) {
                                            return schema_query(t, kOracleSchemaHead, kOracleSchemaTail, Literal::plain);
                                        },
                                        kOracleSchemaDoc)},
             {"add_pagination", pagination}});
        st.oracle_pagination = pagination.release().ptr();
        st.oracle_class = py::object(cls).release().ptr();
        m.attr("OracleQueryBuilder") = cls;
        // Tibero derives from the Oracle class and adds no members. Its methods are therefore the
        // same function objects, so dispatch still takes the native paths, and their super calls
        // still start from the Oracle class.
        m.attr("TiberoQueryBuilder") = dialect("TiberoQueryBuilder", "Tibero uses Oracle-compatible syntax", cls, {});
    }
}

}  // namespace sqlcraft
