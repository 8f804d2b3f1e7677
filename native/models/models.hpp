// halvin.inference_services.models: inference-service records and the record
// sets their database queries return. module.cpp binds the imports and then
// defines the classes in module order (records.cpp, then service.cpp);
// session.cpp runs a database session the way a `with` block does.
#pragma once

#include "hv/classes.hpp"

#include <utility>

namespace models {

namespace py = hv::py;

// The module namespace, read by the methods when they run: rebinding a module
// attribute (a test double for the database client, say) reaches later calls.
class Globals {
public:
    explicit Globals(py::dict ns) : ns_(std::move(ns)) {}
    // NameError, worded as the interpreter words it, for a name that is gone.
    py::object operator[](const char* name) const;

private:
    py::dict ns_;
};

bool truth(py::handle value);
bool is_instance(py::handle value, py::handle cls);
// format(value, ""): what an f-string puts in a message.
py::str text_of(py::handle value);
// Joins message pieces as text (no detour through UTF-8).
py::str concat(std::initializer_list<py::handle> pieces);

// `raise exc_type(message)` / `raise exc_type(message) from cause`, with the
// message kept as an interpreter string.
[[noreturn]] void raise_text(PyObject* exc_type, py::handle message);
[[noreturn]] void raise_text_from(PyObject* exc_type, py::handle message, py::handle cause);

// The error raised when a local that a suppressed `with` block should have
// bound is read; the interpreter's own wording.
[[noreturn]] void unbound_local(const char* name);

// One `with manager as value:` block. Enter on construction; then exactly one
// of leave() (the body finished) or fail() (called from inside a catch
// handler: hands the error to __exit__ and re-raises it unless __exit__
// answers true, in which case it returns and the block counts as left).
class WithBlock {
public:
    explicit WithBlock(py::handle manager);
    py::handle value() const { return value_; }
    void leave();
    void fail();

private:
    py::object exit_;
    py::object value_;
};

// Runs body(value) inside the block; false when __exit__ swallowed an error
// that left the body (the database client's sessions never do).
template <class F>
bool with_block(py::handle manager, F&& body) {
    WithBlock block(manager);
    try {
        body(block.value());
    } catch (...) {
        block.fail();
        return false;
    }
    block.leave();
    return true;
}

// InferenceRecords, InferenceDatabaseRecords.
void define_records(py::module_& m);
// InferenceService.
void define_service(py::module_& m);

}  // namespace models
