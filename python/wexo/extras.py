"""The optional dependencies, imported only when an option needs them."""
from __future__ import annotations

TYPE_CHECKING = False
if TYPE_CHECKING:
    from types import ModuleType

DISTRIBUTION = "wexo-engine"


class MissingExtra(Exception):
    """An option needs a package that is not installed; exit status 2."""


def require(module: str, extra: str) -> ModuleType:
    import importlib

    try:
        return importlib.import_module(module)
    except ImportError as e:
        raise MissingExtra(f"this needs {module}, which does not import here ({e}); "
                           f"install the {extra!r} extra: pip install '{DISTRIBUTION}[{extra}]'") from None
