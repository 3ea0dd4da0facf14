"""Import time: fresh interpreters, alternating `import zlib` and
`import wexo_engine`, each reading what -X importtime reports."""
import statistics
import subprocess
import sys

from goals import Goal
from harness import Cell, child_env

GOALS = [
    Goal("import wexo_engine in a fresh process / import zlib",
         {"section": "import"}, "wexo_engine", "zlib", "<= 1.5", detail=True),
]


class ImportCell(Cell):
    labels = {"section": "import"}

    def __init__(self, times):
        self.times = times  # microseconds by module, one per round

    def ratio(self, ours, against):
        """The median of the per-round ratios of the import times."""
        if ours not in self.times or against not in self.times:
            return None
        return statistics.median(o / a for o, a in zip(self.times[ours], self.times[against]))

    def detail(self, ours, against):
        kind = "built into this interpreter" if "zlib" in sys.builtin_module_names else "an extension module here"
        return (f"{statistics.median(self.times[ours]):.0f} us vs {statistics.median(self.times[against]):.0f} us, "
                f"medians of {len(self.times[ours])} processes each (-X importtime; zlib is {kind})")


def import_microseconds(module, env):
    """The cumulative import time of `module`, in microseconds, in a fresh interpreter.
    -P leaves the working directory off the path, so only the path a user would
    have is searched."""
    out = subprocess.run([sys.executable, "-P", "-X", "importtime", "-c", f"import {module}"],
                         env=env, capture_output=True, text=True, check=True, cwd="/").stderr
    for line in out.splitlines():
        fields = [f.strip() for f in line.removeprefix("import time:").split("|")]
        if len(fields) == 3 and fields[2] == module:
            return int(fields[1])
    raise RuntimeError(f"-X importtime did not report {module}:\n{out}")


def run(context):
    print("import time: fresh processes ...", file=sys.stderr, flush=True)
    env = child_env()
    times = {"zlib": [], "wexo_engine": []}
    for i in range(11 if context.quick else 31):
        for module in (("zlib", "wexo_engine") if i % 2 == 0 else ("wexo_engine", "zlib")):
            times[module].append(import_microseconds(module, env))
    return [ImportCell(times)]
