// halvin.inference_services.sqlcraft: SQL text for reading back logged
// inference records, one builder class per database dialect.
//
// The module is initialised once per process, so its state lives in plain
// globals that hold strong references for the life of the process (never
// released: releasing them after interpreter shutdown would touch freed
// objects).
#pragma once

#include "hv/classes.hpp"
#include "hv/pyops.hpp"

namespace sqlcraft {

namespace py = hv::py;

class SqlText;

// Attribute and global names read per call.
inline const hv::Name k_identifier_quote("identifier_quote");
inline const hv::Name k_supports_limit_offset("supports_limit_offset");
inline const hv::Name k_use_ilike("use_ilike");
inline const hv::Name k_quote_identifier("quote_identifier");
inline const hv::Name k_get_operator("get_operator");
inline const hv::Name k_add_pagination("add_pagination");
inline const hv::Name k_validate_custom_query("validate_custom_query");
inline const hv::Name k_init("__init__");
inline const hv::Name k_column_name("column_name");
inline const hv::Name k_match_type("match_type");
inline const hv::Name k_match_value("match_value");
inline const hv::Name k_order_type("order_type");
inline const hv::Name k_value("value");
inline const hv::Name k_builders("_builders");
inline const hv::Name k_match_type_enum("InferenceDatabaseRecordsMatchType");
inline const hv::Name k_sorting_class("InferenceDatabaseRecordsSorting");

// get_operator's table, in its own order (`like` last): the member of the
// match-type enumeration by name, and its operator.
struct OperatorEntry {
    hv::Name member;
    hv::Name text;
};
inline const OperatorEntry kOperatorTable[7] = {
    {hv::Name("eq"), hv::Name("=")},   {hv::Name("ne"), hv::Name("!=")},  {hv::Name("gt"), hv::Name(">")},
    {hv::Name("lt"), hv::Name("<")},   {hv::Name("gte"), hv::Name(">=")}, {hv::Name("lte"), hv::Name("<=")},
    {hv::Name("like"), hv::Name("LIKE")},
};

struct State {
    PyObject* globals = nullptr;    // the module's namespace (dict)
    PyObject* bind_names[64] = {};  // "filter_value_0" ...

    // The native implementations that the dispatch on a builder runs directly
    // when `self.<name>` is exactly one of them bound to the builder.
    PyObject* base_quote = nullptr;
    PyObject* mssql_quote = nullptr;
    PyObject* base_get_operator = nullptr;
    PyObject* base_pagination = nullptr;
    PyObject* mysql_pagination = nullptr;
    PyObject* mssql_pagination = nullptr;
    PyObject* oracle_pagination = nullptr;

    // Each dialect's class, for the super() calls of its methods.
    PyObject* postgres_class = nullptr;
    PyObject* mysql_class = nullptr;
    PyObject* mssql_class = nullptr;
    PyObject* oracle_class = nullptr;
};

State& state();
void init_state(py::module_& m);

// Bind name "filter_value_<index>" (interned for small indexes).
py::object bind_name(Py_ssize_t index);

// The members eq, ne, gt, lt, gte, lte and like of the match-type
// enumeration that the module's namespace binds now.
struct MatchMembers {
    py::object member[7];
    py::handle like() const { return member[6]; }
};
MatchMembers match_members();

// ---- the operations, with the builder's dispatch ----------------------------

// One build_select_query: its builder, whose operations and attributes
// (`self.<name>`) are looked up at each use, as in a method written in Python,
// so that a change made during the build (by an override, say) takes effect
// at once; and the match-type members, looked up once per call, when the call
// first needs them, and held to its end, so that rebinding the module-level
// name reaches the next call and nothing the call runs can free them.
class Build {
public:
    explicit Build(py::handle self) : self_(self) {}
    py::handle self() const { return self_; }
    const MatchMembers& members();

private:
    py::handle self_;
    MatchMembers members_;
    bool have_members_ = false;
};

// self.quote_identifier(identifier), formatted into `out`.
void dispatch_quote(SqlText& out, Build& build, PyObject* identifier);
// self.get_operator(match_type): the native table's text, or the text an
// override returned.
struct OperatorText {
    const char* native = nullptr;
    py::object other;
};
OperatorText dispatch_get_operator(Build& build, PyObject* match_type);
// self.add_pagination(out, limit, offset): a native form works on `out` in
// place and gives an empty object; an override's result is returned as it is.
py::object dispatch_pagination(SqlText& out, Build& build, PyObject* limit, PyObject* offset);

// Native bodies (argument types already checked).
// `quote` is the builder's identifier_quote.
void base_quote_into(SqlText& out, PyObject* quote, PyObject* identifier);
void mssql_quote_into(SqlText& out, PyObject* identifier);
// Index into the operator table of a match type.
int base_operator(PyObject* match_type, const MatchMembers& members);
void base_pagination_into(SqlText& out, PyObject* self, PyObject* limit, PyObject* offset);
// MySQL's own limit, then the add_pagination that follows MySQLQueryBuilder
// in the builder's MRO: the base form on `out` in place (an empty object),
// or whatever another one returns.
py::object mysql_pagination(SqlText& out, PyObject* self, PyObject* limit, PyObject* offset);
void mssql_pagination_into(SqlText& out, PyObject* limit, PyObject* offset);
void oracle_pagination_into(SqlText& out, PyObject* limit, PyObject* offset);
bool base_validate(PyObject* self, PyObject* query);

// super(cls, self).<name>(*args)
py::object call_super(PyObject* cls, PyObject* self, const hv::Name& name, std::initializer_list<py::handle> args);
// Whether super(cls, self).<name> is the module's own function `native`
// bound to self, so that its body may run directly. Looks only where super
// looks (the class dicts after `cls` in type(self)'s MRO); false whenever
// that lookup is not the plain one, so that the caller goes through super().
bool super_is(PyObject* cls, PyObject* self, const hv::Name& name, PyObject* native);

// add_pagination as a function of `body`'s class, with one of the native forms.
enum class Paging { base, mysql, mssql, oracle };
py::object pagination_function(const hv::Body& body, Paging form);

// ---- module parts ------------------------------------------------------------
py::object make_base_class(py::module_& m);
void make_dialect_classes(py::module_& m, py::handle base);
void make_factory(py::module_& m);

// The module's namespace, where annotation texts are evaluated as a `def`
// evaluates them.
py::dict module_namespace();

}  // namespace sqlcraft
