# Shared steps of scripts/test.sh and scripts/example.sh (sourced, not run).
# Expects the caller to have done `set -euo pipefail` and to stand in the repository root.

# Failures inside $(...) must stop the script too.
shopt -s inherit_errexit

HV_PYTHON=${HV_PYTHON:-python3}
# Debian packages the tests and the example need: database servers started by the
# tests themselves, rclone (and FUSE for its mounts), nm for the export check.
HV_DEBIAN_PACKAGES=(postgresql mariadb-server rclone fuse3 binutils)

hv_log() { printf '\n==> %s\n' "$*" >&2; }

hv_die() { printf 'error: %s\n' "$*" >&2; exit 1; }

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

# hv_python_headers : the interpreter's C headers, needed to build the extension
# modules; Debian's python3 keeps them in a separate package.
hv_python_headers() {
    local include
    include=$("$HV_PYTHON" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
    [ -f "$include/Python.h" ] && return 0
    if [ "$("$HV_PYTHON" -c 'import sys; print(sys.prefix)')" = /usr ]; then
        hv_debian_packages python3-dev
    else
        hv_die "Python.h not found in $include: install the development files of $HV_PYTHON"
    fi
}

# hv_requirements_hash <pydantic major> : hash of everything a venv is made from.
hv_requirements_hash() {
    local files=(requirements/test.txt requirements/constraints.txt)
    [ "$1" = 1 ] && files+=(requirements/pydantic1.txt)
    { cat "${files[@]}"; "$HV_PYTHON" -c 'import sys; print(sys.version)'; echo "major=$1"; } \
        | sha256sum | cut -d' ' -f1
}

# hv_venv <dir> <pydantic major> : (re)creates the venv when its requirements changed.
hv_venv() {
    local dir=$1 major=$2 stamp want
    stamp=$dir/.halvin-requirements
    want=$(hv_requirements_hash "$major")
    if [ -x "$dir/bin/python" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
        hv_log "reusing $dir (requirements unchanged)"
        return 0
    fi
    hv_log "creating $dir (pydantic $major)"
    rm -rf "$dir"
    "$HV_PYTHON" -m venv "$dir"
    "$dir/bin/python" -m pip install -q -c requirements/constraints.txt -r requirements/test.txt
    if [ "$major" = 1 ]; then
        "$dir/bin/python" -m pip install -q -r requirements/pydantic1.txt
    fi
    # Written last: an interrupted install leaves no stamp and is redone next time.
    echo "$want" > "$stamp"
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

# hv_check_exports <wheel> : every extension module in the wheel exports PyInit_<name> alone.
hv_check_exports() {
    local wheel=$1 tmp so name bad=0 symbols count=0
    tmp=$(mktemp -d)
    "$HV_PYTHON" -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$wheel" "$tmp"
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
