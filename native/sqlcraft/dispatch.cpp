// Calls of the overridable operations on the builder itself. A subclass
// (native or written in Python) that overrides quote_identifier,
// get_operator or add_pagination must see its own version called; when the
// instance resolves to one of the native functions, its body runs directly
// without the round trip through the interpreter.
#include "text.hpp"

namespace sqlcraft {

namespace {

PyTypeObject* native_function_type() {
    static PyTypeObject* type = hv::function_type();
    return type;
}

// The instance's own dict (made if it has none yet), or null when it has none at all.
py::object instance_dict(PyObject* self) {
    PyObject* dict = PyObject_GenericGetDict(self, nullptr);
    if (dict == nullptr) PyErr_Clear();
    return py::reinterpret_steal<py::object>(dict);
}

// `self.<name>` for an operation. A plain function found on the class (ours or
// one written in Python) and not shadowed by the instance's dict is kept
// unbound, which is what the attribute lookup would bind; `stable` tells that
// the answer depends only on the class and the instance dict.
Builder::Method resolve(PyObject* self, PyObject* name, bool& stable) {
    Builder::Method m;
    stable = false;
    PyTypeObject* tp = Py_TYPE(self);
    if (tp->tp_getattro == PyObject_GenericGetAttr) {
        PyObject* on_type = _PyType_Lookup(tp, name);  // borrowed
        if (on_type != nullptr && (Py_TYPE(on_type) == native_function_type() || PyFunction_Check(on_type))) {
            py::object dict = instance_dict(self);
            if (dict) {
                PyObject* shadow = PyDict_GetItemWithError(dict.ptr(), name);
                if (shadow == nullptr && PyErr_Occurred()) throw py::error_already_set();
                if (shadow == nullptr) {
                    m.native = on_type;
                    m.attr = py::reinterpret_borrow<py::object>(on_type);
                    m.unbound = true;
                    stable = true;
                    return m;
                }
            }
        }
    }
    m.attr = hv::steal(PyObject_GetAttr(self, name));
    if (PyMethod_Check(m.attr.ptr()) && PyMethod_GET_SELF(m.attr.ptr()) == self) {
        m.native = PyMethod_GET_FUNCTION(m.attr.ptr());
    }
    return m;
}

// Calls what resolve() found with the given arguments after self.
py::object call(const Builder::Method& m, PyObject* self, std::initializer_list<PyObject*> args) {
    PyObject* argv[4];
    std::size_t n = 0;
    if (m.unbound) argv[n++] = self;
    for (PyObject* a : args) argv[n++] = a;
    return hv::steal(PyObject_Vectorcall(m.attr.ptr(), argv, n, nullptr));
}

}  // namespace

// ---- Builder ------------------------------------------------------------------------

bool Builder::unchanged() {
#ifdef SQLCRAFT_DICT_VERSIONS
    if (!snapshot_) return false;
    PyTypeObject* tp = Py_TYPE(self_);
    if (reinterpret_cast<PyObject*>(tp) != type_.ptr() || tp->tp_getattro != PyObject_GenericGetAttr ||
        valid_tag(tp) != tag_) {
        return false;
    }
    py::object dict = instance_dict(self_);
    return dict.ptr() == dict_.ptr() && dict && dict_version(dict.ptr()) == version_;
#else
    return false;
#endif
}

void Builder::forget() {
    snapshot_ = false;
    for (bool& have : have_method_) have = false;
    have_quote_ = false;
}

// Takes the state that the answers just looked up depend on.
void Builder::remember() {
#ifdef SQLCRAFT_DICT_VERSIONS
    PyTypeObject* tp = Py_TYPE(self_);
    type_ = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(tp));
    tag_ = valid_tag(tp);
    dict_ = instance_dict(self_);
    version_ = dict_ ? dict_version(dict_.ptr()) : 0;
    snapshot_ = tag_ != 0 && dict_;
#endif
}

const Builder::Method& Builder::method(Op op) {
    bool valid = unchanged();
    if (valid && have_method_[op]) return methods_[op];
    if (!valid) forget();
    static PyObject* const* names[3] = {&state().s_quote_identifier, &state().s_get_operator,
                                        &state().s_add_pagination};
    bool stable = false;
    methods_[op] = resolve(self_, *names[op], stable);
    if (stable) {
        if (!snapshot_) remember();
        have_method_[op] = snapshot_;
    }
    return methods_[op];
}

py::object Builder::identifier_quote() {
    bool valid = unchanged();
    if (valid && have_quote_) return quote_;
    if (!valid) forget();
    PyObject* name = state().s_identifier_quote;
    PyTypeObject* tp = Py_TYPE(self_);
    // An instance attribute that no class attribute of the name can override
    // is the dict's entry, unchanged while the dict is.
    if (tp->tp_getattro == PyObject_GenericGetAttr && _PyType_Lookup(tp, name) == nullptr) {
        py::object dict = instance_dict(self_);
        PyObject* value = dict ? PyDict_GetItemWithError(dict.ptr(), name) : nullptr;
        if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
        if (value != nullptr) {
            quote_ = py::reinterpret_borrow<py::object>(value);
            if (!snapshot_) remember();
            have_quote_ = snapshot_;
            return quote_;
        }
    }
    quote_ = hv::steal(PyObject_GetAttr(self_, name));
    have_quote_ = false;
    return quote_;
}

// ---- the dispatching calls ---------------------------------------------------------

void dispatch_quote(SqlText& out, Builder& self, PyObject* identifier) {
    const State& st = state();
    const Builder::Method& m = self.method(Builder::quote);
    if (m.native == st.base_quote) {
        hv::arg_str(identifier, "identifier");
        base_quote_into(out, self.identifier_quote().ptr(), identifier);
        return;
    }
    if (m.native == st.mssql_quote) {
        hv::arg_str(identifier, "identifier");
        mssql_quote_into(out, identifier);
        return;
    }
    Builder::Method held = m;  // the call may run code that looks it up again
    py::object quoted = call(held, self.self(), {identifier});
    out.text_form(quoted.ptr());
}

OperatorText dispatch_get_operator(Builder& self, PyObject* match_type) {
    const State& st = state();
    const Builder::Method& m = self.method(Builder::get_operator);
    OperatorText op;
    if (m.native == st.base_get_operator) {
        op.native = kOperators[base_operator(match_type)];
    } else {
        Builder::Method held = m;
        op.other = call(held, self.self(), {match_type});
    }
    return op;
}

py::object dispatch_pagination(SqlText& out, Builder& self, PyObject* limit, PyObject* offset) {
    const State& st = state();
    Builder::Method m = self.method(Builder::paging);
    if (m.native == st.base_pagination) {
        base_pagination_into(out, self.self(), limit, offset);
        return py::object();
    }
    if (m.native == st.mysql_pagination) {
        mysql_pagination_into(out, self.self(), limit, offset);
        return py::object();
    }
    if (m.native == st.mssql_pagination) {
        mssql_pagination_into(out, limit, offset);
        return py::object();
    }
    if (m.native == st.oracle_pagination) {
        oracle_pagination_into(out, limit, offset);
        return py::object();
    }
    py::object query = out.finish();
    return call(m, self.self(), {query.ptr(), limit, offset});
}

}  // namespace sqlcraft
