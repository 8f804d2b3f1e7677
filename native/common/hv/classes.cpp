#include "hv/classes.hpp"

namespace hv {

py::object make_class(const ClassSpec& spec, py::tuple bases, const std::function<void(py::object& ns)>& body) {
    static PyObject* prepare_class = nullptr;
    if (prepare_class == nullptr) prepare_class = import_from("types", "prepare_class").release().ptr();
    py::str name(spec.name);
    py::tuple prepared = py::reinterpret_steal<py::tuple>(
        check(PyObject_CallFunctionObjArgs(prepare_class, name.ptr(), bases.ptr(), spec.kwds.ptr(), nullptr)));
    py::object meta = prepared[0];
    py::object ns = prepared[1];
    py::object kwds = prepared[2];
    const std::string& module = spec.module.empty() ? current_module() : spec.module;
    put(ns, "__module__", py::str(module));
    put(ns, "__qualname__", py::str(spec.qualname.empty() ? spec.name : spec.qualname));
    if (spec.doc != nullptr) put(ns, "__doc__", py::str(spec.doc));
    body(ns);
    py::tuple args = py::make_tuple(name, bases, ns);
    return steal(PyObject_Call(meta.ptr(), args.ptr(), kwds.ptr()));
}

void attach(py::handle cls, const std::vector<std::pair<const char*, py::object>>& members) {
    for (const auto& item : members) {
        if (PyObject_SetAttrString(cls.ptr(), item.first, item.second.ptr()) < 0) throw py::error_already_set();
    }
    refresh_abstract(cls);
}

void refresh_abstract(py::handle cls) {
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
    ClassSpec spec;
    spec.name = name;
    spec.qualname = owner_qualname + "." + name;
    return make_class(spec, py::tuple(), [&](py::object& ns) {
        for (const auto& item : attrs) put(ns, item.first, item.second);
    });
}

PyObject* init_module(PyModuleDef* def, void (*body)(py::module_&)) noexcept {
    PyObject* raw = PyModule_Create(def);
    if (raw == nullptr) return nullptr;
    py::module_ m = py::reinterpret_steal<py::module_>(raw);
    bool registered = false;
    py::object full_name;
    try {
        full_name = m.attr("__name__");
        set_current_module(full_name.cast<std::string>());
        py::dict modules = py::reinterpret_borrow<py::dict>(PyImport_GetModuleDict());
        if (!modules.contains(full_name)) {
            modules[full_name] = m;
            registered = true;
        }
        body(m);
        set_current_module("");
        return m.release().ptr();
    } catch (...) {
        set_python_error_from_current_exception();
        set_current_module("");
        if (registered) {
            PyObject *type, *value, *tb;
            PyErr_Fetch(&type, &value, &tb);
            if (PyDict_DelItem(PyImport_GetModuleDict(), full_name.ptr()) < 0) PyErr_Clear();
            PyErr_Restore(type, value, tb);
        }
        return nullptr;
    }
}

}  // namespace hv
