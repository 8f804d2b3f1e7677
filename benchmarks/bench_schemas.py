"""Signature inference of a wide data frame: ours against MLflow's own."""

import numpy as np
import pandas as pd
from mlflow.models import infer_signature

from harness import best_time
from halvin.model_registry.schemas import ModelSignature, Revisionable

COLUMNS = 500


def wide_frame(columns: int = COLUMNS) -> pd.DataFrame:
    """One row, columns cycling through the dtypes a tabular model meets."""
    makers = [
        lambda i: np.array([i], dtype=np.int64),
        lambda i: np.array([i], dtype=np.int32),
        lambda i: np.array([i + 0.5], dtype=np.float64),
        lambda i: np.array([i + 0.5], dtype=np.float32),
        lambda i: np.array([i % 2 == 0]),
        lambda i: pd.Series([f"text {i}"], dtype=object),
        lambda i: pd.to_datetime([f"2024-01-{i % 28 + 1:02d}"]),
        lambda i: pd.Series([f"level {i % 3}"], dtype="category"),
    ]
    return pd.DataFrame({f"c{i}": makers[i % len(makers)](i) for i in range(columns)})


def run():
    frame = wide_frame()
    context = Revisionable.BuilderContext(
        mlflow_model_info="runs:/bench/model", framework="sklearn", inputs_sample={"predict": [frame]}
    )
    # Same answer first: a speed figure of a different result would mean nothing.
    ours = ModelSignature.build(context)["predict"].inputs[0].schema_
    theirs = infer_signature(frame).inputs.inputs
    assert [(s.name, s.dtype) for s in ours] == [(c.name, c.type) for c in theirs]
    return [
        {
            "name": f"ModelSignature.build, {COLUMNS}-column frame",
            "ours": best_time(lambda: ModelSignature.build(context)),
            "peer": best_time(lambda: infer_signature(frame)),
            "peer_name": "mlflow.models.infer_signature",
            "goal": "<= 1.2x",
        }
    ]
