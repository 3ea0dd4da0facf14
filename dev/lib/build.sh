# The project's build configurations, sourced by the scripts of dev/ inside the
# toolchain root. Each configuration has one build directory, build/NAME, and
# is configured in one place below:
#   wexo_configure NAME            configure build/NAME
#   wexo_build NAME [TARGET...]    configure and build it (every target by default)

source "$(dirname "${BASH_SOURCE[0]}")/pyenv.sh"

# Every development build: Ninja, and warnings as errors.
wexo_standard_flags=(-G Ninja -DWEXO_WERROR=ON)
# The sanitizers. Undefined behaviour is a finding like any crash: no recovery,
# stop at the first. The fuzz targets' own CMakeLists applies the same set.
wexo_asan_flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
wexo_tsan_flags="-fsanitize=thread -fno-omit-frame-pointer"

# The Arm builds find the Arm headers and libraries through the toolchain file;
# CMake's FindPython would ask the interpreter running the build for the
# extension suffix, so the target's is named.
wexo_arm64_flags() {
    local version=$1
    echo -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
        -DPython_EXECUTABLE=/usr/bin/python$version -DPython_INCLUDE_DIR=/usr/include/python$version \
        -DWEXO_PYTHON_SOABI=cpython-${version/./}-aarch64-linux-gnu
}

# The CPython headers for interpreters that the root has no build of, as one
# include directory (Python.h and a pyconfig.h of the target architecture):
#   wexo_python_headers VERSION ARCH   prints the directory
# 3.11 comes from Debian 12 (/bookworm, unpacked by dev/env) for x86_64 and
# aarch64; 3.12 from pyenv's CPython on the host, mounted by dev/env at its own
# path (x86_64 only: no aarch64 3.12 can be had to test with). Fails, saying
# so, where the headers are missing.
wexo_python_headers() {
    local version=$1 arch=$2 dir=$PWD/build/cpython-headers/$1-$2 source pyconfig
    case $version-$arch in
        3.11-x86_64 | 3.11-aarch64)
            source=/bookworm/usr/include/python$version
            pyconfig=/bookworm/usr/include/$arch-linux-gnu/python$version/pyconfig.h ;;
        3.12-x86_64)
            local prefix
            prefix=$(pyenv_prefix "$version") || {
                echo "wexo_python_headers: pyenv's CPython $version is missing on this machine" >&2
                return 1
            }
            source=$prefix/include/python$version
            pyconfig=$source/pyconfig.h ;;
        *) echo "wexo_python_headers: no CPython $version headers for $arch" >&2; return 2 ;;
    esac
    [[ -f $source/Python.h && -f $pyconfig ]] || { echo "wexo_python_headers: no $source/Python.h or $pyconfig" >&2; return 1; }
    # A copy, not the source directory: Debian's pyconfig.h picks the
    # architecture's from a directory beside glibc's headers, which must not
    # come into the build.
    if [[ ! -f $dir/.complete ]]; then
        rm -rf "$dir" && mkdir -p "$dir"
        cp -r "$source"/. "$dir" && cp "$pyconfig" "$dir/pyconfig.h" && touch "$dir/.complete"
    fi
    echo "$dir"
}

# A build for an interpreter that the root cannot run: its headers named, and
# the extension suffix that its own sysconfig would give.
wexo_foreign_python_flags() {
    local version=$1 arch=$2 headers
    headers=$(wexo_python_headers "$version" "$arch") || return 1
    echo -DPython_INCLUDE_DIR="$headers" -DWEXO_PYTHON_SOABI=cpython-${version/./}-$arch-linux-gnu
}

wexo_configure() {
    local name=$1 source=. flags=("${wexo_standard_flags[@]}")
    case $name in
        # The module, the probe and the C++ tests for the release interpreter.
        native) flags+=(-DPython_EXECUTABLE=/usr/bin/python3.14) ;;
        # The oldest interpreter the module supports: the module and the probe.
        py313) flags+=(-DPython_EXECUTABLE=/usr/bin/python3.13) ;;
        # The newest interpreter: the module and the probe.
        py315) flags+=(-DPython_EXECUTABLE=/usr/bin/python3.15) ;;
        # The two oldest, for which the root has headers but no interpreter
        # (wexo_python_headers): the module and the probe.
        py311) flags+=($(wexo_foreign_python_flags 3.11 x86_64)) || return 1 ;;
        py312) flags+=($(wexo_foreign_python_flags 3.12 x86_64)) || return 1 ;;
        # 64-bit Arm: the C++ tests (run under qemu), the CRC32-hiding shim, the
        # module and the probe for the Arm root's CPython 3.14, then the probe
        # for its CPython 3.13 and 3.15.
        arm64) flags+=($(wexo_arm64_flags 3.14)) ;;
        arm64-py313) flags+=($(wexo_arm64_flags 3.13)) ;;
        arm64-py315) flags+=($(wexo_arm64_flags 3.15)) ;;
        arm64-py311) flags+=(-DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
                             $(wexo_foreign_python_flags 3.11 aarch64)) || return 1 ;;
        # AddressSanitizer and UndefinedBehaviorSanitizer: the C++ tests, and the
        # module and the probe for the release interpreter.
        asan) flags+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE=/usr/bin/python3.14
                      "-DCMAKE_CXX_FLAGS=$wexo_asan_flags"
                      "-DCMAKE_EXE_LINKER_FLAGS=$wexo_asan_flags"
                      "-DCMAKE_MODULE_LINKER_FLAGS=$wexo_asan_flags") ;;
        # ThreadSanitizer: the codec and its C++ tests, no Python.
        tsan) flags+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DWEXO_BUILD_PYTHON=OFF
                      "-DCMAKE_CXX_FLAGS=$wexo_tsan_flags"
                      "-DCMAKE_EXE_LINKER_FLAGS=$wexo_tsan_flags") ;;
        # The module for the debug interpreter. Debian's python3.14d include
        # directory links its headers to the release ones, so Python.h finds the
        # release pyconfig.h; Py_DEBUG must be set by hand, or the module's own
        # increments and decrements stay out of sys.gettotalrefcount().
        debug) flags+=(-DWEXO_BUILD_TESTS=OFF -DPython_EXECUTABLE=/usr/bin/python3.14-dbg
                       -DCMAKE_CXX_FLAGS=-DPy_DEBUG) ;;
        # The libFuzzer targets: clang, with the sanitizers their CMakeLists sets.
        fuzz) source=fuzz; flags=(-G Ninja -DCMAKE_CXX_COMPILER=clang++) ;;
        # The module as released, and the C++ CRC-32 benchmark where bench/ has one.
        bench)
            local with_cpp=OFF
            [[ -f bench/CMakeLists.txt ]] && with_cpp=ON
            flags+=(-DPython_EXECUTABLE=/usr/bin/python3.14 -DWEXO_BUILD_TESTS=OFF -DWEXO_BUILD_BENCHMARKS=$with_cpp) ;;
        *) echo "wexo_configure: no configuration named '$name'" >&2; return 2 ;;
    esac
    cmake -S "$source" -B "build/$name" "${flags[@]}" >/dev/null
}

wexo_build() {
    local name=$1
    shift
    local targets=()
    (($#)) && targets=(--target "$@")
    wexo_configure "$name" && cmake --build "build/$name" "${targets[@]}"
}
