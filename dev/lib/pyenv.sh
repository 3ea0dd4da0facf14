# pyenv's CPython interpreters, which the project tests its wheels on besides the
# ones it builds in the toolchain root. Sourced by dev/env and dev/test.
#   pyenv_versions_dir        where pyenv keeps its interpreters (may not exist)
#   pyenv_prefix MINOR        the prefix of the newest pyenv CPython MINOR.x
#                             (e.g. 3.11), or nothing and status 1
# CI's environment may lack pyenv's settings, so its root is found explicitly.

pyenv_versions_dir() { echo "${PYENV_ROOT:-${HOME:-/root}/.pyenv}/versions"; }

pyenv_prefix() {
    local minor=$1 dir prefix=
    dir=$(pyenv_versions_dir)
    # Plain CPython releases only (3.11.7, not 3.11-dev or pypy3.11).
    prefix=$(ls -d "$dir/$minor".[0-9]* 2>/dev/null | grep -E "/$minor\.[0-9]+$" | sort -V | tail -n 1)
    [[ -n $prefix && -x $prefix/bin/python$minor ]] || return 1
    echo "$prefix"
}
