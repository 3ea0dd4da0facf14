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
