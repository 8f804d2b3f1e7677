#!/usr/bin/env bash
# Creates (or refreshes) .venv/<name> for development with pydantic major <1|2>
# and installs the package into it from build/<name>.
#   scripts/dev-venv.sh <name> <1|2>     then: scripts/dev-venv.sh <name> <1|2> --rebuild
set -euo pipefail
cd "$(dirname "$0")/.."
name=$1; major=$2
venv=.venv/$name
if [ ! -x "$venv/bin/python" ]; then
    python3 -m venv "$venv"
    "$venv/bin/pip" install -q -c requirements/constraints.txt -r requirements/test.txt
    if [ "$major" = 1 ]; then "$venv/bin/pip" install -q -r requirements/pydantic1.txt; fi
fi
"$venv/bin/pip" install -q --no-build-isolation --no-deps -C build-dir="build/$name" -C cmake.define.HALVIN_BUILD_PROBE=ON .
