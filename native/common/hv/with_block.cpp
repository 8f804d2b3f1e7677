#include "hv/with_block.hpp"

#include "hv/pyops.hpp"

namespace hv {

namespace {

// type.__dict__["__dict__"]: reads a class's own namespace whatever its
// metaclass says `__dict__` is.
py::object namespace_getter() {
    static PyObject* getter = nullptr;  // kept for the life of the process
    if (getter == nullptr) {
        py::object type_ns = steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyType_Type), "__dict__"));
        getter = steal(PyObject_GetItem(type_ns.ptr(), py::str("__dict__").ptr())).release().ptr();
    }
    return py::reinterpret_borrow<py::object>(getter);
}

// Special-method lookup as the `with` statement does it: in the namespaces of
// the type's method resolution order (never on the metaclass, never on the
// instance), then bound to the instance. Null when no class defines it.
py::object special_method(py::handle manager, const char* name) {
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(manager.ptr())));
    // A strong reference: a key comparison below may run code that assigns
    // __bases__ and so replaces the order.
    py::object mro = py::reinterpret_borrow<py::object>(reinterpret_cast<PyTypeObject*>(type.ptr())->tp_mro);
    if (!mro) return py::object();
    py::object getter = namespace_getter();
    descrgetfunc read_ns = Py_TYPE(getter.ptr())->tp_descr_get;
    py::str key(name);
    py::object found;
    for (py::handle base : mro) {
        py::object ns = steal(read_ns(getter.ptr(), base.ptr(), reinterpret_cast<PyObject*>(Py_TYPE(base.ptr()))));
        found = item_or_missing(ns, key);
        if (found) break;
    }
    if (!found) return found;
    descrgetfunc get = Py_TYPE(found.ptr())->tp_descr_get;
    if (get == nullptr) return found;
    return steal(get(found.ptr(), manager.ptr(), type.ptr()));
}

// What the statement raises for a manager without __enter__ or __exit__. Its
// kind and wording differ between interpreters (AttributeError before 3.11,
// TypeError since), so the statement itself is asked: its lookups fail before
// it calls anything.
[[noreturn]] void not_a_manager(py::handle manager) {
    py::dict globals;
    py::dict locals;
    locals["manager"] = manager;
    steal(PyRun_String("with manager:\n    pass\n", Py_file_input, globals.ptr(), locals.ptr()));
    raise_text(PyExc_TypeError, "'" + type_name(manager) + "' object does not support the context manager protocol");
}

// While __exit__ runs, the error that left the block is the one being
// handled, as in an `except` clause: sys.exc_info() shows it, and an error
// of __exit__ gets it as its context.
class Handling {
public:
    Handling(py::handle type, py::handle value, py::handle tb) {
        PyErr_GetExcInfo(&type_, &value_, &tb_);
        PyErr_SetExcInfo(py::reinterpret_borrow<py::object>(type).release().ptr(),
                         py::reinterpret_borrow<py::object>(value).release().ptr(),
                         py::reinterpret_borrow<py::object>(tb).release().ptr());
    }
    ~Handling() { PyErr_SetExcInfo(type_, value_, tb_); }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* tb_ = nullptr;
};

}  // namespace

WithBlock::WithBlock(py::handle manager) {
    // The statement looks up __enter__ first, then __exit__, and calls
    // neither before both are found.
    py::object enter = special_method(manager, "__enter__");
    if (!enter) not_a_manager(manager);
    exit_ = special_method(manager, "__exit__");
    if (!exit_) not_a_manager(manager);
    value_ = call(enter, {});
}

void WithBlock::leave() { call(exit_, {py::none(), py::none(), py::none()}); }

void WithBlock::fail() {
    set_python_error_from_current_exception();
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != nullptr) PyException_SetTraceback(value, tb);
    py::object t = py::reinterpret_steal<py::object>(type);
    py::object v = py::reinterpret_steal<py::object>(value);
    py::object trace = tb != nullptr ? py::reinterpret_steal<py::object>(tb) : py::none();

    PyObject* answer = nullptr;
    {
        Handling handling(t, v, trace);
        answer = PyObject_CallFunctionObjArgs(exit_.ptr(), t.ptr(), v.ptr(), trace.ptr(), nullptr);
    }
    if (answer == nullptr) {
        PyObject *t2 = nullptr, *v2 = nullptr, *tb2 = nullptr;
        PyErr_Fetch(&t2, &v2, &tb2);
        PyErr_NormalizeException(&t2, &v2, &tb2);
        // An error raised in Python code already has the handled one as its
        // context; one set by native code may not.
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

}  // namespace hv
