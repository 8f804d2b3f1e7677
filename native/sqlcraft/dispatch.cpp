// Calls of the overridable operations on the builder itself. A subclass
// (native or written in Python) that overrides quote_identifier,
// get_operator or add_pagination must see its own version called; when the
// instance resolves to one of the native functions, its body runs directly
// without the round trip through the interpreter.
#include "text.hpp"

namespace sqlcraft {

namespace {

struct Resolved {
    py::object attr;             // the callable
    PyObject* native = nullptr;  // the function behind it when it receives self
    bool unbound = false;        // attr is that function itself, self not bound
};

PyTypeObject* native_function_type() {
    static PyTypeObject* type = hv::function_type();
    return type;
}

Resolved resolve(PyObject* self, PyObject* name) {
    Resolved r;
    PyTypeObject* tp = Py_TYPE(self);
    if (tp->tp_getattro == PyObject_GenericGetAttr) {
        // What `self.<name>` finds without making the bound method: a
        // function on the class, unless the instance's own dict holds the name.
        PyObject* on_type = _PyType_Lookup(tp, name);  // borrowed
        if (on_type != nullptr && Py_TYPE(on_type) == native_function_type()) {
            PyObject* dict = PyObject_GenericGetDict(self, nullptr);
            if (dict == nullptr) {
                PyErr_Clear();
            } else {
                py::object owner = py::reinterpret_steal<py::object>(dict);
                PyObject* shadow = PyDict_GetItemWithError(dict, name);
                if (shadow == nullptr && PyErr_Occurred()) throw py::error_already_set();
                if (shadow == nullptr) {
                    r.native = on_type;
                    r.attr = py::reinterpret_borrow<py::object>(on_type);
                    r.unbound = true;
                    return r;
                }
            }
        }
    }
    r.attr = hv::steal(PyObject_GetAttr(self, name));
    if (PyMethod_Check(r.attr.ptr()) && PyMethod_GET_SELF(r.attr.ptr()) == self) {
        r.native = PyMethod_GET_FUNCTION(r.attr.ptr());
    }
    return r;
}

// Calls what resolve() found with the given arguments after self.
py::object call(const Resolved& r, PyObject* self, std::initializer_list<PyObject*> args) {
    PyObject* argv[4];
    std::size_t n = 0;
    if (r.unbound) argv[n++] = self;
    for (PyObject* a : args) argv[n++] = a;
    return hv::steal(PyObject_Vectorcall(r.attr.ptr(), argv, n, nullptr));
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
    py::object quoted = call(r, self, {identifier});
    out.text_form(quoted.ptr());
}

OperatorText dispatch_get_operator(PyObject* self, PyObject* match_type) {
    const State& st = state();
    Resolved r = resolve(self, st.s_get_operator);
    OperatorText op;
    if (r.native == st.base_get_operator) {
        op.native = kOperators[base_operator(match_type)];
    } else {
        op.other = call(r, self, {match_type});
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
    if (r.native == st.mysql_pagination) {
        mysql_pagination_into(out, self, limit, offset);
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
    return call(r, self, {query.ptr(), limit, offset});
}

}  // namespace sqlcraft
