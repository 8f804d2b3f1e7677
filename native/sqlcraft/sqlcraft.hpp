// halvin.inference_services.sqlcraft: SQL text for reading back logged
// inference records, one builder class per database dialect.
//
// The module is initialised once per process, so its state lives in plain
// globals that hold strong references for the life of the process (never
// released: releasing them after interpreter shutdown would touch freed
// objects).
#pragma once

#include "hv/classes.hpp"

#include <cstdint>

namespace sqlcraft {

namespace py = hv::py;

class SqlText;

struct State {
    PyObject* globals = nullptr;  // the module's namespace (dict)

    // Interned attribute and global names.
    PyObject* s_identifier_quote = nullptr;
    PyObject* s_supports_limit_offset = nullptr;
    PyObject* s_use_ilike = nullptr;
    PyObject* s_quote_identifier = nullptr;
    PyObject* s_get_operator = nullptr;
    PyObject* s_add_pagination = nullptr;
    PyObject* s_validate_custom_query = nullptr;
    PyObject* s_init = nullptr;
    PyObject* s_column_name = nullptr;
    PyObject* s_match_type = nullptr;
    PyObject* s_match_value = nullptr;
    PyObject* s_order_type = nullptr;
    PyObject* s_value = nullptr;
    PyObject* s_get = nullptr;
    PyObject* s_builders = nullptr;
    PyObject* s_getattribute = nullptr;
    PyObject* s_match_type_enum = nullptr;  // "InferenceDatabaseRecordsMatchType"
    PyObject* s_sorting_class = nullptr;    // "InferenceDatabaseRecordsSorting"
    PyObject* s_operator_members[7] = {};   // eq, ne, gt, lt, gte, lte, like
    PyObject* operators[7] = {};            // "=", "!=", ...
    PyObject* bind_names[64] = {};          // "filter_value_0" ...
    PyObject* type_getattribute = nullptr;    // type.__getattribute__
    PyObject* object_getattribute = nullptr;  // object.__getattribute__
    PyObject* enum_value = nullptr;           // enum.Enum.__dict__["value"]
    PyObject* enum_value_fget = nullptr;      // and its getter
    PyObject* s_fget = nullptr;
    PyObject* s_value_slot = nullptr;         // "_value_"

    // The native implementations that the dispatch on a builder may call
    // directly when the instance would resolve to exactly these objects.
    PyObject* base_quote = nullptr;
    PyObject* mssql_quote = nullptr;
    PyObject* base_get_operator = nullptr;
    PyObject* base_pagination = nullptr;
    PyObject* mysql_pagination = nullptr;
    PyObject* mssql_pagination = nullptr;
    PyObject* oracle_pagination = nullptr;
};

State& state();
void init_state(py::module_& m);

// The value that module-level name `name` is bound to right now (NameError
// when unbound), so that rebinding a name takes effect for later calls.
py::object global(PyObject* name);

// getattr(cls, name) for a class whose metaclass adds only a __getattr__ hook
// (the enumeration metaclass does): asks type.__getattribute__ directly and
// falls back to the full lookup when that fails. `direct` tells whether the
// answer came from type.__getattribute__ alone.
py::object class_attr(PyObject* cls, PyObject* name, bool* direct = nullptr);

// The members eq, ne, gt, lt, gte, lte and like of the match-type
// enumeration that the module's namespace binds right now.
// On a cache hit `member` points into the cache (borrowed: compare at once,
// take a reference before running any Python code); otherwise `held` owns them.
struct MatchMembers {
    py::object held[7];
    PyObject* member[7] = {};
    PyObject* like() const { return member[6]; }
};
void match_members(MatchMembers& out);

// getattr(obj, name) for the caller's records: a model class that adds only a
// __getattr__ hook costs the interpreter two extra class lookups per read;
// when its __getattribute__ is object's own, that one is asked directly.
py::object record_attr(PyObject* obj, PyObject* name);

// obj.value, for a sort order: an enumeration member's value is read the way
// the standard enumeration's own `value` property reads it, without its two
// Python-level calls, as long as that property and its getter are the
// standard ones; anything else goes through the ordinary lookup.
py::object order_value(PyObject* obj);

// Bind name "filter_value_<index>" (interned for small indexes).
py::object bind_name(Py_ssize_t index);

// The interpreter tags a class with a new version whenever an attribute of it
// or of a base is set or deleted (its own attribute cache relies on this); 0
// when it has none at the moment.
inline unsigned valid_tag(PyTypeObject* tp) {
#if PY_VERSION_HEX < 0x030C0000
    if (!PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG)) return 0;
#endif
    return tp->tp_version_tag;
}

