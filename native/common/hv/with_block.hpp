// A `with` statement driven from C++, with the interpreter's lookups, calls
// and error hand-over, so a context manager (a file, a database session, a
// temporary directory) ends exactly as it would under a Python `with`.
#pragma once

#include "hv/core.hpp"

namespace hv {

// One `with manager as value:` block. Enter on construction; then exactly one
// of leave() (the body finished) or fail() (called from inside a catch
// handler: hands the error to __exit__ and re-raises it unless __exit__
// answers true, in which case it returns and the block counts as left). An
// error of __exit__ replaces the one that left the block and keeps it as its
// __context__.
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
// that left the body.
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

}  // namespace hv
