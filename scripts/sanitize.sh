#!/usr/bin/env bash
# A developer tool: builds the extension modules with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs the native-layer, fuzz and re-entrancy
# tests against that build. Any sanitizer report fails the run.
#   scripts/sanitize.sh [pytest arguments...]
# HV_SANITIZE_VENV names the venv whose interpreter and packages are used
# (default .venv/py3.11, as scripts/test.sh leaves it); nothing is installed into it.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

started=$SECONDS
venv=${HV_SANITIZE_VENV:-.venv/py3.11}
[ -x "$venv/bin/python" ] || hv_die "no venv at $venv: run scripts/test.sh first or set HV_SANITIZE_VENV"
command -v g++ >/dev/null || hv_die "g++ is needed to find the sanitizer runtime"

# -O1 without link-time optimization, the level the sanitizers' documentation advises
# (frames stay readable in reports); the release flags, -O3 with LTO, took twice the
# compile time.
flags="-fsanitize=address,undefined -fno-omit-frame-pointer"
wheel=$(hv_build_wheel "$venv" sanitize \
    --config-settings=cmake.define.HALVIN_BUILD_PROBE=ON \
    "--config-settings=cmake.define.CMAKE_CXX_FLAGS=$flags" \
    "--config-settings=cmake.define.CMAKE_CXX_FLAGS_RELEASE=-O1 -DNDEBUG" \
    --config-settings=cmake.define.CMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF)

# The package goes into a directory of its own that shadows the venv's copy.
site=build/sanitize-site
rm -rf "$site"
"$venv/bin/python" -m pip install -q --no-deps --target "$site" "$wheel"

# The interpreter itself is not instrumented: the runtime must be loaded
# first, and libstdc++ with it so that the runtime's interception of C++
# exceptions and operator new sees the library the modules use. Leaks are
# not checked: the interpreter keeps much of its memory until exit by design.
# The instrumented frames are several times the size of plain ones: a recursion
# that the interpreter's limit stops in time with a plain build could run the
# default 8 MiB C stack out first. A larger stack keeps that limit the guard
# that the tests exercise.
ulimit -s 65536 2>/dev/null || ulimit -s "$(ulimit -Hs)" 2>/dev/null || true
hv_log "running the native-layer, fuzz and re-entrancy tests under the sanitizers"
status=0
env PYTHONPATH="$PWD/$site" \
    LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)" \
    ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$venv/bin/python" -m pytest -p no:cacheprovider -q \
    tests/test_native_layer.py tests/test_public_api_fuzz.py tests/test_reentrancy.py "$@" || status=$?

if [ $status = 0 ]; then
    hv_log "sanitizers: nothing reported ($((SECONDS - started))s)"
else
    hv_log "sanitizers: FAILED (pytest exit $status, $((SECONDS - started))s)"
fi
exit $status
