import subprocess
import sys
import textwrap


def test_the_package_comes_from_the_wheel_and_imports_only_the_standard_library():
    # A fresh interpreter, so that nothing another test imported is counted.
    code = textwrap.dedent("""
        import sys
        before = set(sys.modules)
        import wexo
        print(wexo.__file__)
        for name in sorted(set(sys.modules) - before):
            top = name.partition(".")[0]
            if top != "wexo" and top not in sys.stdlib_module_names:
                print("not standard:", name)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, cwd="/").stdout
    path, *extra = out.splitlines()
    assert "site-packages" in path, path
    assert extra == []


def test_the_package_has_no_import_circle():
    # Each module of the package is one idea that the others use: no two of
    # them import each other, directly or round a longer circle. Imports made
    # inside functions count too; a circle there is one of design all the same.
    import ast
    import pathlib

    import wexo

    root = pathlib.Path(wexo.__file__).parent
    modules = {".".join(("wexo", *path.relative_to(root).with_suffix("").parts)).removesuffix(".__init__"): path
               for path in root.rglob("*.py")}
    edges = {name: set() for name in modules}
    for name, path in modules.items():
        for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
            if isinstance(node, ast.ImportFrom) and node.module and node.level == 0:
                targets = [f"{node.module}.{alias.name}" for alias in node.names] + [node.module]
            elif isinstance(node, ast.Import):
                targets = [alias.name for alias in node.names]
            else:
                continue
            # The package itself (`import wexo`) is every module's parent, not a room of its own.
            edges[name] |= {t for t in targets if t in modules and t != name and t != "wexo"}

    def circle_from(start, path, seen):
        for target in sorted(edges[path[-1]]):
            if target == start:
                return [*path, start]
            if target not in seen:
                seen.add(target)
                found = circle_from(start, [*path, target], seen)
                if found:
                    return found
        return None

    circles = [c for c in (circle_from(name, [name], set()) for name in sorted(modules)) if c]
    assert circles == []
