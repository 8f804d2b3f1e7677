#!/usr/bin/env bash
# The test command. Its legs:
#   3.8, 3.11   the whole suite on that CPython under pydantic 2 and under pydantic 1.10;
#   3.12, 3.13  the whole suite under pydantic 2 (tests whose packages do not install
#               there skip themselves and say so);
#   3.9, 3.10   light: the native-layer, enumeration and SQL-builder tests (LIGHT_TESTS)
#               in a venv of requirements/light.txt, after the import of every native
#               module;
#   plain-bare  `pip install .` and pytest alone into a fresh CPython 3.11 venv with no
#               constraints, as a user would, and the tests of every main path that
#               needs no server and no extra (BARE_TESTS): a dependency the package
#               imports but does not declare fails them;
#   plain       then `pip install .[mlflow-adapter,postgresql,mysql,mssql,oracle]` and
#               the test tools into that venv, and the other tests that start no
#               server (`-m "not service"`);
#   sanitize    scripts/sanitize.sh in the 3.11 venv: the native-layer, fuzz and
#               re-entrancy tests against a build with AddressSanitizer and UBSan.
# Each interpreter gets one venv pinned by requirements/constraints-<version>.txt
# (.venv/py<version>, reused while its requirements are unchanged; pydantic 1 lies in
# .venv/py<version>-pydantic1 and is put first on PYTHONPATH) and one wheel, which
# goes through the export check. Interpreters are prepared side by side and at most
# HV_JOBS (default: the number of CPUs) pytest runs go at once; each leg writes
# build/test-logs/<leg>.log. The summary at the end lists every leg; the exit status
# is non-zero if any failed.
# Extra arguments go to every pytest run (scripts/test.sh -x -k sqlcraft);
# HV_LEGS="3.8 plain" runs only the legs whose names start with one of those words.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

LEGS=(3.8-pydantic2 3.8-pydantic1 3.9-light 3.10-light 3.11-pydantic2 3.11-pydantic1 3.12-pydantic2 3.13-pydantic2
      plain-bare plain sanitize)
SANITIZE_INTERPRETER=3.11
PLAIN_INTERPRETER=3.11
# What a bare install runs: the test files that import nothing but the package and
# pytest. Among them every main path that needs no server and no extra: signatures and
# samples from frames, series and arrays, records files, SQL for every dialect, record
# sets, dataset files in every format. (Tests that need a test tool or an extra belong
# elsewhere; a skip must never stand in for a dependency of the package.)
BARE_TESTS=(
    tests/test_settings.py
    tests/test_modelbridge.py
    tests/common/test_enum.py
    tests/common/test_record_schemas.py
    tests/common/test_restcall.py
    tests/common/test_utils.py
    tests/model_registry/test_artifacts.py
    tests/model_registry/test_schemas_data.py
    tests/model_registry/test_schemas_extensions.py
    tests/model_registry/test_schemas_io_sample.py
    tests/model_registry/test_schemas_records.py
    tests/model_registry/test_schemas_signature.py
    tests/inference_services/test_models_records.py
    tests/inference_services/test_models_service.py
    tests/inference_services/test_sqlcraft_module.py
    tests/inference_services/test_values.py
    tests/dataset/test_methods_records.py
    tests/dataset/test_methods_save.py
    tests/dataset/test_restcall.py
    tests/dataset/test_repeated_calls.py
)
LIGHT_TESTS=(
    tests/test_native_layer.py
    tests/common/test_enum.py
    tests/inference_services/test_sqlcraft_module.py
    tests/inference_services/test_sqlcraft_texts.py
)
HV_JOBS=${HV_JOBS:-$(nproc)}
LOGS=build/test-logs

selected() {
    local word
    [ -z "${HV_LEGS:-}" ] && return 0
    for word in $HV_LEGS; do
        [[ $1 == "$word"* ]] && return 0
    done
    return 1
}

# Progress goes to the terminal (fd 3), and also to the log of a step that has one.
exec 3>&2
HV_IN_LOG=
hv_log() {
    if [ -n "$HV_IN_LOG" ]; then printf '\n==> %s\n' "$*" >&2; fi
    printf '==> %s%s\n' "${HV_TAG:+[$HV_TAG] }" "$*" >&3
}

