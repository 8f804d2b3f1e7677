#include "sqlcraft.hpp"

#include <string>
#include <vector>

namespace sqlcraft {

namespace {

State g_state;

PyObject* intern(const char* text) { return hv::check(PyUnicode_InternFromString(text)); }

}  // namespace

State& state() { return g_state; }

void init_state(py::module_& m) {
    State& s = g_state;
    s.globals = py::reinterpret_borrow<py::object>(PyModule_GetDict(m.ptr())).release().ptr();
    s.s_identifier_quote = intern("identifier_quote");
    s.s_supports_limit_offset = intern("supports_limit_offset");
    s.s_use_ilike = intern("use_ilike");
    s.s_quote_identifier = intern("quote_identifier");
    s.s_get_operator = intern("get_operator");
    s.s_add_pagination = intern("add_pagination");
    s.s_validate_custom_query = intern("validate_custom_query");
    s.s_init = intern("__init__");
    s.s_column_name = intern("column_name");
    s.s_match_type = intern("match_type");
    s.s_match_value = intern("match_value");
    s.s_order_type = intern("order_type");
    s.s_value = intern("value");
    s.s_get = intern("get");
    s.s_builders = intern("_builders");
    s.s_getattribute = intern("__getattribute__");
    s.s_match_type_enum = intern("InferenceDatabaseRecordsMatchType");
    s.s_sorting_class = intern("InferenceDatabaseRecordsSorting");
    // The operator table in its own order; `like` last.
    const char* members[7] = {"eq", "ne", "gt", "lt", "gte", "lte", "like"};
    const char* operators[7] = {"=", "!=", ">", "<", ">=", "<=", "LIKE"};
    for (int i = 0; i < 7; ++i) {
        s.s_operator_members[i] = intern(members[i]);
        s.operators[i] = intern(operators[i]);
    }
    for (int i = 0; i < 64; ++i) s.bind_names[i] = intern(("filter_value_" + std::to_string(i)).c_str());
    s.type_getattribute =
        hv::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(&PyType_Type), s.s_getattribute)).release().ptr();
    s.s_fget = intern("fget");
    s.s_value_slot = intern("_value_");
    {
        py::object enum_class = hv::import_from("enum", "Enum");
        py::object descr = hv::borrow(PyDict_GetItemWithError(
            reinterpret_cast<PyTypeObject*>(enum_class.ptr())->tp_dict, s.s_value));
        s.enum_value_fget = hv::steal(PyObject_GetAttr(descr.ptr(), s.s_fget)).release().ptr();
        s.enum_value = descr.release().ptr();
    }
    s.object_getattribute =
        hv::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(&PyBaseObject_Type), s.s_getattribute)).release().ptr();
}

namespace {

// The last answers for the names looked up on every call, with the version
// of the namespace they were read from.
struct GlobalSlot {
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    std::uint64_t version = 0;
};
GlobalSlot g_globals[2];

}  // namespace

py::object global(PyObject* name) {
#ifdef SQLCRAFT_DICT_VERSIONS
    std::uint64_t version = dict_version(g_state.globals);
    for (GlobalSlot& slot : g_globals) {
        if (slot.name == name && slot.value != nullptr && slot.version == version) {
            return py::reinterpret_borrow<py::object>(slot.value);
        }
    }
#endif
    PyObject* value = PyDict_GetItemWithError(g_state.globals, name);  // borrowed
    if (value == nullptr) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        throw py::error_already_set();
    }
#ifdef SQLCRAFT_DICT_VERSIONS
    for (GlobalSlot& slot : g_globals) {
        if (slot.name == nullptr || slot.name == name) {
            Py_INCREF(value);
            Py_XSETREF(slot.value, value);
            slot.name = name;
            slot.version = version;
            break;
        }
    }
#endif
    return py::reinterpret_borrow<py::object>(value);
}

py::object class_attr(PyObject* cls, PyObject* name, bool* direct) {
    getattrofunc type_getattro = PyType_Type.tp_getattro;
    PyTypeObject* meta = Py_TYPE(cls);
    if (direct != nullptr) *direct = false;
    if (meta->tp_getattro == type_getattro) {
        py::object found = hv::steal(type_getattro(cls, name));
        if (direct != nullptr) *direct = true;
        return found;
    }
    if (PyType_Check(cls)) {
        // A metaclass with __getattr__ sends every lookup through a slow
        // Python-level call of __getattribute__; when that is type's own,
        // calling it directly gives the same answer.
        py::object getattribute =
            hv::steal(type_getattro(reinterpret_cast<PyObject*>(meta), g_state.s_getattribute));
        if (getattribute.ptr() == g_state.type_getattribute) {
            PyObject* found = type_getattro(cls, name);
            if (found != nullptr) {
                if (direct != nullptr) *direct = true;
                return py::reinterpret_steal<py::object>(found);
            }
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
        }
    }
    return hv::steal(PyObject_GetAttr(cls, name));
}

namespace {

// Members read through type.__getattribute__ stay valid while the version
// tags of the class and of its metaclass are unchanged.
struct MemberCache {
    PyObject* cls = nullptr;
    unsigned cls_tag = 0;
    PyTypeObject* meta = nullptr;
    unsigned meta_tag = 0;
    PyObject* member[7] = {};
};
MemberCache g_members;

}  // namespace

