// halvin.model_registry.schemas: the model-registry data model. The module is
// split by concern; module.cpp binds the imports and then calls the define_*
// functions in the order the classes must appear in the module.
#pragma once

#include "hv/classes.hpp"

namespace schemas {

namespace py = hv::py;

// MLFlowEssentialData, WandbEssentialData, ColumnSpecModel, TensorSpecModel,
// HalvinParamModel, HalvinSignatureModel, HalvinSignatures, ModelFlavorsModel,
// HalvinConfigModel.
void define_second_family(py::module_& m);
// Revisionable (with BuilderContext), RevisionableSchema, Revision.
void define_revisionable(py::module_& m);
// ModelInfo, HalvinImageSnapshotService, RuntimeContainer, SourceWorkload,
// TavelWorkload, TrainingRunWorkload, ModelExtensions, ModelFlavors.
void define_extensions(py::module_& m);
// SchemaSpec, ColumnSpec, TensorSpec, DataSchema, ColumnDataSchema,
// TensorDataSchema.
void define_data_schemas(py::module_& m);
// ModelSignature, ModelConfig.
void define_signature(py::module_& m);
// IOField, IOSignature, IOSample.
void define_io_samples(py::module_& m);
// ModelRegistryInfo.
void define_registry_info(py::module_& m);

}  // namespace schemas
