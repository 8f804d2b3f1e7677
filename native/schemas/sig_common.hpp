// Helpers of the model signature and the input/output samples: the names both
// read per sample, and the per-method loop that their builds share.
#pragma once

#include "schemas.hpp"

#include <string>

namespace schemas {
namespace sig {

// Names that the signature and the sample builds both read when they tell
// samples apart (`using namespace sig::sample_keys;` brings them in).
inline namespace sample_keys {
inline const hv::Name k_pd("pd");
inline const hv::Name k_np("np");
inline const hv::Name k_DataFrame("DataFrame");
inline const hv::Name k_Series("Series");
inline const hv::Name k_ndarray("ndarray");
inline const hv::Name k_columns("columns");
inline const hv::Name k_index("index");
}  // namespace sample_keys

using hv::is_instance;
using hv::truth;

// A sample that is neither a data frame, a series nor an array.
[[noreturn]] void unknown_sample(py::handle sample);

// How one record of a method's list is made from one sample and its name:
// the signature takes (name, sample), the samples record (sample, name).
enum class NameOrder { name_first, sample_first };

// The fields of one kind ("input" or "output") of one method: for each sample,
// in order, its name from `stringify_io_name_by_module(kind, position,
// context.framework, context.mlflow_model_info)` and then
// `cls.generate_io_field(...)`. Everything is looked up per sample, so a
// rebinding between samples takes effect like in a Python loop.
py::list make_fields(const hv::Globals& g, py::handle cls, py::handle context, py::handle samples, const char* kind,
                     NameOrder order);

// The builds of the signature and of the samples walk the same context the
// same way: the presence tests, then, per method in the order of
// `inputs_sample.items()`, the input fields, the output samples taken from
// `getattr(context, "outputs_sample", {}).get(method)` and, when they are
// true, the output fields; `make_entry(inputs, outputs)` makes the method's
// record (outputs None without output samples).
py::dict build_methods(const hv::Globals& g, py::handle cls, py::handle context, NameOrder order,
                       const std::function<py::object(py::list&, py::object&)>& make_entry);

}  // namespace sig
}  // namespace schemas
