# Test-only packages from PyPI (dev/test-requirements.txt), for interpreters
# inside the root. Sourced by dev/test.
#
# pip inside the root reaches PyPI but not through this machine's pip
# configuration (its certificate bundle, its local wheel directories), which a
# chroot does not see. So the host's pip, configured as the machine is, fetches
# the wheels of a group for the root's interpreter into build/test-wheels/GROUP,
# and the root installs them from there without an index.

# requirement_group NAME: the lines of that group of dev/test-requirements.txt.
requirement_group() {
    sed -n "/^# group: $1\$/,/^\$/p" "$project/dev/test-requirements.txt" | grep -v '^#' | grep -v '^$'
}

# download_group NAME PYTHON_VERSION: on the host, every wheel that the group
# needs on CPython PYTHON_VERSION for this machine's architecture, dependencies
# included (whichever of them the root's Debian packages already satisfy,
# pip leaves out at the install).
download_group() {
    local group=$1 version=$2 dest=$project/build/test-wheels/$1
    rm -rf "$dest" && mkdir -p "$dest"
    requirement_group "$group" >"$dest/requirements.txt"
    [[ -s $dest/requirements.txt ]] || { echo "no group $group in dev/test-requirements.txt"; return 1; }
    python3 -m pip download --quiet --disable-pip-version-check --dest "$dest" --only-binary=:all: \
        --python-version "$version" --implementation cp --abi "cp${version/./}" \
        --platform "manylinux_2_34_$(uname -m)" -r "$dest/requirements.txt"
}

# install_group NAME PYTHON: into the venv of PYTHON, from what download_group fetched.
install_group() {
    local dest=$project/build/test-wheels/$1
    [[ -s $dest/requirements.txt ]] || { echo "no wheels for $1 (the test-wheels step fetches them)"; return 1; }
    "$2" -m pip install --quiet --disable-pip-version-check --root-user-action=ignore --no-index \
        --find-links "$dest" -r "$dest/requirements.txt"
}
