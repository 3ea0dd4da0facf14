"""The C++ CRC-32 benchmark's results, when dev/bench ran it and kept its JSON
(--crc-json): our x86-64 kernels against ISA-L and zlib, and crc32_copy
against memcpy. One cell per size; a contender is its benchmark's name
without "BM_" (hardware, isal, zlib, copy_crc32_copy, copy_memcpy, ...)."""
import json
import os
import platform
import statistics
import sys

from goals import Goal
from harness import Cell, size_label

X86_64 = ("x86_64", "AMD64")
CRC = {"section": "crc", "machine": X86_64}

GOALS = [
    Goal("CRC x86-64 path vs ISA-L, 16 B and up",
         {**CRC, "size": lambda size: size >= 16}, "hardware", "isal", ">= 1", by="size"),
    Goal("CRC x86-64 path vs ISA-L, every size from 1 B", CRC, "hardware", "isal", ">= 0.95"),
    Goal("CRC x86-64 path vs zlib, 64 KiB and up",
         {**CRC, "size": lambda size: size >= 64 * 1024}, "hardware", "zlib", ">= 4"),
    # The plain CRC's own speed bounds any copy that checksums; where memcpy
    # outruns it, the ratio cannot reach 1 on that machine.
    Goal("crc32_copy vs memcpy, 4 KiB to 256 MiB (C++)",
         CRC, "copy_crc32_copy", "copy_memcpy", ">= 0.9", by="size", detail=True),
]


class CrcCell(Cell):
    def __init__(self, size, speeds):
        self.labels = {"section": "crc", "machine": platform.machine(), "size": size}
        self.speeds = speeds  # bytes per second by contender

    @property
    def name(self):
        return size_label(self.labels["size"])

    def ratio(self, ours, against):
        if ours not in self.speeds or against not in self.speeds:
            return None
        return self.speeds[ours] / self.speeds[against]

    def detail(self, ours, against):
        text = f"{against} {self.speeds[against] / 1e9:.0f} GB/s"
        if ours.startswith("copy_") and "hardware" in self.speeds:
            text += f", CRC alone {self.speeds['hardware'] / 1e9:.0f} GB/s"
        return text


def run(context):
    path = context.options.crc_json
    if not path or not os.path.isfile(path):
        print("CRC goals: not measured (they need the C++ benchmark's JSON, which dev/env bench makes)",
              file=sys.stderr, flush=True)
        return []
    with open(path) as f:
        data = json.load(f)
    samples = {}
    for b in data.get("benchmarks", []):
        if b.get("run_type", "iteration") != "iteration" or b.get("error_occurred") or b.get("skipped"):
            continue
        if "bytes_per_second" not in b:
            continue
        name, _, size = b.get("run_name", b["name"]).partition("/")
        if size.isdigit():
            samples.setdefault(int(size), {}).setdefault(name.removeprefix("BM_"), []).append(b["bytes_per_second"])
    # The median of the repetitions.
    return [CrcCell(size, {name: statistics.median(v) for name, v in by_name.items()})
            for size, by_name in sorted(samples.items())]
