import abc
import io
from pathlib import Path
from types import SimpleNamespace
from typing import Any, ClassVar, Dict, List, Literal, Mapping, Optional, Sequence, Union

import numpy as np
import pandas as pd  # type: ignore[import-untyped]
from mlflow.types.schema import DataType  # type: ignore[import-untyped]
from pydantic import BaseModel, Field

from halvin.common.schemas import BaseInfo
from halvin.common.values import WorkloadType
from halvin.model_registry.values import DataSchemaType, ModelFramework, SchemaRevision
from halvin.modelbridge import COMPILED_FUNCTION_TYPES, PYDANTIC_V2

class MLFlowEssentialData(BaseModel):
    type: Literal["mlflow"]
    artifact_path: str
    run_id: str

class WandbEssentialData(BaseModel):
    type: Literal["wandb"]

class ColumnSpecModel(BaseModel):
    name: Optional[str] = None
    dtype: str
    shape: Optional[List[int]] = ...

class TensorSpecModel(BaseModel):
    name: Optional[str] = None
    dtype: str
    shape: List[int]

class HalvinParamModel(BaseModel):
    type: str
    schema_: List[Union[ColumnSpecModel, TensorSpecModel]] = Field(..., alias="schema")

class HalvinSignatureModel(BaseModel):
    inputs: List[HalvinParamModel]
    outputs: List[HalvinParamModel]

HalvinSignatures = Dict[str, HalvinSignatureModel]

class ModelFlavorsModel(BaseModel):
    model_path: str
    framework: Union[str, ModelFramework]

class HalvinConfigModel(BaseModel):
    flavors: ModelFlavorsModel
    signatures: HalvinSignatures

class Revisionable(abc.ABC):
    class BuilderContext(SimpleNamespace): ...

    def dump(self, fp: io.TextIOWrapper) -> None: ...
    @classmethod
    @abc.abstractmethod
    def load(cls, fp: io.TextIOWrapper) -> Revisionable: ...
    @abc.abstractmethod
    def to_dict(self) -> Dict[Any, Any]: ...
    @abc.abstractmethod
    def from_dict(self, item: Dict[Any, Any]) -> Revisionable: ...
    @classmethod
    @abc.abstractmethod
    def build(cls, context: Revisionable.BuilderContext) -> Revisionable: ...
    @classmethod
    def get_filename(cls) -> str: ...
    @classmethod
    def extract_schema_name_from_filename(cls, filename: str) -> Optional[str]: ...
    @classmethod
    @abc.abstractmethod
    def get_schema_name(cls) -> str: ...

class RevisionableSchema(Revisionable, BaseModel):
    schema_name: ClassVar[str]
    revision: ClassVar[SchemaRevision]
    def to_dict(self) -> Dict[str, Any]: ...
    @classmethod
    def load(cls, fp: io.TextIOWrapper) -> Revisionable: ...
    def from_dict(self, item: Dict[str, Any]) -> Revisionable: ...
    @classmethod
    def build(cls, context: Revisionable.BuilderContext) -> Revisionable: ...
    @classmethod
    def get_schema_name(cls) -> str: ...

class Revision(RevisionableSchema):
    schema_name: ClassVar[str]
    # A field here, where the base declares a class variable: a revision record stores its
    # revision instead of following one.
    revision: SchemaRevision  # type: ignore[misc]
    @classmethod
    def parse(cls, path: Union[str, Path]) -> Revisionable: ...
    @classmethod
    def build(cls, context: Revisionable.BuilderContext) -> Revision: ...

class ModelInfo(BaseModel):
    created_at: int
    artifact_size: Optional[int] = None

class HalvinImageSnapshotService(BaseModel):
    name: Literal["image_snapshots"]
    resource_uuid: str

class RuntimeContainer(BaseModel):
    image_url: str
    service: HalvinImageSnapshotService

class SourceWorkload(BaseModel): ...

class TavelWorkload(SourceWorkload):
    entityname: Literal[WorkloadType.dev_instance]
    resource_id: int
    dev_instance_type: Optional[str] = None

class TrainingRunWorkload(SourceWorkload):
    entityname: Literal[WorkloadType.pipeline]
    resource_id: int
    run_uuid: Optional[str] = None
    pipeline_id: Optional[int] = None
    pipeline_version_id: Optional[int] = None

