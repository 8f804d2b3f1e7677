/*
 * Carries out Python's own operations from C++ through the C API: resolving global names,
 * importing, reading and setting attributes, comparing, calling and unpacking. Where a lookup may
 * miss, the pending Python error separates a miss from a failure: a miss moves on to the next
 * place or a fallback, while a failure is thrown as py::error_already_set. Dotted imports go
 * through import_from, and calls go through vectorcall unless their keywords come in a dict, which
 * takes a tuple and PyObject_Call instead. The process-wide state is the held
 * type.__getattribute__ and the map of keyword names, both filled on first use, so callers must
 * hold the interpreter lock.
 */
#include "hv/pyops.hpp"

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace hv {

namespace {

// The key must be a str, because %U formats a Unicode object. The error is set before the throw,
// since error_already_set picks up whatever Python error is pending when it is constructed.
[[noreturn]] void name_error(PyObject* key) {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
    throw py::error_already_set();
}

}  // namespace

py::object Globals::operator[](const char* name) const { return global(ns_, name); }
py::object Globals::operator[](PyObject* key) const { return global(ns_, key); }

py::object global(py::handle ns, const char* name) {
    py::str key(name);
    return global(ns, key.ptr());
}

py::object global(py::handle ns, PyObject* key) {
    // The lookup may compare keys (a str subclass's __eq__) and so run code
    // that rebinds or deletes the name: the answer is taken over before
    // anything else runs.
    py::object owner = py::reinterpret_borrow<py::object>(ns);
    // This reads the dict's storage directly, so a __getitem__ or __missing__ on a dict subclass
    // has no say. Null has two meanings here, and only the pending error tells them apart.
    PyObject* value = PyDict_GetItemWithError(owner.ptr(), key);  // borrowed
    if (value != nullptr) return py::reinterpret_borrow<py::object>(value);
    // A pending error means that hashing or comparing the key failed. It must leave here, or the
    // builtins lookup would run with an error already set and could hide it.
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object builtins = py::reinterpret_borrow<py::object>(PyEval_GetBuiltins());
    value = PyDict_GetItemWithError(builtins.ptr(), key);  // borrowed
    if (value != nullptr) return py::reinterpret_borrow<py::object>(value);
    // With nothing pending, the name is absent from both dicts and becomes a NameError. Otherwise
    // the throw below passes on the error that the builtins lookup raised.
    if (!PyErr_Occurred()) name_error(key);
    throw py::error_already_set();
}

// Tries the name as an attribute of the module first, then as a submodule in sys.modules, and
// raises ImportError only when both miss.
py::object import_from(const py::dict& ns, const char* module, const char* name, int level) {
    py::list fromlist;
    fromlist.append(py::str(name));
    // A non-empty fromlist makes the import return the module at the end of the dotted path.
    // Without it, importing "a.b" would return the package "a", and the attribute would be looked
    // up on the wrong object.
    py::object mod = steal(PyImport_ImportModuleLevel(module, ns.ptr(), nullptr, fromlist.ptr(), level));
    PyObject* value = PyObject_GetAttrString(mod.ptr(), name);
    if (value != nullptr) return py::reinterpret_steal<py::object>(value);
    // Only a missing attribute leads to the sys.modules lookup; an error of another kind, say from
    // a module-level __getattr__, is thrown as it is.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    // The full name is built from the module's own __name__ because `module` may be relative:
    // "sibling" at level 1 inside pkg, with the name "x", has to be looked up as "pkg.sibling.x".
    py::object mod_name = hv::getattr(mod, "__name__");
    py::str full = concat({mod_name, py::str("."), py::str(name)});
    py::object modules = py::reinterpret_borrow<py::object>(PyImport_GetModuleDict());
    PyObject* sub = PyDict_GetItemWithError(modules.ptr(), full.ptr());  // borrowed
    if (sub != nullptr) return py::reinterpret_borrow<py::object>(sub);
    if (PyErr_Occurred()) throw py::error_already_set();
    py::str msg = concat({py::str(std::string("cannot import name '") + name + "' from '"), mod_name, py::str("'")});
    PyErr_SetImportError(msg.ptr(), mod_name.ptr(), nullptr);
    throw py::error_already_set();
}

py::object import_module(const py::dict& ns, const char* module) {
    const char* dot = std::strrchr(module, '.');
    // With no dot, the top-level module that the import returns is already the one asked for, so
    // no fromlist is needed.
    if (dot == nullptr) return steal(PyImport_ImportModuleLevel(module, ns.ptr(), nullptr, nullptr, 0));
    // `import a.b as name` binds the submodule, found as `from a import b` finds it.
    std::string package(module, static_cast<std::size_t>(dot - module));
    // The split is at the last dot: "a.b.c" becomes the package "a.b" and the name "c".
    return import_from(ns, package.c_str(), dot + 1);
}

py::object import_from(const char* module, const char* name) { return import_from(py::dict(), module, name); }

py::object import_module(const char* module) { return import_module(py::dict(), module); }

void bind_from(py::module_& m, const char* module, std::initializer_list<const char*> names, int level) {
    py::dict ns = py::reinterpret_borrow<py::dict>(PyModule_GetDict(m.ptr()));
    // Names are imported and bound one by one, so when one fails, those before it stay bound in
    // the module.
    for (const char* name : names) hv::setattr(m, name, import_from(ns, module, name, level));
}

void bind_module(py::module_& m, const char* module, const char* alias) {
    py::dict ns = py::reinterpret_borrow<py::dict>(PyModule_GetDict(m.ptr()));
    if (alias != nullptr) {
        hv::setattr(m, alias, import_module(ns, module));
        return;
    }
    // `import a.b` imports the submodule and binds the top package.
    std::string top(module, std::strcspn(module, "."));
    // For "a.b.c", top is "a", and the sizes differ exactly when there is a dot. This import is
    // made for its effect and its result is dropped; the next line then fetches the top package
    // for binding.
    if (top.size() != std::strlen(module)) import_module(ns, module);
    hv::setattr(m, top.c_str(), import_module(ns, top.c_str()));
}

bool truth(py::handle value) { return arg_bool(value); }

bool is_instance(py::handle value, py::handle cls) {
    // The C API answers 1, 0 or -1 for an error. Compared with 0, a -1 would count as true, so the
    // status passes through check_status first.
    return check_status(PyObject_IsInstance(value.ptr(), cls.ptr())) != 0;
}

bool contains(py::handle container, py::handle item) {
    return check_status(PySequence_Contains(container.ptr(), item.ptr())) != 0;
}

void setattr(py::handle obj, const char* name, py::handle value) {
    check_status(PyObject_SetAttrString(obj.ptr(), name, value.ptr()));
}

void setattr(py::handle obj, py::handle name, py::handle value) {
    check_status(PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()));
}

