// halvin.inference_services.models: inference-service records and the record
// sets their database queries return. module.cpp binds the imports and then
// defines the classes in module order (records.cpp, then service.cpp).
#pragma once

#include "hv/classes.hpp"
#include "hv/pyops.hpp"
#include "hv/with_block.hpp"

namespace models {

namespace py = hv::py;

// The methods read the module namespace when they run: rebinding a module
// attribute (a test double for the database client, say) reaches later calls.
using hv::Globals;
using hv::concat;
using hv::is_instance;
using hv::raise_text;
using hv::raise_text_from;
using hv::text_of;
using hv::truth;
// Database sessions run as `with` blocks (commit on success, rollback when an
// error leaves the block).
using hv::with_block;

// The error raised when a local that a suppressed `with` block should have
// bound is read; the interpreter's own wording.
[[noreturn]] void unbound_local(const char* name);

// InferenceRecords, InferenceDatabaseRecords.
void define_records(py::module_& m);
// InferenceService.
void define_service(py::module_& m);

}  // namespace models
