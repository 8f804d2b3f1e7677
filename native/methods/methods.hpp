// halvin.dataset.methods: the user-level dataset operations. module.cpp binds
// the imports; records.cpp holds the operations that exchange records with the
// server, save.cpp the save and upload, mount.cpp the rclone folder mount.
#pragma once

#include "hv/classes.hpp"

#include <initializer_list>
#include <utility>

namespace methods {

namespace py = hv::py;

// The module namespace, read when an operation reaches a name, so that a name
// rebound in the module (an endpoint function, `settings`) reaches later calls.
class Globals {
public:
    explicit Globals(py::dict ns) : ns_(std::move(ns)) {}
    // NameError, worded as the interpreter words it, for a name that is gone.
    py::object operator[](const char* name) const;
    // A name as the interpreter resolves it in function code: the module
    // first, then the builtins (`open`).
    py::object global_or_builtin(const char* name) const;

private:
    py::dict ns_;
};

py::object call(py::handle callable, std::initializer_list<py::handle> args, const py::dict& kwargs = py::dict());
bool truth(py::handle value);
bool equals(py::handle left, py::handle right);
bool is_instance(py::handle value, py::handle cls);
// format(value, ""): what an f-string puts in a message or a file.
py::str text_of(py::handle value);
// Joins text pieces as interpreter strings (no detour through UTF-8).
py::str concat(std::initializer_list<py::handle> pieces);
[[noreturn]] void raise_text(PyObject* exc_type, py::handle message);

// mapping.get(key): None when the member is absent.
py::object member(py::handle mapping, const char* key);

// cls(**mapping): the record receives the server's member names unchanged.
py::object expand(py::handle cls, py::handle mapping);

// --- the workload dispatch shared by the operations -------------------------
enum class Workload { dev_instance, pipeline, unsupported };

// inspect_workload_type(); None is a ValueError.
py::object workload_type(const Globals& g);
// Compares with WorkloadType.dev_instance, then WorkloadType.pipeline.
Workload classify(const Globals& g, py::handle workload);
// A description of 100 characters or more is refused.
void check_description(py::handle description);
[[noreturn]] void unsupported_workload();
[[noreturn]] void not_implemented();
// A response the operation must read is None: the server's empty answer.
[[noreturn]] void empty_response();

// One `with manager as value:` block: enter on construction; then exactly one
// of leave() (the body finished) or fail() (from inside a catch handler: hands
// the error to __exit__ and re-raises it unless __exit__ suppresses it).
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

template <class F>
void with_block(py::handle manager, F&& body) {
    WithBlock block(manager);
    try {
        body(block.value());
    } catch (...) {
        block.fail();
        return;
    }
    block.leave();
}

// create_dataset, create_dataset_version, create_dataset_version_by_id,
// get_dataset_list and get_dataset.
void define_records(py::module_& m, const Globals& g);
// The two code-snippet operations, which come after the mount in the module;
// they hand the server's object back as it came.
void define_snippets(py::module_& m, const Globals& g);
py::object make_save_dataset(const Globals& g);
py::object make_mount_dataset(const Globals& g);

}  // namespace methods
