"""Registers the fsspec compression "wexo" when fsspec is imported.

fsspec finds filesystems through entry points but has none for compressions: a
compression exists once `fsspec.compression.register_compression` is called. So
importing `wexo` registers it at once if fsspec is already imported, and
otherwise leaves a watcher on the import system that registers it right after
`fsspec.compression` is loaded, and removes itself. Neither imports fsspec or
anything else outside the standard library: `wexo` stays as fast to import as
before.
"""
import sys

# Only `sys` is imported for real; the rest is for type checkers, hence the
# annotations in quotes.
TYPE_CHECKING = False
if TYPE_CHECKING:
    import importlib.machinery
    from collections.abc import Sequence
    from types import ModuleType

_WATCHED = "fsspec.compression"


def register_with_fsspec() -> None:
    """Register now if fsspec is loaded, else once it is."""
    if _WATCHED in sys.modules:
        _register()
    elif not any(isinstance(finder, _FsspecWatcher) for finder in sys.meta_path):
        sys.meta_path.insert(0, _FsspecWatcher())


def _register() -> None:
    # A broken or missing piece of ours must not break the import of fsspec.
    try:
        from wexo.codecs.fsspec import register

        register()
    except Exception as error:  # noqa: BLE001
        import warnings

        warnings.warn(f"wexo: the fsspec compression 'wexo' is not registered: {error!r}",
                      RuntimeWarning, stacklevel=2)


class _FsspecWatcher:
    """A meta path finder that finds nothing itself: asked for the watched
    module, it lets the other finders find it and adds the registration to the
    end of the loading."""

    def find_spec(self, name: str, path: "Sequence[str] | None",
                  target: "ModuleType | None" = None) -> "importlib.machinery.ModuleSpec | None":
        if name != _WATCHED:
            return None
        for finder in [finder for finder in sys.meta_path if finder is not self]:
            find_spec = getattr(finder, "find_spec", None)
            found: "importlib.machinery.ModuleSpec | None" = (
                find_spec(name, path, target) if find_spec is not None else None)
            if found is not None:
                break
        else:
            return None
        loader = found.loader
        if loader is None or not hasattr(loader, "exec_module"):
            return None
        load = loader.exec_module

        def exec_module(module: "ModuleType") -> None:
            try:
                load(module)
            finally:
                # The loader object may serve other modules (a zip importer
                # does): it gets its own method back before anything else runs.
                vars(loader).pop("exec_module", None)
            _register()

        # Set on the loader object, not its class: only this loading changes.
        # A loader without a __dict__ cannot be watched; fsspec loads as usual.
        try:
            loader.exec_module = exec_module  # type: ignore[method-assign]
        except AttributeError:
            return None
        # Returning what was found ends the import system's walk over sys.meta_path, so
        # removing this finder from it now changes nothing under that walk.
        sys.meta_path.remove(self)
        return found
