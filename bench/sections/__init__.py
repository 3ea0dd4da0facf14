"""The benchmark's sections. Each is a module with `run(context)`, which measures
and returns cells (harness.Cell), and `GOALS`, the goal rows over its cells;
it may also have `report(cells)`, which prints its tables, and `goal_note(cells)`,
a few words for the goals' heading. bench.py runs them in the order of SECTIONS."""
