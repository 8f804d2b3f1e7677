#!/usr/bin/env bash
# The main job: installs what the example needs, builds and installs the package
# into .venv/py<version> (pydantic 2; the venv the test command uses for that
# CPython) and runs examples/main.py, which starts its own throwaway PostgreSQL
# server through tests/services/databases.py. CPython 3.8 unless HV_PYTHON_VERSION
# names another (3.11, 3.12, 3.13).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

version=${HV_PYTHON_VERSION:-3.8}
venv=.venv/py$version
hv_debian_packages "${HV_DEBIAN_PACKAGES[@]}"
python=$(hv_interpreter "$version")
hv_python_headers "$python"
hv_venv "$venv" "$python" "$version"
wheel=$(hv_build_wheel "$venv" "example-py$version")
hv_check_exports "$venv/bin/python" "$wheel"
hv_install_wheel "$venv" "$wheel"
hv_log "running examples/main.py on CPython $version"
exec "$venv/bin/python" examples/main.py "$@"
