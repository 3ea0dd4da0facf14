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

# FOREIGN_REQUIREMENTS: the test tools and the peers, for the venvs of the
# interpreters outside the root (their pip is the host's, configured as the
# machine is, so they install from PyPI directly). Written by
# write_foreign_requirements, a path in the project.
FOREIGN_REQUIREMENTS=build/foreign-requirements.txt
write_foreign_requirements() {
    # Two steps may write it at once while a third reads it: each writes its
    # own copy and renames it over, so a reader sees one whole file.
    mkdir -p "$project/build"
    { requirement_group test-tools; requirement_group peers; } >"$project/$FOREIGN_REQUIREMENTS.$$"
    mv "$project/$FOREIGN_REQUIREMENTS.$$" "$project/$FOREIGN_REQUIREMENTS"
}

# download_group NAME PYTHON_VERSION: on the host, every wheel that the group
# needs on CPython PYTHON_VERSION for this machine's architecture, dependencies
# included. The host's pip configuration points at directories of wheels that
# are not this group's, and pip warns of each one it finds no package in: those
# lines are left out.
download_group() {
    local group=$1 version=$2 dest=$project/build/test-wheels/$1
    rm -rf "$dest" && mkdir -p "$dest"
    requirement_group "$group" >"$dest/requirements.txt"
    [[ -s $dest/requirements.txt ]] || { echo "no group $group in dev/test-requirements.txt"; return 1; }
    # pip matches the platform tags as given: the wheels on PyPI carry these.
    local arch platforms=() tag
    arch=$(uname -m)
    for tag in manylinux_2_34 manylinux_2_28 manylinux_2_17 manylinux2014; do platforms+=(--platform "${tag}_$arch"); done
    python3 -m pip download --quiet --disable-pip-version-check --dest "$dest" --only-binary=:all: \
        --python-version "$version" --implementation cp --abi "cp${version/./}" --abi abi3 --abi none \
        "${platforms[@]}" --platform any -r "$dest/requirements.txt" 2>&1 | { grep -v "^WARNING: Location 'file:" || true; }
}

# install_group NAME PYTHON: into the venv of PYTHON, from what download_group
# fetched; every package of the group and each one it needs from PyPI, even
# where the root's Debian packages hold one (Debian's s3fs matches PyPI's
# version, but not the aiobotocore it runs with).
install_group() {
    local dest=$project/build/test-wheels/$1
    [[ -s $dest/requirements.txt ]] || { echo "no wheels for $1 (the test-wheels step fetches them)"; return 1; }
    # --no-warn-conflicts: the root's own Debian packages (awscli) pin other
    # versions of what the group brings; they stay as they are, unused here.
    "$2" -m pip install --quiet --disable-pip-version-check --root-user-action=ignore --no-index --no-warn-conflicts \
        --ignore-installed --find-links "$dest" -r "$dest/requirements.txt"
}