bool equals(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }

// A rich comparison may return an object that is not a bool, so its truth is taken as a second
// step, which can itself raise. PyObject_RichCompareBool would treat identical objects as equal: a
// NaN compared with itself by Py_EQ is false here but would be true there.
bool compare(py::handle a, py::handle b, int op) { return truth(steal(PyObject_RichCompare(a.ptr(), b.ptr(), op))); }

namespace {

// type.__getattribute__ and its name, for the lookup below (kept for the life
// of the process).
struct TypeGetattribute {
    PyObject* name = nullptr;
    PyObject* slot = nullptr;
};

const TypeGetattribute& type_getattribute() {
    // Initialised on the first call. If the initialiser throws, the static counts as not yet
    // initialised and the next call runs it again.
    static TypeGetattribute held = [] {
        TypeGetattribute t;
        t.name = check(PyUnicode_InternFromString("__getattribute__"));
        // Asking type for its own attribute yields the very descriptor stored in type's namespace,
        // the same object each time, which is what lets getattr compare by identity.
        t.slot = check(PyType_Type.tp_getattro(reinterpret_cast<PyObject*>(&PyType_Type), t.name));
        return t;
    }();
    return held;
}

}  // namespace

py::object getattr(py::handle obj, py::handle name) {
    PyObject* o = obj.ptr();
    getattrofunc type_getattro = PyType_Type.tp_getattro;
    // Instances, and classes whose metaclass keeps type's own lookup slot, go straight to the
    // ordinary lookup at the end.
    if (PyType_Check(o) && Py_TYPE(o)->tp_getattro != type_getattro) {
        // A metaclass that adds only __getattr__ (the enumeration metaclass
        // does before 3.12) sends every lookup on its classes through a call
        // of __getattribute__ from Python. When that is type's own, asking it
        // directly finds what the call would find; only a miss takes the full
        // lookup, which gives __getattr__ its turn.
        const TypeGetattribute& t = type_getattribute();
        py::object meta = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(o)));
        py::object getattribute = steal(type_getattro(meta.ptr(), t.name));
        // A metaclass that does not override __getattribute__ inherits type's, so the lookup
        // returns the identical object. One with its own version fails this test and has it called
        // by the full lookup.
        if (getattribute.ptr() == t.slot) {
            PyObject* found = type_getattro(o, name.ptr());
            if (found != nullptr) return py::reinterpret_steal<py::object>(found);
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            // The miss is cleared because the full lookup starts from scratch and must not begin
            // with an error pending. A descriptor that raised AttributeError may therefore run
            // twice.
            PyErr_Clear();
        }
    }
    return steal(PyObject_GetAttr(o, name.ptr()));
}