# record <leg> <status word> <seconds> <detail>
record() { printf '%s\t%s\t%s\n' "$2" "$3" "$4" > "$LOGS/$1.result"; }

# with_slot <rank> <command...> : runs the command while holding one of HV_JOBS slots.
# Waiting commands take a free slot in the order of their rank, lowest first: the
# longest legs start first, so that few CPUs do not end the run with one long leg
# going alone.
with_slot() {
    local rank=$1 i fd status first
    shift
    local ticket
    ticket=$LOGS/.queue-$(printf '%02d-%08d' "$rank" "$BASHPID")
    : > "$ticket"
    while :; do
        first=$(find "$LOGS" -maxdepth 1 -name '.queue-*' | sort | head -n1)
        if [ "$first" = "$ticket" ]; then
            for ((i = 1; i <= HV_JOBS; i++)); do
                exec {fd}>"$LOGS/.slot-$i"
                if flock -n "$fd"; then
                    rm -f "$ticket"
                    status=0
                    # The command (and any server it leaves behind) must not keep the slot.
                    "$@" {fd}>&- || status=$?
                    exec {fd}>&-
                    return $status
                fi
                exec {fd}>&-
            done
        fi
        sleep 1
    done
}

# run_leg <leg> <venv dir> <PYTHONPATH> <pytest args...>
run_leg() {
    local leg=$1 venv=$2 path=$3; shift 3
    local log=$LOGS/$leg.log started=$SECONDS status=0 version last
    version=$(PYTHONPATH=$path "$venv/bin/python" -c 'import pydantic; print(pydantic.VERSION)' 2>/dev/null || echo "?")
    hv_log "$leg: pytest under CPython $("$venv/bin/python" -c 'import platform; print(platform.python_version())'), pydantic $version"
    PYTHONPATH=$path "$venv/bin/python" -m pytest -p no:cacheprovider "$@" > "$log" 2>&1 || status=$?
    last=$(grep -E '^=*.* in [0-9.]+s' "$log" | tail -n1 | sed -E 's/^=+ //; s/ =+$//' || true)
    if [ $status = 0 ]; then
        record "$leg" passed $((SECONDS - started)) "pydantic $version: ${last:-?}"
    else
        record "$leg" FAILED $((SECONDS - started)) "pydantic $version: ${last:-pytest exit $status}"
    fi
    hv_log "$leg: $(cut -f1 "$LOGS/$leg.result") (${last:-pytest exit $status})"
}

# run_sanitize <venv dir> <pytest args...> : the sanitizer build and its tests, as one leg.
run_sanitize() {
    local venv=$1 log=$LOGS/sanitize.log started=$SECONDS status=0 last
    shift
    hv_log "sanitize: build with ASan and UBSan, then the native-layer, fuzz and re-entrancy tests"
    HV_SANITIZE_VENV=$venv scripts/sanitize.sh "$@" > "$log" 2>&1 || status=$?
    last=$(grep -E '^=*.* in [0-9.]+s' "$log" | tail -n1 | sed -E 's/^=+ //; s/ =+$//' || true)
    if [ $status = 0 ]; then
        record sanitize passed $((SECONDS - started)) "nothing reported: ${last:-?}"
    else
        record sanitize FAILED $((SECONDS - started)) "${last:-sanitize.sh exit $status}"
    fi
    hv_log "sanitize: $(cut -f1 "$LOGS/sanitize.result") (${last:-sanitize.sh exit $status})"
}

