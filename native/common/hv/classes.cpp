/*
 * Creates Python classes from native code by driving the interpreter's own class protocol, and
 * changes classes that already exist. make_class runs the whole sequence and nested_class is a
 * short form of it. attach sets members on a finished class and then passes it to
 * refresh_abstract, which uses the interpreter's abc helper or the local fallback. A failing C-API
 * call surfaces as py::error_already_set.
 */
#include "hv/classes.hpp"

#include "hv/pyops.hpp"

namespace hv {

py::object make_class(const std::string& qualname, py::tuple bases, const char* doc,
                      const std::function<void(py::object& ns)>& body) {
    static PyObject* prepare_class = nullptr;
    // The reference is released into a raw static, so no destructor touches it at process exit. A
    // failed import leaves the pointer null and the next call tries again.
    if (prepare_class == nullptr) prepare_class = import_from("types", "prepare_class").release().ptr();
    // "Owner.Inner" has its last dot at 5, so the name is substr(6), "Inner"; without a dot the
    // whole string is used.
    std::size_t dot = qualname.rfind('.');
    py::str name(dot == std::string::npos ? qualname : qualname.substr(dot + 1));
    py::tuple prepared = py::reinterpret_steal<py::tuple>(
        check(PyObject_CallFunctionObjArgs(prepare_class, name.ptr(), bases.ptr(), nullptr)));
    py::object meta = prepared[0];
    py::object ns = prepared[1];
    py::object kwds = prepared[2];
    put(ns, "__module__", py::str(current_module()));
    put(ns, "__qualname__", py::str(qualname));
    if (doc != nullptr) put(ns, "__doc__", py::str(doc));
    body(ns);
    // Packed only after the body has run, so the metaclass receives the filled namespace.
    py::tuple args = py::make_tuple(name, bases, ns);
    return steal(PyObject_Call(meta.ptr(), args.ptr(), kwds.ptr()));
}

void attach(py::handle cls, const std::vector<std::pair<const char*, py::object>>& members) {
    for (const auto& item : members) {
        if (PyObject_SetAttrString(cls.ptr(), item.first, item.second.ptr()) < 0) throw py::error_already_set();
    }
    // Runs once, after the last member is set; if setting one throws, the earlier ones stay and
    // this step is skipped.
    refresh_abstract(cls);
}

namespace {

bool is_abstract(py::handle value) {
    return truth(getattr_or(value, "__isabstractmethod__", py::bool_(false)));
}

// What abc.update_abstractmethods computes, for interpreters without it.
void update_abstractmethods(py::handle cls) {
    py::str key("__abstractmethods__");
    PyObject* current = PyObject_GetAttr(cls.ptr(), key.ptr());
    if (current == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return;  // not an abstract base class
    }
    // Only the attribute's presence matters; its old contents are computed afresh below.
    Py_DECREF(current);
    py::set abstracts;
    py::object bases = hv::getattr(cls, "__bases__");
    for (py::handle base : bases) {
        py::object names = getattr_or(base, key, py::none());
        if (names.is_none()) continue;
        for (py::handle name : names) {
            // Looked up on the class, not the base: if a base lists "run" and the class overrides
            // it with a concrete method, "run" drops out.
            if (is_abstract(getattr_or(cls, name, py::none()))) abstracts.add(name);
        }
    }
    // A snapshot of the namespace: reading a flag can run code.
    py::object items = steal(PyMapping_Items(hv::getattr(cls, "__dict__").ptr()));
    for (py::handle item : items) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        if (is_abstract(pair[1])) abstracts.add(pair[0]);
    }
    py::object frozen = steal(PyFrozenSet_New(abstracts.ptr()));
    // Setting this attribute also updates the type's internal abstract flag, which object.__new__
    // checks; an empty set makes the class instantiable.
    if (PyObject_SetAttr(cls.ptr(), key.ptr(), frozen.ptr()) < 0) throw py::error_already_set();
}

}  // namespace

void refresh_abstract(py::handle cls) {
    if (!compat::kHasUpdateAbstractmethods) {
        update_abstractmethods(cls);
        return;
    }
    static PyObject* update = nullptr;
    if (update == nullptr) update = import_from("abc", "update_abstractmethods").release().ptr();
    steal(PyObject_CallOneArg(update, cls.ptr()));
}

py::dict annotations(std::initializer_list<std::pair<const char*, const char*>> items) {
    py::dict d;
    for (const auto& item : items) d[py::str(item.first)] = py::str(item.second);
    return d;
}

py::object decorate(py::handle factory, py::tuple args, py::handle fn, py::dict kwargs) {
    py::object decorator = steal(PyObject_Call(factory.ptr(), args.ptr(), kwargs.ptr()));
    return steal(PyObject_CallOneArg(decorator.ptr(), fn.ptr()));
}

py::object nested_class(const std::string& owner_qualname, const char* name,
                        std::initializer_list<std::pair<const char*, py::object>> attrs) {
    // Capturing attrs by reference works because make_class calls the body before it returns.
    return make_class(owner_qualname + "." + name, py::tuple(), nullptr, [&](py::object& ns) {
        for (const auto& item : attrs) put(ns, item.first, item.second);
    });
}

}  // namespace hv