// Dictionaries carry a version that changes with every modification up to
// Python 3.11; later versions go without the caches that rely on it.
#if PY_VERSION_HEX < 0x030C0000
#define SQLCRAFT_DICT_VERSIONS 1
inline std::uint64_t dict_version(PyObject* dict) { return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag; }
#endif

// ---- the operations, with the builder's dispatch ----------------------------

// The builder one build_select_query works on. It answers `self.<name>` for
// the overridable operations and `self.identifier_quote` exactly as the
// attribute lookup would, and keeps each answer while neither the builder's
// class nor its instance dict has changed, so a long statement looks them up
// once instead of once per name.
class Builder {
public:
    enum Op { quote = 0, get_operator = 1, paging = 2 };
    struct Method {
        py::object attr;             // the callable
        PyObject* native = nullptr;  // the function behind it when it receives self
        bool unbound = false;        // attr is that function itself, self not bound
    };

    explicit Builder(PyObject* self) : self_(self) {}
    PyObject* self() const { return self_; }
    const Method& method(Op op);
    py::object identifier_quote();

private:
    bool unchanged();
    void forget();
    void remember();

    PyObject* self_;
    py::object type_;
    unsigned tag_ = 0;
    py::object dict_;
    std::uint64_t version_ = 0;
    bool snapshot_ = false;
    Method methods_[3];
    bool have_method_[3] = {};
    py::object quote_;
    bool have_quote_ = false;
};

// self.quote_identifier(identifier), formatted into `out`.
void dispatch_quote(SqlText& out, Builder& self, PyObject* identifier);
// self.get_operator(match_type): the native table's text, or the text an
// override returned.
struct OperatorText {
    const char* native = nullptr;
    py::object other;
};
OperatorText dispatch_get_operator(Builder& self, PyObject* match_type);
// self.add_pagination(out, limit, offset): a native form works on `out` in
// place and gives an empty object; an override's result is returned as it is.
py::object dispatch_pagination(SqlText& out, Builder& self, PyObject* limit, PyObject* offset);

// Native bodies (argument types already checked).
// `quote` is the builder's identifier_quote.
void base_quote_into(SqlText& out, PyObject* quote, PyObject* identifier);
void mssql_quote_into(SqlText& out, PyObject* identifier);
// Index into the operator table (State::operators) of a match type.
int base_operator(PyObject* match_type);
extern const char* const kOperators[7];
void base_pagination_into(SqlText& out, PyObject* self, PyObject* limit, PyObject* offset);
void mysql_pagination_into(SqlText& out, PyObject* self, PyObject* limit, PyObject* offset);
void mssql_pagination_into(SqlText& out, PyObject* limit, PyObject* offset);
void oracle_pagination_into(SqlText& out, PyObject* limit, PyObject* offset);
bool base_validate(PyObject* self, PyObject* query);

// super(cls, self).<name>(*args)
py::object call_super(PyObject* cls, PyObject* self, PyObject* name, std::initializer_list<PyObject*> args);

// add_pagination as a function of `body`'s class, with one of the native forms.
enum class Paging { base, mysql, mssql, oracle };
py::object pagination_function(const hv::Body& body, Paging form);

// ---- module parts ------------------------------------------------------------
py::object make_base_class(py::module_& m);
void make_dialect_classes(py::module_& m, py::handle base);
void make_factory(py::module_& m);

// Sets __annotations__ and a matching __signature__ on a function, from type
// texts evaluated in the module's namespace (as a `def` with annotations
// would evaluate them).
void annotate(py::handle fn, std::initializer_list<std::pair<const char*, const char*>> items);

}  // namespace sqlcraft
