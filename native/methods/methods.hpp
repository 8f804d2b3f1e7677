// halvin.dataset.methods: the user-level dataset operations. module.cpp binds
// the imports; records.cpp holds the operations that exchange records with the
// server, save.cpp the save and upload, mount.cpp the rclone folder mount.
#pragma once

#include "hv/classes.hpp"
#include "hv/pyops.hpp"
#include "hv/with_block.hpp"

namespace methods {

namespace py = hv::py;

// The operations read the module namespace when they reach a name, so that a
// name rebound in the module (an endpoint function, `settings`) reaches later
// calls; `open` falls back to the builtins as in function code.
using hv::Globals;

// mapping.get(key): None when the member is absent.
py::object member(py::handle mapping, const char* key);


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

// create_dataset, create_dataset_version, create_dataset_version_by_id,
// get_dataset_list and get_dataset.
void define_records(py::module_& m, const Globals& g);
// The two code-snippet operations, which come after the mount in the module;
// they hand the server's object back as it came.
void define_snippets(py::module_& m, const Globals& g);
py::object make_save_dataset(const Globals& g);
py::object make_mount_dataset(const Globals& g);

}  // namespace methods
