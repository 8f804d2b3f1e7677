// Helpers of the data schemas, the model signature and the input/output
// samples: call-time lookups of module-level names by interned keys, keyword
// calls without a dict, and the per-method loop that the signature and the
// sample builds share.
#pragma once

#include "schemas.hpp"

#include <string>

namespace schemas {
namespace sig {

// An interned attribute or global name, made once per process. The builds
// look names up per column or per sample; interning keeps that a pointer
// comparison in the dictionary probe.
class Key {
public:
    explicit Key(const char* text) : text_(text) {}
    PyObject* get() const {
        if (key_ == nullptr) key_ = hv::check(PyUnicode_InternFromString(text_));
        return key_;
    }
    const char* text() const { return text_; }

private:
    const char* text_;
    mutable PyObject* key_ = nullptr;  // immortal for the process, like an interned literal
};

// Names that the signature and the sample builds both read when they tell
// samples apart (`using namespace sig::sample_keys;` brings them in).
inline namespace sample_keys {
inline const Key k_pd("pd");
inline const Key k_np("np");
inline const Key k_DataFrame("DataFrame");
inline const Key k_Series("Series");
inline const Key k_ndarray("ndarray");
inline const Key k_columns("columns");
inline const Key k_index("index");
}  // namespace sample_keys

// A module-level name looked up when it is reached, as the interpreter looks
// up a global: the module namespace, then the builtins.
inline py::object lookup(const py::dict& ns, const Key& key) { return hv::global(ns, key.get()); }

inline py::object attr(py::handle obj, const Key& key) { return hv::getattr(obj, py::handle(key.get())); }

using hv::is_instance;
using hv::truth;

// How one record of a method's list is made from one sample and its name:
// the signature takes (name, sample), the samples record (sample, name).
enum class NameOrder { name_first, sample_first };

// The fields of one kind ("input" or "output") of one method: for each sample,
// in order, its name from `stringify_io_name_by_module(kind, position,
// context.framework, context.mlflow_model_info)` and then
// `cls.generate_io_field(...)`. Everything is looked up per sample, so a
// rebinding between samples takes effect like in a Python loop.
py::list make_fields(const py::dict& ns, py::handle cls, py::handle context, py::handle samples, const char* kind,
                     NameOrder order);

// The builds of the signature and of the samples walk the same context the
// same way: the presence tests, then, per method in the order of
// `inputs_sample.items()`, the input fields, the output samples taken from
// `getattr(context, "outputs_sample", {}).get(method)` and, when they are
// true, the output fields; `make_entry(inputs, outputs)` makes the method's
// record (outputs None without output samples).
py::dict build_methods(const py::dict& ns, py::handle cls, py::handle context, NameOrder order,
                       const std::function<py::object(py::list&, py::object&)>& make_entry);

}  // namespace sig
}  // namespace schemas
