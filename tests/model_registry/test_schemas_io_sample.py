"""Input and output samples of a model's methods and their record file."""

import json

import numpy as np
import pandas as pd
import pydantic
import pytest

import halvin.modelbridge as mb
from halvin.model_registry.schemas import IOField, IOSample, IOSignature, ModelSignature, Revisionable
from halvin.model_registry.values import ModelFramework, SchemaRevision


def context(**attributes):
    attributes.setdefault("mlflow_model_info", {"artifact_path": "model"})
    attributes.setdefault("framework", ModelFramework.pytorch)
    return Revisionable.BuilderContext(**attributes)


FRAME = pd.DataFrame({"a": [1, 2, 3], "b": ["x", "y", "z"]})


@pytest.mark.parametrize(
    "sample, data",
    [
        (FRAME, [{"name": "a", "data": [1]}, {"name": "b", "data": ["x"]}]),
        (pd.DataFrame({"f": np.array([0.5, 1.0], dtype=np.float32), "ok": [True, False]}),
         [{"name": "f", "data": [0.5]}, {"name": "ok", "data": [True]}]),
        (pd.DataFrame({"level": pd.Series(["hi", "lo"], dtype="category"), "raw": [b"\x00", b"\x01"]}),
         [{"name": "level", "data": ["hi"]}, {"name": "raw", "data": [b"\x00"]}]),
        (pd.DataFrame(index=[0, 1]), []),  # no columns, nothing to take
        (pd.DataFrame(), []),
        (pd.Series([7, 8], dtype=np.int16), [7]),
        (np.array([[1, 2], [3, 4]]), [{"name": "input_0", "data": [[1, 2], [3, 4]]}]),
        (np.empty((0, 2)), [{"name": "input_0", "data": []}]),
    ],
)
def test_field_from_each_sample_kind(sample, data):
    field = IOSample.generate_io_field(sample, "input_0")
    assert type(field) is IOField and field.name == "input_0"
    assert field.data == data
    # interpreter values, not numpy scalars
    assert all(type(v).__module__ == "builtins" for v in _leaves(field.data))


def _leaves(value):
    if isinstance(value, dict):
        for item in value.values():
            yield from _leaves(item)
    elif isinstance(value, list):
        for item in value:
            yield from _leaves(item)
    else:
        yield value


def test_datetime_first_value_stays_a_timestamp():
    field = IOSample.generate_io_field(pd.DataFrame({"t": pd.to_datetime(["2024-03-01", "2024-04-01"])}), "x")
    assert field.data == [{"name": "t", "data": [pd.Timestamp("2024-03-01")]}]


class OddModule:
    """A sample kind whose class text holds a lone surrogate."""


OddModule.__module__ = "samples\ud800"


@pytest.mark.parametrize(
    "sample, name, message",
    [
        ("text", "input_0", "unknown sample type: type=<class 'str'>"),
        (b"bytes", "input_0", "unknown sample type: type=<class 'bytes'>"),
        ([1, 2], "input_0", "unknown sample type: type=<class 'list'>"),
        (OddModule(), "input_0", "unknown sample type: type=<class 'samples\ud800.OddModule'>"),
        (pd.DataFrame({"a": []}), "input_0", "data frame sample has no rows: name=input_0"),
        (pd.Series([], dtype=float), "input_0", "series sample has no rows: name=input_0"),
        # names are interpreter text, not necessarily encodable as UTF-8
        (pd.DataFrame({"a": []}), "in\ud800", "data frame sample has no rows: name=in\ud800"),
        (pd.Series([], dtype=float), "in\ud800", "series sample has no rows: name=in\ud800"),
    ],
)
def test_samples_without_a_field(sample, name, message):
    with pytest.raises(ValueError) as excinfo:
        IOSample.generate_io_field(sample, name)
    assert type(excinfo.value) is ValueError and str(excinfo.value) == message


def test_name_comes_second_and_must_be_text():
    assert IOSample.generate_io_field(name="n", sample=pd.Series([1])).name == "n"
    with pytest.raises(TypeError, match="^argument 'name' must be str, not NoneType$"):
        IOSample.generate_io_field(pd.Series([1]), None)


