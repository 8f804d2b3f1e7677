// Calls of the overridable operations on the builder itself. A subclass
// (native or written in Python) that overrides quote_identifier,
// get_operator or add_pagination must see its own version called; when the
// instance resolves to one of the native functions, its body runs directly
// without the round trip through the interpreter.
#include "text.hpp"

namespace sqlcraft {

namespace {

struct Resolved {
    py::object attr;            // what self.<name> gives
    PyObject* native = nullptr; // the function behind it when bound to self
};

Resolved resolve(PyObject* self, PyObject* name) {
    Resolved r;
    r.attr = hv::steal(PyObject_GetAttr(self, name));
    if (PyMethod_Check(r.attr.ptr()) && PyMethod_GET_SELF(r.attr.ptr()) == self) {
        r.native = PyMethod_GET_FUNCTION(r.attr.ptr());
    }
    return r;
}

}  // namespace

void dispatch_quote(SqlText& out, PyObject* self, PyObject* identifier) {
    const State& st = state();
    Resolved r = resolve(self, st.s_quote_identifier);
    if (r.native == st.base_quote) {
        hv::arg_str(identifier, "identifier");
        base_quote_into(out, self, identifier);
        return;
    }
    if (r.native == st.mssql_quote) {
        hv::arg_str(identifier, "identifier");
        mssql_quote_into(out, identifier);
        return;
    }
    py::object quoted = hv::steal(PyObject_CallOneArg(r.attr.ptr(), identifier));
    out.text_form(quoted.ptr());
}

OperatorText dispatch_get_operator(PyObject* self, PyObject* match_type) {
    const State& st = state();
    Resolved r = resolve(self, st.s_get_operator);
    OperatorText op;
    if (r.native == st.base_get_operator) {
        op.native = kOperators[base_operator(match_type)];
    } else {
        op.other = hv::steal(PyObject_CallOneArg(r.attr.ptr(), match_type));
    }
    return op;
}

py::object dispatch_pagination(SqlText& out, PyObject* self, PyObject* limit, PyObject* offset) {
    const State& st = state();
    Resolved r = resolve(self, st.s_add_pagination);
    if (r.native == st.base_pagination) {
        base_pagination_into(out, self, limit, offset);
        return py::object();
    }
    if (r.native == st.mssql_pagination) {
        mssql_pagination_into(out, limit, offset);
        return py::object();
    }
    if (r.native == st.oracle_pagination) {
        oracle_pagination_into(out, limit, offset);
        return py::object();
    }
    py::object query = out.finish();
    PyObject* args[3] = {query.ptr(), limit, offset};
    return hv::steal(PyObject_Vectorcall(r.attr.ptr(), args, 3, nullptr));
}

}  // namespace sqlcraft
