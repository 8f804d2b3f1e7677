# Shared steps of scripts/test.sh, scripts/example.sh and scripts/dev-venv.sh (sourced, not run).
# Expects the caller to have done `set -euo pipefail` and to stand in the repository root.

# Failures inside $(...) must stop the script too.
shopt -s inherit_errexit

# The build backend asks `cmake --version` under a time limit of a few seconds. pyenv's shim
# (a shell script that looks up which interpreter's copy to run) can take longer than that on a
# busy machine, and the build then fails with "Could not find CMake". Builds get the program
# itself, through a link in build/tools placed first on PATH.
hv_cmake_without_shim() {
    local found real
    found=$(command -v cmake 2>/dev/null) || return 0
    [[ $found == */shims/cmake ]] || return 0
    real=$(pyenv which cmake 2>/dev/null) || return 0
    mkdir -p build/tools
    ln -sfn "$real" build/tools/cmake
    PATH="$PWD/build/tools:$PATH"
    export PATH
}
hv_cmake_without_shim

# Debian packages the tests and the example need: database servers started by the
# tests themselves, rclone (and FUSE for its mounts), nm for the export check.
HV_DEBIAN_PACKAGES=(postgresql mariadb-server rclone fuse3 binutils)

# Prefix of progress lines, set by the caller (for example the interpreter a leg runs on).
HV_TAG=${HV_TAG:-}

hv_log() { printf '\n==> %s%s\n' "${HV_TAG:+[$HV_TAG] }" "$*" >&2; }

hv_die() { printf 'error: %s%s\n' "${HV_TAG:+[$HV_TAG] }" "$*" >&2; exit 1; }

# hv_debian_packages pkg... : installs the packages that are missing; the package
# lists are refreshed only when something has to be installed.
hv_debian_packages() {
    local missing=() pkg
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$pkg")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    hv_log "installing Debian packages: ${missing[*]}"
    local sudo=()
    if [ "$(id -u)" != 0 ]; then
        command -v sudo >/dev/null || hv_die "Debian packages missing (${missing[*]}) and not root"
        sudo=(sudo)
    fi
    export DEBIAN_FRONTEND=noninteractive
    "${sudo[@]}" apt-get update -q
    # The server packages would start system-wide services; the tests start their
    # own throwaway servers, so keep the package scripts from starting any.
    local policy=/usr/sbin/policy-rc.d added_policy=0
    if [ ! -e "$policy" ]; then
        printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee "$policy" >/dev/null
        "${sudo[@]}" chmod 755 "$policy"
        added_policy=1
    fi
    local status=0
    "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" || status=$?
    [ $added_policy = 1 ] && "${sudo[@]}" rm -f "$policy"
    [ $status = 0 ] || hv_die "apt-get install failed for: ${missing[*]}"
}

# hv_interpreter <major.minor> : prints the path of that CPython, taken from pyenv
# (the newest installed patch release), else from PATH.
hv_interpreter() {
    local want=$1 version python
    if command -v pyenv >/dev/null; then
        version=$(pyenv versions --bare --skip-aliases 2>/dev/null | grep -E "^${want//./\\.}\.[0-9]+$" | sort -t. -k3,3n | tail -n1 || true)
        if [ -n "$version" ] && python=$(PYENV_VERSION=$version pyenv which python 2>/dev/null); then
            echo "$python"
            return 0
        fi
    fi
    for python in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$want".*/bin/python "$(command -v "python$want" || true)"; do
        if [ -x "$python" ] && [ "$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')" = "$want" ]; then
            echo "$python"
            return 0
        fi
    done
    hv_die "CPython $want not found: install it with pyenv (pyenv install $want) or put python$want on PATH"
}