py::object getattr_or(py::handle obj, const char* name, py::handle fallback) {
    py::str key(name);
    return getattr_or(obj, key, fallback);
}

py::object getattr_or(py::handle obj, py::handle name, py::handle fallback) {
    PyObject* value = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (value != nullptr) return py::reinterpret_steal<py::object>(value);
    // The test sees only the kind of error, so an AttributeError raised inside a property's getter
    // also yields the fallback.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(fallback);
}

// An empty object is not None: a key stored with the value None returns None, and only a miss
// gives an object that tests false as a handle. The lookup goes through __getitem__, so a
// defaultdict creates its entry instead of missing.
py::object item_or_missing(py::handle mapping, py::handle key) {
    PyObject* item = PyObject_GetItem(mapping.ptr(), key.ptr());
    if (item != nullptr) return py::reinterpret_steal<py::object>(item);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
}

namespace {

py::tuple positional(std::initializer_list<py::handle> args) {
    py::tuple items(args.size());
    Py_ssize_t i = 0;
    // PyTuple_SET_ITEM takes over a reference, so each borrowed handle is first made into an owned
    // one and then released into the tuple.
    for (py::handle arg : args) PyTuple_SET_ITEM(items.ptr(), i++, py::reinterpret_borrow<py::object>(arg).release().ptr());
    return items;
}

}  // namespace

namespace {

// The keyword names of call sites, interned once per process; looked up by
// their text, since a caller may pass a name it built.
PyObject* keyword_name(const char* text) {
    // The map is never deleted, so no destructor touches Python objects at process exit.
    // std::less<> allows a search by string_view without building a std::string.
    static std::map<std::string, PyObject*, std::less<>>* names = new std::map<std::string, PyObject*, std::less<>>();
    std::string_view key(text);
    auto found = names->find(key);
    if (found != names->end()) return found->second;
    PyObject* name = check(PyUnicode_InternFromString(text));
    names->emplace(std::string(key), name);
    // The map keeps the only reference it was given, and callers get a borrowed one.
    return name;
}

// callable(*args, **dict(zip(kwnames, kwargs))) through the vectorcall
// protocol. Strong references to the callable and the arguments for the
// length of the call: the call may unbind them from wherever the caller found
// them.
py::object vectorcall(py::handle callable, std::initializer_list<py::handle> args,
                      std::initializer_list<std::pair<const char*, py::handle>> kwargs) {
    constexpr std::size_t kSmall = 6;
    std::size_t npos = args.size();
    std::size_t n = npos + kwargs.size();
    py::object small[kSmall + 1];
    std::vector<py::object> big;
    py::object* held = small;
    PyObject* small_argv[kSmall + 1];
    std::vector<PyObject*> big_argv;
    PyObject** argv = small_argv;
    // Up to six arguments fit the stack arrays. A seventh moves both arrays to vectors of eight,
    // the extra slot being index 0.
    if (n > kSmall) {
        big.resize(n + 1);
        held = big.data();
        big_argv.resize(n + 1);
        argv = big_argv.data();
    }
    held[0] = py::reinterpret_borrow<py::object>(callable);
    argv[0] = nullptr;
    std::size_t i = 1;
    for (py::handle arg : args) {
        held[i] = py::reinterpret_borrow<py::object>(arg);
        argv[i] = held[i].ptr();
        ++i;
    }
    py::object kwnames;
    if (kwargs.size() != 0) {
        kwnames = steal(PyTuple_New(static_cast<Py_ssize_t>(kwargs.size())));
        Py_ssize_t k = 0;
        for (const auto& item : kwargs) {
            PyObject* name = keyword_name(item.first);
            // The tuple takes over one reference, and the map must keep its own for later calls.
            Py_INCREF(name);
            PyTuple_SET_ITEM(kwnames.ptr(), k++, name);
            // Keyword values continue after the positional ones, in the same order as their names
            // in kwnames; the callee pairs them by position.
            held[i] = py::reinterpret_borrow<py::object>(item.second);
            argv[i] = held[i].ptr();
            ++i;
        }
    }
    // The slot before the arguments is ours, so a bound method may prepend
    // its self there instead of copying the arguments.
    return steal(PyObject_Vectorcall(held[0].ptr(), argv + 1, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr()));
}

}  // namespace