@pytest.mark.parametrize(
    "outputs",
    [{}, {"outputs_sample": {}}, {"outputs_sample": {"predict": []}}, {"outputs_sample": {"predict": None}}],
)
def test_method_without_output_samples(outputs):
    sample = IOSample.build(context(inputs_sample={"predict": [FRAME]}, **outputs))
    assert sample.signatures["predict"].outputs is None


def test_build_names_fields_like_the_signature():
    ctx = context(
        inputs_sample={"predict": [FRAME, pd.Series([2.0])], "score": [pd.Series([1.0])]},
        outputs_sample={"predict": [pd.Series([0.25]), pd.Series([0.75])]},
    )

    class Sub(IOSample):
        pass

    sample = Sub.build(ctx)
    assert type(sample) is IOSample
    assert list(sample.signatures) == ["predict", "score"]
    predict = sample.signatures["predict"]
    assert type(predict) is IOSignature
    signature = ModelSignature.build(ctx)["predict"]
    assert [f.name for f in predict.inputs] == [s.name for s in signature.inputs] == ["input_0", "input_1"]
    assert [f.name for f in predict.outputs] == [s.name for s in signature.outputs] == ["output_0", "output_1"]
    assert [f.data for f in predict.outputs] == [[0.25], [0.75]]
    # samples are not schemas: one method's inputs may mix frames and arrays
    mixed = IOSample.build(context(inputs_sample={"p": [FRAME, np.zeros((1, 2))]}))
    assert [f.name for f in mixed.signatures["p"].inputs] == ["input_0", "input_1"]


def test_fields_and_class_variables():
    assert list(mb.get_model_fields(IOSample)) == ["signatures"]
    assert list(mb.get_model_fields(IOSignature)) == ["inputs", "outputs"]
    assert (IOSample.revision, IOSample.schema_name) == (SchemaRevision.rev2, "halvin_io_sample")
    assert IOSample.get_filename() == "halvin_io_sample.json"
    assert IOSignature(inputs=()).outputs is None
    with pytest.raises(pydantic.ValidationError):
        IOField(data=[1])


def test_record_file(tmp_path):
    when = pd.Timestamp("2024-05-06 07:08:09")
    ctx = context(
        inputs_sample={"predict": [pd.DataFrame({"città": ["Zürich"], "t": [when]}), np.array([[1, 2]])]},
        outputs_sample={"predict": [pd.Series([1.5])]},
    )
    record = IOSample.build(ctx)
    path = tmp_path / IOSample.get_filename()
    with open(path, "w") as fp:
        record.dump(fp)
    expected = {
        "signatures": {
            "predict": {
                "inputs": [
                    {"name": "input_0", "data": [{"name": "città", "data": ["Zürich"]},
                                                 {"name": "t", "data": [when.isoformat()]}]},
                    {"name": "input_1", "data": [{"name": "input_1", "data": [[1, 2]]}]},
                ],
                "outputs": [{"name": "output_0", "data": [1.5]}],
            }
        }
    }
    written = path.read_bytes()
    assert written == json.dumps(expected).encode("ascii")

    with open(path) as fp:
        loaded = IOSample.load(fp)
    assert loaded.signatures["predict"].inputs == expected["signatures"]["predict"]["inputs"]
    assert all(type(f) is dict for f in loaded.signatures["predict"].outputs)
    again = tmp_path / "again.json"
    with open(again, "w") as fp:
        loaded.dump(fp)
    assert again.read_bytes() == written


def test_method_without_outputs_is_written_as_null(tmp_path):
    record = IOSample.build(context(inputs_sample={"f": [pd.Series(["a"])]}))
    path = tmp_path / "s.json"
    with open(path, "w") as fp:
        record.dump(fp)
    assert path.read_text() == '{"signatures": {"f": {"inputs": [{"name": "input_0", "data": ["a"]}], "outputs": null}}}'
    assert record.to_dict() == json.loads(path.read_text())