void match_members(MatchMembers& out) {
    py::object cls = global(g_state.s_match_type_enum);
    MemberCache& c = g_members;
    if (cls.ptr() == c.cls && PyType_Check(c.cls)) {
        PyTypeObject* tp = reinterpret_cast<PyTypeObject*>(c.cls);
        unsigned tag = valid_tag(tp);
        if (tag != 0 && tag == c.cls_tag && Py_TYPE(c.cls) == c.meta && valid_tag(c.meta) == c.meta_tag) {
            for (int i = 0; i < 7; ++i) out.member[i] = c.member[i];
            return;
        }
    }
    bool all_direct = true;
    for (int i = 0; i < 7; ++i) {
        bool direct = false;
        out.held[i] = class_attr(cls.ptr(), g_state.s_operator_members[i], &direct);
        out.member[i] = out.held[i].ptr();
        all_direct = all_direct && direct;
    }
    if (!all_direct || !PyType_Check(cls.ptr())) return;
    PyTypeObject* tp = reinterpret_cast<PyTypeObject*>(cls.ptr());
    unsigned tag = valid_tag(tp);
    unsigned meta_tag = valid_tag(Py_TYPE(cls.ptr()));
    if (tag == 0 || meta_tag == 0) return;
    Py_XDECREF(c.cls);
    for (int i = 0; i < 7; ++i) Py_XDECREF(c.member[i]);
    c.cls = cls.release().ptr();
    c.cls_tag = tag;
    c.meta = Py_TYPE(c.cls);
    c.meta_tag = meta_tag;
    for (int i = 0; i < 7; ++i) c.member[i] = py::object(out.held[i]).release().ptr();
}

py::object record_attr(PyObject* obj, PyObject* name) {
    PyTypeObject* tp = Py_TYPE(obj);
    if (tp->tp_getattro != PyObject_GenericGetAttr &&
        _PyType_Lookup(tp, g_state.s_getattribute) == g_state.object_getattribute) {
        PyObject* found = PyObject_GenericGetAttr(obj, name);
        if (found != nullptr) return py::reinterpret_steal<py::object>(found);
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();  // the full lookup below gives __getattr__ its turn
    }
    return hv::steal(PyObject_GetAttr(obj, name));
}

py::object order_value(PyObject* obj) {
    const State& st = g_state;
    PyTypeObject* tp = Py_TYPE(obj);
    // `value` is a data descriptor, so the instance's dict cannot shadow it.
    if (tp->tp_getattro == PyObject_GenericGetAttr && _PyType_Lookup(tp, st.s_value) == st.enum_value) {
        py::object fget = hv::steal(PyObject_GetAttr(st.enum_value, st.s_fget));
        if (fget.ptr() == st.enum_value_fget) return hv::steal(PyObject_GetAttr(obj, st.s_value_slot));
    }
    return hv::steal(PyObject_GetAttr(obj, st.s_value));
}

py::object bind_name(Py_ssize_t index) {
    if (index < 64) return py::reinterpret_borrow<py::object>(g_state.bind_names[index]);
    return hv::steal(PyUnicode_FromFormat("filter_value_%zd", index));
}

py::object call_super(PyObject* cls, PyObject* self, PyObject* name, std::initializer_list<PyObject*> args) {
    py::object sup = hv::steal(
        PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type), cls, self, nullptr));
    py::object method = hv::steal(PyObject_GetAttr(sup.ptr(), name));
    std::vector<PyObject*> argv(args);
    return hv::steal(PyObject_Vectorcall(method.ptr(), argv.data(), argv.size(), nullptr));
}

void annotate(py::handle fn, std::initializer_list<std::pair<const char*, const char*>> items) {
    py::dict annotations;
    for (const auto& item : items) {
        annotations[py::str(item.first)] =
            hv::steal(PyRun_String(item.second, Py_eval_input, g_state.globals, g_state.globals));
    }
    if (PyObject_SetAttrString(fn.ptr(), "__annotations__", annotations.ptr()) < 0) throw py::error_already_set();

    // The native function reports its parameters through __signature__;
    // give that one the annotations too, as inspect shows them for a def.
    py::object sig = hv::getattr(fn, "__signature__");
    py::object empty = hv::import_from("inspect", "Parameter").attr("empty");
    py::list params;
    for (py::handle p : sig.attr("parameters").attr("values")()) {
        py::object name = p.attr("name");
        py::object ann = annotations.contains(name) ? py::object(annotations[name]) : empty;
        params.append(p.attr("replace")(py::arg("annotation") = ann));
    }
    py::object ret = annotations.contains("return") ? py::object(annotations["return"]) : hv::getattr(sig, "empty");
    py::object annotated = sig.attr("replace")(py::arg("parameters") = params, py::arg("return_annotation") = ret);
    if (PyObject_SetAttrString(fn.ptr(), "__signature__", annotated.ptr()) < 0) throw py::error_already_set();
}

}  // namespace sqlcraft
