#!/usr/bin/env bash
# Creates (or refreshes) .venv/<name> for development on CPython <version> (default
# 3.11) with pydantic major <1|2>, pinned like the test command's venv of that
# interpreter, and installs the package into it from build/<name>.
#   scripts/dev-venv.sh <name> <1|2> [<version>]   (rerun to rebuild after a change)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
name=$1; major=$2; version=${3:-3.11}
venv=.venv/$name
python=$(hv_interpreter "$version")
hv_python_headers "$python"
hv_venv "$venv" "$python" "$version"
if [ "$major" = 1 ]; then "$venv/bin/python" -m pip install -q -r requirements/pydantic1.txt; fi
"$venv/bin/python" -m pip install -q --no-build-isolation --no-deps --config-settings=build-dir="build/$name" \
    --config-settings=cmake.define.HALVIN_BUILD_PROBE=ON .