py::object call(py::handle callable, std::initializer_list<py::handle> args) { return vectorcall(callable, args, {}); }

py::object call(py::handle callable, std::initializer_list<py::handle> args,
                std::initializer_list<std::pair<const char*, py::handle>> kwargs) {
    return vectorcall(callable, args, kwargs);
}

py::object call(py::handle callable, std::initializer_list<py::handle> args, const py::dict& kwargs) {
    py::object target = py::reinterpret_borrow<py::object>(callable);
    // The tuple owns the arguments for the length of the call, as `held` does in vectorcall.
    py::tuple items = positional(args);
    return steal(PyObject_Call(target.ptr(), items.ptr(), kwargs.ptr()));
}

py::object call_method(py::handle obj, const char* name, std::initializer_list<py::handle> args) {
    return call(hv::getattr(obj, name), args);
}

py::object call_expand(py::handle callable, py::handle mapping) {
    py::dict kwargs;
    if (PyDict_Check(mapping.ptr())) {
        check_status(PyDict_Update(kwargs.ptr(), mapping.ptr()));
    } else {
        // The attribute only decides whether this counts as a mapping. It is dropped unused, since
        // PyDict_Merge asks the mapping for its keys itself.
        PyObject* keys = PyObject_GetAttrString(mapping.ptr(), "keys");
        if (keys == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            py::object name = getattr_or(callable, "__qualname__", py::str(type_name(callable)));
            raise_text(PyExc_TypeError, concat({name, py::str("() argument after ** must be a mapping, not " +
                                                              type_name(mapping))}));
        }
        Py_DECREF(keys);
        check_status(PyDict_Merge(kwargs.ptr(), mapping.ptr(), 1));
    }
    // The check runs on the private copy, before the callable is entered, so a key such as 1 is
    // refused without the call starting.
    for (auto item : kwargs) {
        if (!PyUnicode_Check(item.first.ptr())) raise_text(PyExc_TypeError, "keywords must be strings");
    }
    return call(callable, {}, kwargs);
}

py::str text_of(py::handle value) {
    py::str empty("");
    // PyObject_Format raises TypeError when __format__ returns something other than a str, so a
    // result can be taken over as py::str.
    return py::reinterpret_steal<py::str>(check(PyObject_Format(value.ptr(), empty.ptr())));
}

py::str concat(std::initializer_list<py::handle> pieces) {
    py::list parts;
    for (py::handle piece : pieces) parts.append(piece);
    // join accepts only str pieces and raises TypeError for others, so callers convert values
    // first, with text_of for example.
    return py::str("").attr("join")(parts);
}

// `out` must have room for n objects. On an error it may be partly filled: two items with n = 3
// set out[0] and out[1] before the ValueError says "expected 3, got 2".
void unpack_into(py::handle value, py::object* out, std::size_t n) {
    // An exact tuple of the right size iterates without side effects.
    if (PyTuple_CheckExact(value.ptr()) && static_cast<std::size_t>(PyTuple_GET_SIZE(value.ptr())) == n) {
        for (std::size_t i = 0; i < n; ++i) {
            out[i] = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(value.ptr(), static_cast<Py_ssize_t>(i)));
        }
        return;
    }
    PyTypeObject* tp = Py_TYPE(value.ptr());
    // A type without __iter__ can still be iterated through the sequence protocol, so only a value
    // lacking both gets this message.
    if (tp->tp_iter == nullptr && !PySequence_Check(value.ptr())) {
        raise_text(PyExc_TypeError, "cannot unpack non-iterable " + type_name(value) + " object");
    }
    py::object it = steal(PyObject_GetIter(value.ptr()));
    for (std::size_t got = 0; got < n; ++got) {
        PyObject* item = PyIter_Next(it.ptr());
        if (item == nullptr) {
            // PyIter_Next returns null both at the end and on an error; an error from the iterator
            // must not be reported as too few values.
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", n, got);
            throw py::error_already_set();
        }
        out[got] = py::reinterpret_steal<py::object>(item);
    }
    // One item beyond n is requested to prove the iterator is exhausted, so even an endless
    // iterator is stopped after n + 1 items.
    PyObject* extra = PyIter_Next(it.ptr());
    if (extra != nullptr) {
        Py_DECREF(extra);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", n);
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

std::vector<py::object> unpack(py::handle value, std::size_t n) {
    std::vector<py::object> items(n);
    unpack_into(value, items.data(), n);
    return items;
}

}  // namespace hv
