// Small pieces of the interpreter's own behaviour that native code needs over
// and over: module-level name lookup at call time, truth and comparison,
// calls with keyword dicts, tuple unpacking and messages kept as interpreter
// text.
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
    // The module namespace only; NameError, worded as the interpreter words
    // it, for a name that is gone.
    py::object operator[](const char* name) const;
    // A name as the interpreter resolves it in function code: the module
    // first, then the builtins (`open`).
    py::object global_or_builtin(const char* name) const;
    const py::dict& ns() const { return ns_; }

private:
    py::dict ns_;
};

// A global name looked up as function code looks it up: the namespace `ns`,
// then the builtins. `key` may be an interned string kept by the caller.
py::object global(py::handle ns, const char* name);
py::object global(py::handle ns, PyObject* key);

// `bool(value)`, `isinstance(value, cls)`, `a == b` (the operator: no
// identity shortcut).
bool truth(py::handle value);
bool is_instance(py::handle value, py::handle cls);
bool equals(py::handle a, py::handle b);

// getattr(obj, name) for a name held as an interpreter string.
py::object attr_of(py::handle obj, py::handle name);

// callable(*args, **kwargs) and callable(**kwargs).
py::object call(py::handle callable, std::initializer_list<py::handle> args, const py::dict& kwargs = py::dict());
py::object call_kw(py::handle callable, const py::dict& kwargs);

// format(value, ""): what an f-string puts in a message.
py::str text_of(py::handle value);
// Joins message pieces as interpreter text: a repr need not survive a detour
// through UTF-8 (lone surrogates).
py::str concat(std::initializer_list<py::handle> pieces);

// `raise exc_type(message)` with the message kept as interpreter text.
[[noreturn]] void raise_text(PyObject* exc_type, py::handle message);
// `raise exc_type(message) from cause` as written inside `except ... as
// cause:`: the cause, the same error as context, the context suppressed.
[[noreturn]] void raise_text_from(PyObject* exc_type, py::handle message, py::handle cause);

// `a, b, c = value`: iterates and insists on exactly n items, with the
// interpreter's own messages when the count is wrong. An iteration error (a
// value that is not iterable included) propagates as the iteration raised it.
void unpack_into(py::handle value, py::object* out, std::size_t n);
std::vector<py::object> unpack(py::handle value, std::size_t n);

}  // namespace hv
