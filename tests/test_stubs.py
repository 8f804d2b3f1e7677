"""The shipped stubs match the native modules at run time, and a type checker uses them."""

import importlib
import importlib.util
import os
import subprocess
import sys
from pathlib import Path

import pytest

import halvin
from halvin.modelbridge import PYDANTIC_V2
from tests.support import NATIVE_MODULES, child_env


HERE = Path(__file__).resolve().parent
ALLOWLISTS = [HERE / "stubs_allowlist.txt"]
MYPY_CONFIG = HERE / "mypy.ini"
if not PYDANTIC_V2:
    ALLOWLISTS.append(HERE / "stubs_allowlist_pydantic1.txt")

needs_mypy = pytest.mark.skipif(
    importlib.util.find_spec("mypy") is None,
    reason="mypy is not installed",
)


def run_mypy_tool(args, cwd):
    # The tool runs in a fresh interpreter that must import what these tests imported (this
    # halvin, this pydantic major, however they were laid over each other): it gets this
    # process's path, in this order, and a working directory it could mistake nothing in.
    return subprocess.run(
        [sys.executable, "-m", *args],
        cwd=cwd,
        env=child_env(),
        capture_output=True,
        text=True,
        timeout=900,
    )


def test_package_is_marked_typed():
    assert (Path(halvin.__file__).parent / "py.typed").is_file()


@pytest.mark.parametrize("module", NATIVE_MODULES)
def test_stub_is_installed_beside_the_module(module):
    compiled = Path(importlib.import_module(module).__file__)
    stub = compiled.parent / (module.rsplit(".", 1)[1] + ".pyi")
    assert compiled.suffix in (".so", ".pyd")
    assert stub.is_file()


@needs_mypy
def test_stubs_match_runtime(tmp_path):
    args = ["mypy.stubtest", *NATIVE_MODULES, "--mypy-config-file", str(MYPY_CONFIG)]
    for allowlist in ALLOWLISTS:
        args += ["--allowlist", str(allowlist)]
    result = run_mypy_tool(args, tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


# Each case: the setup, a call that fits the stubs, the same call with a wrong argument, and
# what mypy must say about the wrong one.
CALLS = {
    "module function": (
        "from halvin.dataset.restcall import sdk_get_data_snapshot_detail",
        "sdk_get_data_snapshot_detail(7)",
        'sdk_get_data_snapshot_detail("7")',
        'has incompatible type "str"; expected "int"',
    ),
    "keyword of a module function": (
        "from halvin.dataset.methods import create_dataset",
        'create_dataset("iris", exist_ok=True, description=None)',
        'create_dataset("iris", description=3)',
        'Argument "description" to "create_dataset" has incompatible type "int"',
    ),
    "class method of a string enumeration": (
        "from halvin.inference_services.values import InferenceDatabaseRecordsMatchType",
        'InferenceDatabaseRecordsMatchType.has_value("eq")',
        "InferenceDatabaseRecordsMatchType.has_value(None)",
        'has incompatible type "None"; expected "str"',
    ),
    "method of a builder from the factory": (
        "from halvin.common.values import DatabaseType\n"
        "from halvin.inference_services.sqlcraft import DBQueryBuilderFactory\n"
        "builder = DBQueryBuilderFactory.get_builder(DatabaseType.mysql)",
        'builder.add_pagination("SELECT 1", 10, None)',
        'builder.add_pagination("SELECT 1", "10", None)',
        'Argument 2 to "add_pagination" of "DBQueryBuilder" has incompatible type "str"',
    ),
    "static method of a record": (
        "import numpy as np\nfrom halvin.model_registry.schemas import IOSample",
        'IOSample.generate_io_field(np.zeros((2, 2)), "x").name.upper()',
        "IOSample.generate_io_field(np.zeros((2, 2)), 0)",
        'has incompatible type "int"; expected "str"',
    ),
    "fields of a data model": (
        "from halvin.model_registry.schemas import ModelInfo",
        "ModelInfo(created_at=1, artifact_size=None)",
        'ModelInfo(created_at="now")',
        'has incompatible type "str"; expected "int"',
    ),
    "declared result": (
        "from halvin.modelbridge import model_dump_json",
        "text: str = model_dump_json(object())",
        "count: int = model_dump_json(object())",
        'Incompatible types in assignment (expression has type "str", variable has type "int")',
    ),
}


@pytest.fixture(scope="module")
def mypy_reports(tmp_path_factory):
    """mypy's messages for every snippet of CALLS, from one run, by file name."""
    work = tmp_path_factory.mktemp("mypy")
    files = []
    for number, (setup, good, bad, _) in enumerate(CALLS.values()):
        for kind, call in (("good", good), ("bad", bad)):
            path = work / f"case{number}_{kind}.py"
            path.write_text(f"{setup}\n\n{call}\n")
            files.append(path.name)
    result = run_mypy_tool(
        [
            "mypy",
            "--config-file",
            str(MYPY_CONFIG),
            "--no-incremental",
            "--cache-dir",
            os.devnull,
            "--no-error-summary",
            "--show-error-codes",
            *files,
        ],
        work,
    )
    reports = {name: [] for name in files}
    for line in result.stdout.splitlines():
        name = line.split(":", 1)[0]
        if name in reports:
            reports[name].append(line)
        else:
            pytest.fail(f"unexpected mypy output: {result.stdout}{result.stderr}")
    assert result.returncode in (0, 1), result.stdout + result.stderr
    return reports


@needs_mypy
@pytest.mark.parametrize("case", list(CALLS))
def test_type_checker_flags_a_wrong_argument(mypy_reports, case):
    number = list(CALLS).index(case)
    expected = CALLS[case][3]
    assert mypy_reports[f"case{number}_good.py"] == []
    bad = mypy_reports[f"case{number}_bad.py"]
    assert len(bad) == 1 and expected in bad[0], bad
