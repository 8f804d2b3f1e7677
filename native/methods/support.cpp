// Name lookup, calls, messages, records and `with` blocks shared by the operations.
#include "methods.hpp"

namespace methods {

namespace {

const char* const kEmptyResponse = "Server returned an empty response";

// Special-method lookup as the `with` statement does it: on the type, then
// bound to the instance.
py::object special_method(py::handle manager, const char* name) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(manager.ptr()));
    PyObject* attr = PyObject_GetAttrString(type, name);
    if (attr == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        hv::raise(PyExc_TypeError,
                  "'" + hv::type_name(manager) + "' object does not support the context manager protocol");
    }
    py::object descr = py::reinterpret_steal<py::object>(attr);
    descrgetfunc get = Py_TYPE(attr)->tp_descr_get;
    if (get == nullptr) return descr;
    return hv::steal(get(attr, manager.ptr(), type));
}

}  // namespace

py::object Globals::operator[](const char* name) const {
    PyObject* value = PyDict_GetItemString(ns_.ptr(), name);  // borrowed
    if (value == nullptr) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(value);
}

py::object Globals::global_or_builtin(const char* name) const {
    PyObject* value = PyDict_GetItemString(ns_.ptr(), name);  // borrowed
    if (value != nullptr) return py::reinterpret_borrow<py::object>(value);
    py::object builtins = hv::import("builtins");
    PyObject* builtin = PyObject_GetAttrString(builtins.ptr(), name);
    if (builtin == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(builtin);
}

py::object call(py::handle callable, std::initializer_list<py::handle> args, const py::dict& kwargs) {
    py::tuple positional(args.size());
    std::size_t i = 0;
    for (py::handle arg : args) positional[i++] = py::reinterpret_borrow<py::object>(arg);
    return hv::steal(PyObject_Call(callable.ptr(), positional.ptr(), kwargs.ptr()));
}

bool truth(py::handle value) { return hv::arg_bool(value); }

bool equals(py::handle left, py::handle right) {
    return truth(hv::steal(PyObject_RichCompare(left.ptr(), right.ptr(), Py_EQ)));
}

bool is_instance(py::handle value, py::handle cls) {
    int r = PyObject_IsInstance(value.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

py::str text_of(py::handle value) {
    py::str empty("");
    return py::reinterpret_steal<py::str>(hv::check(PyObject_Format(value.ptr(), empty.ptr())));
}

py::str concat(std::initializer_list<py::handle> pieces) {
    py::list parts;
    for (py::handle piece : pieces) parts.append(piece);
    return py::str("").attr("join")(parts);
}

void raise_text(PyObject* exc_type, py::handle message) {
    PyErr_SetObject(exc_type, message.ptr());
    throw py::error_already_set();
}

py::object member(py::handle mapping, const char* key) {
    py::str name(key);
    if (PyDict_Check(mapping.ptr())) {
        PyObject* value = PyDict_GetItemWithError(mapping.ptr(), name.ptr());  // borrowed
        if (value == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return py::none();
        }
        return py::reinterpret_borrow<py::object>(value);
    }
    return call(hv::getattr(mapping, "get"), {name});
}

py::object expand(py::handle cls, py::handle mapping) {
    py::dict kwargs;
    if (PyDict_Check(mapping.ptr())) {
        if (PyDict_Update(kwargs.ptr(), mapping.ptr()) < 0) throw py::error_already_set();
    } else {
        PyObject* keys = PyObject_GetAttrString(mapping.ptr(), "keys");
        if (keys == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            hv::raise(PyExc_TypeError, hv::getattr(cls, "__qualname__").cast<std::string>() +
                                           "() argument after ** must be a mapping, not " + hv::type_name(mapping));
        }
        Py_DECREF(keys);
        if (PyDict_Merge(kwargs.ptr(), mapping.ptr(), 1) < 0) throw py::error_already_set();
    }
    for (auto item : kwargs) {
        if (!PyUnicode_Check(item.first.ptr())) hv::raise(PyExc_TypeError, "keywords must be strings");
    }
    return hv::steal(PyObject_Call(cls.ptr(), py::tuple().ptr(), kwargs.ptr()));
}

py::object workload_type(const Globals& g) {
    py::object workload = call(g["inspect_workload_type"], {});
    if (workload.is_none()) hv::raise(PyExc_ValueError, "Unable to inspect workload type");
    return workload;
}

Workload classify(const Globals& g, py::handle workload) {
    py::object types = g["WorkloadType"];
    if (equals(workload, hv::getattr(types, "dev_instance"))) return Workload::dev_instance;
    if (equals(workload, hv::getattr(types, "pipeline"))) return Workload::pipeline;
    return Workload::unsupported;
}

void check_description(py::handle description) {
    if (!description.is_none() && PyUnicode_GetLength(description.ptr()) >= 100) {
        hv::raise(PyExc_ValueError, "Description must be less than 100 characters");
    }
}

void unsupported_workload() {
    hv::raise(PyExc_ValueError, "entity name of launch param is set to unsupported workload type");
}

void not_implemented() { hv::raise(PyExc_NotImplementedError, "Not implemented yet"); }

void empty_response() { hv::raise(PyExc_ValueError, kEmptyResponse); }

WithBlock::WithBlock(py::handle manager) {
    py::object enter = special_method(manager, "__enter__");
    exit_ = special_method(manager, "__exit__");
    value_ = hv::steal(PyObject_CallFunctionObjArgs(enter.ptr(), nullptr));
}

void WithBlock::leave() {
    hv::steal(PyObject_CallFunctionObjArgs(exit_.ptr(), Py_None, Py_None, Py_None, nullptr));
}

void WithBlock::fail() {
    hv::set_python_error_from_current_exception();
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != nullptr) PyException_SetTraceback(value, tb);
    py::object t = py::reinterpret_steal<py::object>(type);
    py::object v = py::reinterpret_steal<py::object>(value);
    py::object trace = tb != nullptr ? py::reinterpret_steal<py::object>(tb) : py::none();

    PyObject* answer = PyObject_CallFunctionObjArgs(exit_.ptr(), t.ptr(), v.ptr(), trace.ptr(), nullptr);
    if (answer == nullptr) {
        // An error of __exit__ replaces the one that left the block and, as in
        // the interpreter, keeps it as its context.
        PyObject *t2 = nullptr, *v2 = nullptr, *tb2 = nullptr;
        PyErr_Fetch(&t2, &v2, &tb2);
        PyErr_NormalizeException(&t2, &v2, &tb2);
        if (v2 != nullptr && v2 != v.ptr()) {
            PyObject* existing = PyException_GetContext(v2);
            if (existing == nullptr) PyException_SetContext(v2, py::object(v).release().ptr());
            else Py_DECREF(existing);
        }
        PyErr_Restore(t2, v2, tb2);
        throw py::error_already_set();
    }
    if (truth(py::reinterpret_steal<py::object>(answer))) return;
    PyErr_Restore(t.release().ptr(), v.release().ptr(), tb != nullptr ? trace.release().ptr() : nullptr);
    throw py::error_already_set();
}

}  // namespace methods