class ModelExtensions(BaseModel):
    model_info: ModelInfo
    container: RuntimeContainer
    # Required, though None is admitted; told apart by `entityname`.
    source: Optional[Union[TavelWorkload, TrainingRunWorkload]] = Field(
        ..., discriminator="entityname"
    )
    halvin_sdk_version: Optional[str] = None
    @classmethod
    def build(cls, context: Revisionable.BuilderContext) -> ModelExtensions: ...

class ModelFlavors(BaseModel):
    model_path: str
    framework: Union[str, ModelFramework]
    @classmethod
    def build(cls, context: Revisionable.BuilderContext) -> ModelFlavors: ...

class SchemaSpec(BaseModel):
    name: Optional[str] = None
    dtype: Union[str, DataType]
    shape: Optional[List[int]] = None
    @classmethod
    def validate_name(cls, v: Optional[str]) -> Optional[str]: ...

class ColumnSpec(SchemaSpec):
    shape: Optional[List[int]] = ...
    @classmethod
    def validate_shape(cls, v: Optional[List[int]]) -> Optional[List[int]]: ...

# These subclasses narrow fields of their base, as the records do at run time. From Python 3.13
# type checkers also derive __replace__ from the fields and take the narrowing for an
# incompatible override of it; on older targets the ignore has nothing to silence.
class TensorSpec(SchemaSpec):  # type: ignore[override, unused-ignore]
    shape: List[int]

class DataSchema(BaseModel, abc.ABC):
    name: str
    type: Literal[DataSchemaType.column, DataSchemaType.tensor]
    # Accepted also as "schema_" at run time; "schema" is the form of the stored files.
    schema_: Sequence[SchemaSpec] = Field(..., alias="schema")

# Narrows `type` and `schema_`; see TensorSpec.
class ColumnDataSchema(DataSchema):  # type: ignore[override, unused-ignore]
    type: Literal[DataSchemaType.column]
    schema_: Sequence[ColumnSpec] = Field(..., alias="schema")
    @classmethod
    def validate_schema(cls, v: Sequence[ColumnSpec]) -> Sequence[ColumnSpec]: ...

# Narrows `type` and `schema_`; see TensorSpec.
class TensorDataSchema(DataSchema):  # type: ignore[override, unused-ignore]
    type: Literal[DataSchemaType.tensor]
    schema_: Sequence[TensorSpec] = Field(..., alias="schema")
    @classmethod
    def validate_schema(cls, v: Sequence[TensorSpec]) -> Sequence[TensorSpec]: ...

_DataSchemas = Union[List[ColumnDataSchema], List[TensorDataSchema]]

class ModelSignature(BaseModel):
    inputs: _DataSchemas
    # Required, though None is admitted: a method logged without output samples has none.
    outputs: Optional[_DataSchemas]
    @classmethod
    def validate_unique_name(cls, v: Optional[_DataSchemas]) -> Optional[_DataSchemas]: ...
    @classmethod
    def build(cls, context: Revisionable.BuilderContext) -> Dict[str, ModelSignature]: ...
    @staticmethod
    def generate_io_field(
        name: str, sample: Union[pd.DataFrame, pd.Series, np.ndarray[Any, Any]]
    ) -> Union[ColumnDataSchema, TensorDataSchema]: ...

class ModelConfig(RevisionableSchema):
    flavors: ModelFlavors
    signatures: Mapping[str, ModelSignature]
    extensions: Optional[ModelExtensions] = None
    @classmethod
    def validate_method_name(
        cls, v: Mapping[str, ModelSignature]
    ) -> Mapping[str, ModelSignature]: ...
    @classmethod
    def build(cls, context: Revisionable.BuilderContext) -> ModelConfig: ...

class IOField(BaseModel):
    name: str
    data: Union[List[Any], Union[Dict[Any, Any], Any]]

class IOSignature(BaseModel):
    inputs: Sequence[Any]
    outputs: Optional[Sequence[Any]] = None

class IOSample(RevisionableSchema):
    signatures: Mapping[str, IOSignature]
    @classmethod
    def build(cls, context: Revisionable.BuilderContext) -> IOSample: ...
    @staticmethod
    def generate_io_field(
        sample: Union[pd.DataFrame, np.ndarray[Any, Any], pd.Series, str, bytes], name: str
    ) -> IOField: ...

class ModelRegistryInfo(BaseInfo): ...
