"""Model registry enumerations."""

from halvin.common.enum_ import StrEnum, auto

__all__ = ["DataSchemaType", "ModelFramework", "SchemaRevision"]


class DataSchemaType(StrEnum):
    """Kind of data schema of a model input or output."""

    column = auto()
    tensor = auto()


class ModelFramework(StrEnum):
    """Frameworks whose models the registry can verify.

    Values are MLflow flavor names, so a member is found in a logged model's ``flavors`` mapping.
    ``pyfunc`` is the exception on purpose: MLflow records every model under "python_function",
    and matching it would hide the model's real framework; a pyfunc model is recognised by having
    that one flavor only.
    """

    onnx = auto()
    pytorch = auto()
    pyfunc = auto()
    sklearn = auto()
    tensorflow = auto()
    xgboost = auto()


class SchemaRevision(StrEnum):
    """Layout revision of the stored model registry records."""

    rev2 = auto()
