#!/usr/bin/env bash
# The test command: installs what the tests need, builds the package once and runs
# the whole suite under pydantic 2 (.venv/ci2) and under pydantic 1.10 (.venv/ci1).
# Extra arguments are passed to pytest (for example: scripts/test.sh -x -k sqlcraft).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

started=$SECONDS
hv_debian_packages "${HV_DEBIAN_PACKAGES[@]}"
hv_python_headers
hv_venv .venv/ci2 2
hv_venv .venv/ci1 1
# The test build adds the helper-layer probe module (halvin._hvprobe) that the
# tests of the native layer need; it goes through the same export check.
wheel=$(hv_build_wheel .venv/ci2 ci-test --config-settings=cmake.define.HALVIN_BUILD_PROBE=ON)
hv_check_exports "$wheel"
hv_install_wheel .venv/ci2 "$wheel"
hv_install_wheel .venv/ci1 "$wheel"

declare -A result
for venv in .venv/ci2 .venv/ci1; do
    version=$("$venv/bin/python" -c 'import pydantic; print(pydantic.VERSION)' || echo "?")
    hv_log "pytest under pydantic $version ($venv)"
    status=0
    "$venv/bin/python" -m pytest -p no:cacheprovider "$@" || status=$?
    if [ $status = 0 ]; then
        result[$venv]="pydantic $version: passed"
    else
        result[$venv]="pydantic $version: FAILED (pytest exit $status)"
    fi
done

hv_log "summary ($((SECONDS - started))s)"
failed=0
for venv in .venv/ci2 .venv/ci1; do
    echo "  ${result[$venv]}" >&2
    if [[ ${result[$venv]} == *FAILED* ]]; then failed=1; fi
done
exit $failed