# interpreter <major.minor> : venv, wheel and export check, then its legs.
interpreter() {
    local version=$1 python venv=.venv/py$1 wheel legs=() leg pids=() pid
    shift
    for leg in "${LEGS[@]}"; do
        if [[ $leg == "$version"-* ]] && selected "$leg"; then legs+=("$leg"); fi
    done
    local sanitize=0
    if [ "$version" = "$SANITIZE_INTERPRETER" ] && selected sanitize; then sanitize=1; fi
    [ ${#legs[@]} -gt 0 ] || [ $sanitize = 1 ] || return 0
    local requirements=requirements/test.txt
    if [[ " ${legs[*]} " == *"-light "* ]]; then requirements=requirements/light.txt; fi
    HV_TAG=$version
    # In the background so that errexit holds inside (an `if` around it would lift it).
    (
        HV_IN_LOG=1
        python=$(hv_interpreter "$version")
        hv_python_headers "$python"
        hv_venv "$venv" "$python" "$version" "$requirements"
        if [[ " ${legs[*]} " == *"-pydantic1 "* ]]; then hv_pydantic1 "$venv-pydantic1" "$venv"; fi
        # The test build adds the helper-layer probe module (halvin._hvprobe) that the
        # tests of the native layer need; it goes through the same export check.
        wheel=$(hv_build_wheel "$venv" "test-py$version" --config-settings=cmake.define.HALVIN_BUILD_PROBE=ON)
        hv_check_exports "$venv/bin/python" "$wheel"
        hv_install_wheel "$venv" "$wheel"
        hv_log "importing the native modules"
        "$venv/bin/python" -c 'import importlib, tests.support as s; [importlib.import_module(m) for m in s.NATIVE_MODULES]'
    ) > "$LOGS/prepare-$version.log" 2>&1 &
    if ! wait $!; then
        hv_log "preparation FAILED: see $LOGS/prepare-$version.log"
        for leg in "${legs[@]}"; do record "$leg" FAILED 0 "venv, build or export check failed ($LOGS/prepare-$version.log)"; done
        if [ $sanitize = 1 ]; then record sanitize FAILED 0 "venv failed ($LOGS/prepare-$version.log)"; fi
        return 0
    fi
    if [ $sanitize = 1 ]; then
        with_slot 2 run_sanitize "$venv" "$@" &
        pids+=($!)
    fi
    for leg in "${legs[@]}"; do
        case $leg in
            *-pydantic1) with_slot 1 run_leg "$leg" "$venv" "$PWD/$venv-pydantic1" "$@" & ;;
            *-light) with_slot 3 run_leg "$leg" "$venv" "" "$@" "${LIGHT_TESTS[@]}" & ;;
            *) with_slot 1 run_leg "$leg" "$venv" "" "$@" & ;;
        esac
        pids+=($!)
    done
    for pid in "${pids[@]}"; do wait "$pid" || true; done
}

# plain : the package as a user installs it, with build isolation and no constraints:
# first alone (plain-bare), then with its extras and the test tools (plain).
plain() {
    local bare=0 full=0
    selected plain-bare && bare=1
    selected plain && full=1
    [ $bare = 1 ] || [ $full = 1 ] || return 0
    local venv=.venv/plain dist=build/plain-dist started=$SECONDS wheel
    HV_TAG=plain
    # The wheel is built once, as `pip install .` builds it, and installed twice: first
    # with the dependencies it declares, then with its extras. The build adds the probe
    # module that the tests of the native layer need, as the test builds do.
    (
        HV_IN_LOG=1
        python=$(hv_interpreter "$PLAIN_INTERPRETER")
        hv_python_headers "$python"
        hv_log "pip install . into a fresh $venv (CPython $PLAIN_INTERPRETER, no constraints), and pytest"
        rm -rf "$dist"
        hv_new_venv "$python" "$venv"
        CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)} \
            "$venv/bin/python" -m pip wheel -q --no-deps --config-settings=cmake.define.HALVIN_BUILD_PROBE=ON -w "$dist" .
        wheel=$(echo "$dist"/halvin-*.whl)
        "$venv/bin/python" -m pip install -q --no-compile "$wheel" pytest
        "$venv/bin/python" -m pip freeze
        "$venv/bin/python" -m pip check
    ) > "$LOGS/prepare-plain.log" 2>&1 &
    if ! wait $!; then
        hv_log "install FAILED: see $LOGS/prepare-plain.log"
        [ $bare = 1 ] && record plain-bare FAILED $((SECONDS - started)) "pip install failed ($LOGS/prepare-plain.log)"
        [ $full = 1 ] && record plain FAILED $((SECONDS - started)) "pip install failed ($LOGS/prepare-plain.log)"
        return 0
    fi
    # No server, and nothing installed but the package and pytest.
    # First of all: the plain leg waits for it.
    [ $bare = 1 ] && with_slot 0 run_leg plain-bare "$venv" "" -m "not service" "$@" "${BARE_TESTS[@]}"
    [ $full = 1 ] || return 0
    started=$SECONDS
    # Test tools beside the package: the test runners and what some tests build
    # their models and parse their SQL with.
    (
        HV_IN_LOG=1
        wheel=$(echo "$dist"/halvin-*.whl)
        hv_log "pip install .[mlflow-adapter,postgresql,mysql,mssql,oracle] and the test tools into $venv"
        "$venv/bin/python" -m pip install -q --no-compile "$wheel[mlflow-adapter,postgresql,mysql,mssql,oracle]" \
            hypothesis sqlglot scikit-learn xgboost-cpu onnx onnxruntime
        "$venv/bin/python" -m pip freeze
        "$venv/bin/python" -m pip check
    ) >> "$LOGS/prepare-plain.log" 2>&1 &
    if ! wait $!; then
        hv_log "install FAILED: see $LOGS/prepare-plain.log"
        record plain FAILED $((SECONDS - started)) "pip install failed ($LOGS/prepare-plain.log)"
        return 0
    fi
    local ignored=() file
    for file in "${BARE_TESTS[@]}"; do ignored+=("--ignore=$file"); done
    with_slot 1 run_leg plain "$venv" "" -m "not service" "${ignored[@]}" "$@"
}

