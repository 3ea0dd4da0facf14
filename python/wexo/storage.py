"""Where a command's files live: the store for a path.

A path is a local file (local_storage.py), an object of an object store
(s3:// and s3a://, object_storage.py: outputs go in one upload under their
key) or another URL that fsspec reaches (remote_storage.py); what the stores
share is in store_common.py. Each store is made on first use, so a run of
local files never imports fsspec.
"""
from __future__ import annotations

from wexo.store_common import is_url

TYPE_CHECKING = False
if TYPE_CHECKING:
    from wexo.store_common import Storage

_local: Storage | None = None
_remote: Storage | None = None
_objects: Storage | None = None


def storage_for(path: str) -> Storage:
    """The store of a path: local files, an object store (s3:// and s3a://,
    object_storage.py), or any other fsspec URL."""
    global _local, _remote, _objects
    if not is_url(path):
        if _local is None:
            from wexo.local_storage import LocalStorage
            _local = LocalStorage()
        return _local
    if path.partition("://")[0].lower() in ("s3", "s3a"):
        if _objects is None:
            from wexo.object_storage import ObjectStorage
            _objects = ObjectStorage()
        return _objects
    if _remote is None:
        from wexo.remote_storage import RemoteStorage
        _remote = RemoteStorage()
    return _remote
