"""Typed use of wexo_engine: a small archive of named records.

The tests run it and check it with `mypy --strict`, which reads the type stubs
that the package installs next to the module.

    python typed_usage.py
"""
from collections.abc import Iterable, Mapping

import wexo_engine
from wexo_engine import COMP_LZ4, COMP_LZ4_HC, COMP_NONE, CrcMismatchError, WexoError


def pack(records: Mapping[str, bytes], comp_type: int = COMP_LZ4_HC) -> dict[str, bytes]:
    """Each record in its own container."""
    return {name: wexo_engine.encode(data, comp_type) for name, data in records.items()}


def unpack(containers: Mapping[str, bytes]) -> tuple[dict[str, bytes], list[str]]:
    """The records that decode, and the names of those that do not."""
    records: dict[str, bytes] = {}
    damaged: list[str] = []
    for name, blob in containers.items():
        try:
            records[name] = wexo_engine.decode(blob)
        except CrcMismatchError:
            damaged.append(f"{name}: checksum")
        except WexoError as error:
            damaged.append(f"{name}: {type(error).__name__}: {error}")
    return records, damaged


def smallest(data: bytes, types: Iterable[int] = (COMP_NONE, COMP_LZ4, COMP_LZ4_HC)) -> bytes:
    return min((wexo_engine.encode(data, t) for t in types), key=len)


def main() -> None:
    records = {"greeting": b"hello, world\n" * 100, "empty": b"", "abc": b"abc"}
    containers = pack(records)
    containers["greeting"] = containers["greeting"][:5] + b"?" + containers["greeting"][6:]
    containers["short"] = b"WEXO"
    restored, damaged = unpack(containers)
    assert restored == {"empty": b"", "abc": b"abc"}, restored
    assert damaged == ["greeting: checksum",
                       "short: TooSmallError: File too small (4 bytes)"], damaged
    assert len(smallest(records["greeting"])) < 100
    print(f"{len(restored)} records restored, {len(damaged)} damaged: {'; '.join(damaged)}")


if __name__ == "__main__":
    main()