started=$SECONDS
mkdir -p "$LOGS"
rm -f "$LOGS"/*.result "$LOGS"/*.log "$LOGS"/.queue-*
hv_debian_packages "${HV_DEBIAN_PACKAGES[@]}"

pids=()
for version in 3.8 3.9 3.10 3.11 3.12 3.13; do
    interpreter "$version" "$@" &
    pids+=($!)
done
plain "$@" &
pids+=($!)
for pid in "${pids[@]}"; do wait "$pid" || true; done

HV_TAG=
hv_log "summary ($((SECONDS - started))s; logs in $LOGS/)"
failed=0 total_passed=0 total_failed=0 total_skipped=0 ran=0
for leg in "${LEGS[@]}"; do
    selected "$leg" || continue
    ran=$((ran + 1))
    if [ -f "$LOGS/$leg.result" ]; then
        IFS=$'\t' read -r word seconds detail < "$LOGS/$leg.result"
    else
        word=FAILED seconds=0 detail="no result (the leg stopped early)"
    fi
    printf '  %-15s %-7s %5ss  %s\n' "$leg" "$word" "$seconds" "$detail"
    [ "$word" = passed ] || failed=1
    for kind in passed failed error skipped; do
        count=$(grep -oE "[0-9]+ ${kind}" <<< "$detail" | cut -d' ' -f1 || true)
        case $kind in
            passed) total_passed=$((total_passed + ${count:-0})) ;;
            failed | error) total_failed=$((total_failed + ${count:-0})) ;;
            skipped) total_skipped=$((total_skipped + ${count:-0})) ;;
        esac
    done
done
[ $ran -gt 0 ] || hv_die "HV_LEGS=\"${HV_LEGS:-}\" selects no leg of: ${LEGS[*]}"

# The failures themselves, from each failed leg's log.
for leg in "${LEGS[@]}"; do
    [ -f "$LOGS/$leg.result" ] && [ "$(cut -f1 "$LOGS/$leg.result")" != passed ] || continue
    [ -f "$LOGS/$leg.log" ] || continue
    printf '\n----- %s: %s (last 150 lines) -----\n' "$leg" "$LOGS/$leg.log"
    tail -n 150 "$LOGS/$leg.log"
done
shown=" "
for leg in "${LEGS[@]}"; do
    [ -f "$LOGS/$leg.result" ] && [ "$(cut -f1 "$LOGS/$leg.result")" != passed ] || continue
    [ -f "$LOGS/$leg.log" ] && continue
    log=$LOGS/prepare-${leg%%-*}.log
    [ -f "$log" ] && [[ $shown != *" $log "* ]] || continue
    shown+="$log "
    printf '\n----- %s: %s (last 60 lines) -----\n' "$leg" "$log"
    tail -n 60 "$log"
done
echo
echo "total: $total_passed passed, $total_failed failed, $total_skipped skipped"
exit $failed