# hv_python_headers <python> : the interpreter's C headers, needed to build the
# extension modules; Debian's python3 keeps them in a separate package.
hv_python_headers() {
    local python=$1 include
    include=$("$python" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
    [ -f "$include/Python.h" ] && return 0
    if [ "$("$python" -c 'import sys; print(sys.prefix)')" = /usr ]; then
        hv_debian_packages "python$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')-dev"
    else
        hv_die "Python.h not found in $include: install the development files of $python"
    fi
}

# hv_constraints <major.minor> : the pinned versions for that interpreter.
hv_constraints() {
    local file=requirements/constraints-$1.txt
    [ -f "$file" ] || hv_die "no pinned versions for CPython $1 ($file)"
    echo "$file"
}

# hv_stamp_matches <dir> <hash> : whether <dir> was completed from inputs with that hash.
hv_stamp_matches() {
    [ -f "$1/.halvin-requirements" ] && [ "$(cat "$1/.halvin-requirements")" = "$2" ]
}

# The pip every venv is created with. The one a venv comes with (23.2 on CPython 3.11)
# spends most of a large install resolving (it weighs every file link of every index
# page); 25.0 is the last release that runs on all of 3.8 to 3.13, and installs the
# test requirements in about half the time.
HV_PIP=pip==25.0.1

# hv_new_venv <python> <dir> : a fresh venv at <dir> with HV_PIP.
hv_new_venv() {
    rm -rf "$2"
    "$1" -m venv "$2"
    "$2/bin/python" -m pip install -q "$HV_PIP"
}

# hv_venv <dir> <python> <major.minor> [<requirements file>] : (re)creates the venv with
# the requirements (default: requirements/test.txt) pinned for that interpreter when
# they (or the interpreter) changed.
hv_venv() {
    local dir=$1 python=$2 requirements=${4:-requirements/test.txt} constraints want
    constraints=$(hv_constraints "$3")
    want=$({ echo "$HV_PIP"; cat "$requirements" "$constraints"; "$python" -c 'import sys; print(sys.version)'; } \
        | sha256sum | cut -d' ' -f1)
    if [ -x "$dir/bin/python" ] && hv_stamp_matches "$dir" "$want"; then
        hv_log "reusing $dir (requirements unchanged)"
        return 0
    fi
    hv_log "creating $dir from $constraints"
    hv_new_venv "$python" "$dir"
    # No compiling of every installed module to bytecode (a third of the install time):
    # the tests compile what they import.
    "$dir/bin/python" -m pip install -q --no-compile -c "$constraints" -r "$requirements"
    # Written last: an interrupted install leaves no stamp and is redone next time.
    echo "$want" > "$dir/.halvin-requirements"
}

# hv_pydantic1 <dir> <venv dir> : pydantic 1.10 alone in <dir>; put first on PYTHONPATH,
# it hides the venv's pydantic 2 (the rest of the venv serves both runs).
hv_pydantic1() {
    local dir=$1 venv=$2 want
    want=$({ cat requirements/pydantic1.txt; "$venv/bin/python" -c 'import sys; print(sys.version)'; } \
        | sha256sum | cut -d' ' -f1)
    if hv_stamp_matches "$dir" "$want"; then
        return 0
    fi
    hv_log "installing pydantic 1 into $dir"
    rm -rf "$dir"
    "$venv/bin/python" -m pip install -q --no-compile --no-deps --target "$dir" -r requirements/pydantic1.txt
    echo "$want" > "$dir/.halvin-requirements"
}

# hv_build_wheel <venv dir> <name> [pip --config-settings...] : builds the package wheel
# with that venv's build tools (no isolation: versions come from the constraints)
# in build/<name> (kept, so rebuilds are incremental); prints the wheel path.
hv_build_wheel() {
    local venv=$1 name=$2; shift 2
    local dist=build/$name-dist
    hv_log "building the wheel in build/$name"
    rm -rf "$dist"
    mkdir -p "$dist"
    CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)} \
        "$venv/bin/python" -m pip wheel -q --no-build-isolation --no-deps \
        --config-settings=build-dir="build/$name" "$@" -w "$dist" . >&2
    local wheels=("$dist"/halvin-*.whl)
    [ -f "${wheels[0]}" ] || hv_die "no wheel produced in $dist"
    echo "${wheels[0]}"
}

# hv_install_wheel <venv dir> <wheel> : replaces the installed package, dependencies untouched.
hv_install_wheel() {
    hv_log "installing $(basename "$2") into $1"
    "$1/bin/python" -m pip install -q --no-deps --force-reinstall "$2"
}

# hv_check_exports <python> <wheel> : every extension module in the wheel exports PyInit_<name> alone.
hv_check_exports() {
    local python=$1 wheel=$2 tmp so name bad=0 symbols count=0
    tmp=$(mktemp -d)
    "$python" -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$wheel" "$tmp"
    while IFS= read -r so; do
        count=$((count + 1))
        name=$(basename "$so"); name=${name%%.*}
        symbols=$(nm -D --defined-only "$so" | awk '{print $NF}' | sort)
        if [ "$symbols" != "PyInit_$name" ]; then
            printf 'error: %s exports more than PyInit_%s:\n%s\n' "${so#"$tmp"/}" "$name" "$symbols" >&2
            bad=1
        fi
    done < <(find "$tmp" -name '*.so' | sort)
    rm -rf "$tmp"
    [ $count -gt 0 ] || hv_die "no extension module in $wheel"
    [ $bad = 0 ] || hv_die "extension modules export symbols besides their PyInit_ entry"
    hv_log "export check: $count extension modules export only PyInit_<name>"
}
