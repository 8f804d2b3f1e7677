// Calls of the overridable operations on the builder itself. A subclass
// (native or written in Python) that overrides quote_identifier,
// get_operator or add_pagination must see its own version called; when
// `self.<name>` is one of the native functions bound to the builder, its body
// runs directly without the round trip through the interpreter.
#include "text.hpp"

namespace sqlcraft {

MatchMembers match_members() {
    const State& st = state();
    py::object match_types = hv::global(st.globals, k_match_type_enum);
    MatchMembers members;
    for (int i = 0; i < 7; ++i) members.member[i] = hv::getattr(match_types, kOperatorTable[i].member);
    return members;
}

namespace {

// `self.<name>`, as the attribute lookup gives it, and the function behind it
// when that is bound to this very builder (null otherwise; only ever compared
// with the module's own functions, while `attr` holds it).
struct Method {
    py::object attr;
    PyObject* native = nullptr;
};

Method method_of(py::handle self, const hv::Name& name) {
    Method m;
    m.attr = hv::getattr(self, name);
    if (PyMethod_Check(m.attr.ptr()) && PyMethod_GET_SELF(m.attr.ptr()) == self.ptr()) {
        m.native = PyMethod_GET_FUNCTION(m.attr.ptr());
    }
    return m;
}

}  // namespace

const MatchMembers& Build::members() {
    if (!have_members_) {
        members_ = match_members();
        have_members_ = true;
    }
    return members_;
}

// ---- the dispatching calls ---------------------------------------------------------

void dispatch_quote(SqlText& out, Build& build, PyObject* identifier) {
    const State& st = state();
    Method m = method_of(build.self(), k_quote_identifier);
    if (m.native == st.base_quote) {
        hv::arg_str(identifier, "identifier");
        py::object quote = hv::getattr(build.self(), k_identifier_quote);
        base_quote_into(out, quote.ptr(), identifier);
        return;
    }
    if (m.native == st.mssql_quote) {
        hv::arg_str(identifier, "identifier");
        mssql_quote_into(out, identifier);
        return;
    }
    py::object quoted = hv::call(m.attr, {identifier});
    out.text_form(quoted.ptr());
}

OperatorText dispatch_get_operator(Build& build, PyObject* match_type) {
    const State& st = state();
    Method m = method_of(build.self(), k_get_operator);
    OperatorText op;
    if (m.native == st.base_get_operator) {
        op.native = kOperatorTable[base_operator(match_type, build.members())].text.text();
    } else {
        op.other = hv::call(m.attr, {match_type});
    }
    return op;
}

py::object dispatch_pagination(SqlText& out, Build& build, PyObject* limit, PyObject* offset) {
    const State& st = state();
    Method m = method_of(build.self(), k_add_pagination);
    PyObject* self = build.self().ptr();
    if (m.native == st.base_pagination) {
        base_pagination_into(out, self, limit, offset);
        return py::object();
    }
    if (m.native == st.mysql_pagination) return mysql_pagination(out, self, limit, offset);
    if (m.native == st.mssql_pagination) {
        mssql_pagination_into(out, limit, offset);
        return py::object();
    }
    if (m.native == st.oracle_pagination) {
        oracle_pagination_into(out, limit, offset);
        return py::object();
    }
    py::object query = out.finish();
    return hv::call(m.attr, {query, limit, offset});
}

}  // namespace sqlcraft
