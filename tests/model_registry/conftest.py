"""Fixtures of the model-registry record tests: builder contexts."""

from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from halvin.model_registry import schemas
from halvin.model_registry.values import ModelFramework, SchemaRevision


def context_attributes():
    """Every attribute that a build reads, with values that build a complete model configuration."""
    return {
        "revision": SchemaRevision.rev2,
        "mlflow_model_info": {"model_uri": "runs:/0a1b2c/model"},
        "framework": ModelFramework.sklearn,
        "inputs_sample": {"predict": [pd.DataFrame({"a": [1, 2], "b": [0.5, 1.5]})]},
        "outputs_sample": {"predict": [np.array([[1.0], [2.0]])]},
        "image_snapshot_info": SimpleNamespace(image_url="registry.local/serving:1", run_uuid="snapshot-1"),
        "artifact_size_bytes": 2048,
        "launch_params": SimpleNamespace(source=None),
    }


@pytest.fixture
def builder_context():
    """Factory of builder contexts: `builder_context(*missing, **overrides)`.

    Starts from `context_attributes()`, leaves out the names in `missing` and sets `overrides`.
    """

    def make(*missing, **overrides):
        attributes = context_attributes()
        for name in missing:
            del attributes[name]
        attributes.update(overrides)
        return schemas.Revisionable.BuilderContext(**attributes)

    return make
