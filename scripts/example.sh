#!/usr/bin/env bash
# The main job: installs what the example needs, builds and installs the package
# into .venv/ci2 (pydantic 2) and runs examples/main.py, which starts its own
# throwaway PostgreSQL server through tests/services/databases.py.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

hv_debian_packages "${HV_DEBIAN_PACKAGES[@]}"
hv_python_headers
hv_venv .venv/ci2 2
wheel=$(hv_build_wheel .venv/ci2 ci-example)
hv_check_exports "$wheel"
hv_install_wheel .venv/ci2 "$wheel"
hv_log "running examples/main.py"
exec .venv/ci2/bin/python examples/main.py "$@"
