# A wheel where a user would install it: installed into an interpreter that did
# not build it, then the pytest suite run from outside the source tree, so that
# the tests import the installed module and only the test-only probe from a
# build directory. Sourced by dev/test, in the root and on the host.
#
#   wheel_suite NAME WHEEL PYTHON PROBE_DIR [OPTION...] [-- PYTEST_ARGS...]
#     --system-site-packages  the venv sees the interpreter's packages (pytest,
#                             hypothesis, pip); otherwise it has its own pip
#     --requirements FILE     the venv gets its own pip and, from PyPI, the
#                             packages FILE pins (pip as the caller configures it)
#     --arm64 VERSION         WHEEL is an aarch64 one: install it with pip's
#                             platform options into a target directory and run
#                             PYTHON (ROOT/usr/bin/pythonX.Y of an unpacked Arm
#                             root, whose libraries qemu takes from ROOT) under qemu
#     --without-crc32         under qemu, hide the CRC32 instructions
#     --crc32-path PATH       fail unless the probe reports this CRC-32 path
#     --tests "FILE..."       only these files of tests/python (default: all)
# The venv or target directory is build/suites/NAME; its interpreter is left at
# build/suites/NAME/python for later steps.

wheel_suite() {
    local name=$1 wheel=$2 python=$3 probe=$4
    shift 4
    local system_site=false requirements= arm64= without_crc32=false crc32_path= tests=
    while (($#)); do
        case $1 in
            --system-site-packages) system_site=true; shift ;;
            --requirements) requirements=$2; shift 2 ;;
            --arm64) arm64=$2; shift 2 ;;
            --without-crc32) without_crc32=true; shift ;;
            --crc32-path) crc32_path=$2; shift 2 ;;
            --tests) tests=$2; shift 2 ;;
            --) shift; break ;;
            *) echo "wheel_suite: unknown option $1" >&2; return 2 ;;
        esac
    done
    local project=$PWD work=$PWD/build/suites/$name selected=() file
    for file in $tests; do selected+=("$project/tests/python/$file"); done
    ((${#selected[@]})) || selected=("$project/tests/python")
    [[ -f $wheel ]] || { echo "no wheel $wheel (the wheels step makes it)"; return 1; }
    [[ -d $probe ]] || { echo "no probe directory $probe (its build step makes it)"; return 1; }
    # The suite runs from /, so every path it is given must be absolute.
    probe=$(cd "$probe" && pwd)
    wheel=$(cd "$(dirname "$wheel")" && pwd)/$(basename "$wheel")
    rm -rf "$work"
    mkdir -p "$work"

    local path=$probe installed
    if [[ -n $arm64 ]]; then
        # pip installs for another platform when told which: the wheel's own tags.
        local platforms=() tag abi=cp${arm64/./}
        for tag in $(basename "$wheel" .whl | cut -d- -f5 | tr . ' '); do platforms+=(--platform "$tag"); done
        python3.14 -m pip install --quiet --root-user-action=ignore --no-index --no-deps --target "$work/site" \
            "${platforms[@]}" --python-version "$arm64" --implementation cp --abi "$abi" --only-binary=:all: \
            "$wheel" || return 1
        installed=$work/site
        path=$work/site:$path
        # Tests that start a fresh interpreter use sys.executable, so the Arm
        # interpreter is started through a script that qemu reports as argv[0].
        local flag=
        $without_crc32 && flag=--without-crc32
        printf '#!/bin/sh\nexec %s %s --argv0 "$0" %s %s "$@"\n' \
            "$project/dev/qemu-arm64" "$flag" "${python%/usr/bin/*}" "$python" >"$work/python"
        chmod +x "$work/python"
    else
        local venv_args=()
        $system_site && venv_args=(--system-site-packages --without-pip)
        "$python" -m venv "${venv_args[@]}" "$work/venv" || return 1
        if [[ -n $requirements ]]; then
            "$work/venv/bin/python" -m pip install --quiet --disable-pip-version-check \
                -r "$project/$requirements" || return 1
        fi
        "$work/venv/bin/python" -m pip install --quiet --no-index --disable-pip-version-check "$wheel" ||
            return 1
        installed=$work/venv
        # A venv is found from its interpreter's own path, so not through a link.
        printf '#!/bin/sh\nexec %s "$@"\n' "$work/venv/bin/python" >"$work/python"
        chmod +x "$work/python"
    fi
    echo "installed $(basename "$wheel") into $installed"

    (
        cd / &&
            export PYTHONPATH=$path &&
            "$work/python" -c '
import platform, sys, wexo_engine
assert wexo_engine.__file__.startswith(sys.argv[1] + "/"), wexo_engine.__file__
print("testing", wexo_engine.__file__, "on", platform.machine(), sys.version.split()[0])
if sys.argv[2]:
    import _wexo_probe
    picked = _wexo_probe.crc32_path()
    assert picked == sys.argv[2], f"CRC-32 path picked: {picked}, expected {sys.argv[2]}"
    print("CRC-32 path picked:", picked)' "$installed" "$crc32_path" &&
            "$work/python" -m pytest -q -p no:cacheprovider --rootdir "$project/tests/python" \
                "${selected[@]}" "$@"
    )
}
