// The interpreter's own operations, spelled once for every module:
// module-level name lookup at call time, attribute lookup with and without a
// default, truth and equality, calls, unpacking and imports. Each takes strong
// references before it runs anything that can run Python code, so a
// comparison, a hash or a finalizer that re-enters the caller cannot free what
// the operation is working on.
#pragma once

#include "hv/core.hpp"

#include <cstddef>
#include <initializer_list>
#include <utility>
#include <vector>

namespace hv {

// The module namespace, read when a function runs rather than when it is
// made: rebinding a module-level name (a test double, a patched helper)
// reaches the next call, as it would for a function written in Python.
class Globals {
public:
    explicit Globals(py::dict ns) : ns_(std::move(ns)) {}
    // A name as the interpreter resolves it in function code: the module
    // first, then the builtins (`open`); NameError, worded as the
    // interpreter words it, for a name bound in neither.
    py::object operator[](const char* name) const;
    py::object operator[](PyObject* key) const;
    py::object operator[](const Name& key) const { return (*this)[key.ptr()]; }
    const py::dict& ns() const { return ns_; }
    // For the collector, when a function body holds the namespace.
    int traverse(visitproc visit, void* arg) const {
        Py_VISIT(ns_.ptr());
        return 0;
    }

private:
    py::dict ns_;
};

// A global name looked up as function code looks it up: the namespace `ns`,
// then the builtins. `key` may be an interned string kept by the caller.
py::object global(py::handle ns, const char* name);
py::object global(py::handle ns, PyObject* key);
inline py::object global(py::handle ns, const Name& key) { return global(ns, key.ptr()); }

// `from <module> import <name>` run in the module whose namespace is `ns`;
// `level` counts the leading dots of a relative import. A submodule that is
// imported but not yet an attribute of its package is found, and a missing
// name is the statement's ImportError, as the interpreter has them.
py::object import_from(const py::dict& ns, const char* module, const char* name, int level = 0);
// `import <module> as name` run in the module whose namespace is `ns`: the
// named module itself, a submodule included.
py::object import_module(const py::dict& ns, const char* module);
// The same, absolute, for code that runs in no module of its own (module
// initialisation, the helper layer).
py::object import_from(const char* module, const char* name);
py::object import_module(const char* module);

// The import statements of a module body, binding into module `m` as they
// would in a module written in Python:
//   `from <module> import <names...>`  hv::bind_from(m, "typing", {"Any", "List"})
//   `from .<module> import <names...>` hv::bind_from(m, "sibling", {"x"}, 1)
//   `import <module> [as <alias>]`     hv::bind_module(m, "numpy", "np")
// Without an alias a dotted `import a.b` binds `a`, as the statement does.
void bind_from(py::module_& m, const char* module, std::initializer_list<const char*> names, int level = 0);
void bind_module(py::module_& m, const char* module, const char* alias = nullptr);

// `bool(value)`, `isinstance(value, cls)`, `a == b` and the truth of any
// other comparison (`op` is Py_NE, Py_LT, ...): the operators, with no
// identity shortcut.
bool truth(py::handle value);
bool is_instance(py::handle value, py::handle cls);
bool equals(py::handle a, py::handle b);
bool compare(py::handle a, py::handle b, int op);
// `item in container`.
bool contains(py::handle container, py::handle item);

// setattr(obj, name, value), the name written at the call site or held (an
// hv::Name).
void setattr(py::handle obj, const char* name, py::handle value);
void setattr(py::handle obj, py::handle name, py::handle value);

// getattr(obj, name) for a name held as an interpreter string (hv::getattr
// takes a C string), and getattr(obj, name, fallback): only an AttributeError
// gives the fallback; any other error of the lookup propagates.
py::object getattr(py::handle obj, py::handle name);
py::object getattr_or(py::handle obj, const char* name, py::handle fallback);
py::object getattr_or(py::handle obj, py::handle name, py::handle fallback);

// mapping[key], or an empty object when the lookup raises KeyError; any other
// error of the lookup propagates.
py::object item_or_missing(py::handle mapping, py::handle key);

// callable(*args); callable(*args, name=value, ...) with the keyword names
// written at the call site (no dict is built); callable(*args, **kwargs)
// with the keywords held in a dict.
py::object call(py::handle callable, std::initializer_list<py::handle> args);
py::object call(py::handle callable, std::initializer_list<py::handle> args,
                std::initializer_list<std::pair<const char*, py::handle>> kwargs);
py::object call(py::handle callable, std::initializer_list<py::handle> args, const py::dict& kwargs);
// callable(**mapping): a mapping that is not a dict is copied into one, as
// the call syntax does; anything else is the call's TypeError.
py::object call_expand(py::handle callable, py::handle mapping);
// obj.<name>(*args), with the method looked up as `obj.name` would.
py::object call_method(py::handle obj, const char* name, std::initializer_list<py::handle> args = {});

// format(value, ""): what an f-string puts in a message.
py::str text_of(py::handle value);
// Joins message pieces as interpreter text: a repr need not survive a detour
// through UTF-8 (lone surrogates).
py::str concat(std::initializer_list<py::handle> pieces);

// `a, b, c = value`: iterates and insists on exactly n items, with the
// interpreter's own messages for a value that is not iterable at all and
// when the count is wrong. An iteration error (a
// value that is not iterable included) propagates as the iteration raised it.
void unpack_into(py::handle value, py::object* out, std::size_t n);
std::vector<py::object> unpack(py::handle value, std::size_t n);

}  // namespace hv
