"""The package's modules meet through public names only, and none imports another in a circle."""

import ast
import pathlib
import subprocess
import sys

import pytest

PACKAGE = pathlib.Path(__file__).resolve().parent.parent / "velomar"
MODULES = {path.stem: ast.parse(path.read_text(), str(path)) for path in sorted(PACKAGE.glob("*.py"))}
# The native modules and their build record are not Python sources of this folder.
NATIVE = {"_velomar_native_cuda", "_native_cuda", "_velomar_cuda_emulator", "_build_config"}


def imports(tree):
    """(module, names or None, line) for every relative import of `tree`, wherever it stands."""
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom) and node.level == 1:
            if node.module is None:  # from . import a, b
                for alias in node.names:
                    yield alias.name, None, node.lineno
            else:
                yield node.module, [alias.name for alias in node.names], node.lineno


def module_aliases(tree):
    """Local names bound to sibling modules (`from . import x as y`, `import velomar.x as y`)."""
    aliases = {}
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom) and node.level == 1 and node.module is None:
            for alias in node.names:
                aliases[alias.asname or alias.name] = alias.name
    return aliases


def test_no_module_imports_another_modules_private_names():
    found = []
    for name, tree in MODULES.items():
        for module, names, line in imports(tree):
            if module in NATIVE:
                continue
            if names is None and module.startswith("_") and not module.startswith("__"):
                found.append(f"{name}.py:{line} imports module {module}")
            for imported in names or ():
                if imported.startswith("_") and imported != "__version__":
                    found.append(f"{name}.py:{line} imports {module}.{imported}")
        aliases = module_aliases(tree)
        for node in ast.walk(tree):
            if isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name) \
                    and node.value.id in aliases and aliases[node.value.id] not in NATIVE \
                    and node.attr.startswith("_") and not node.attr.startswith("__"):
                found.append(f"{name}.py:{node.lineno} uses {aliases[node.value.id]}.{node.attr}")
    assert not found


def own_private_names(tree):
    """Private names a module defines itself: its functions, methods, classes and the attributes it assigns."""
    names = set()
    for node in ast.walk(tree):
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)) and node.name.startswith("_"):
            names.add(node.name)
        elif isinstance(node, ast.Attribute) and isinstance(node.ctx, ast.Store) and node.attr.startswith("_"):
            names.add(node.attr)
        elif isinstance(node, ast.Name) and node.id.startswith("_"):
            names.add(node.id)
        elif isinstance(node, ast.Constant) and isinstance(node.value, str) and node.value.startswith("_"):
            names.add(node.value)  # __slots__ and the like
    return names


def test_no_module_reaches_into_another_modules_objects():
    """`obj._name` only for names the module defines itself (a method of its own class on another instance)."""
    found = []
    for name, tree in MODULES.items():
        own = own_private_names(tree)
        for node in ast.walk(tree):
            if isinstance(node, ast.Attribute) and node.attr.startswith("_") and not node.attr.startswith("__") \
                    and not (isinstance(node.value, ast.Name) and node.value.id in ("self", "cls")) \
                    and node.attr not in own and not node.attr.startswith("_velomar"):
                found.append(f"{name}.py:{node.lineno} uses ._{node.attr.lstrip('_')}")
    assert not found


def test_the_import_graph_has_no_circle():
    graph = {name: sorted({module.split(".")[0] for module, _, _ in imports(tree)} & set(MODULES) - {name})
             for name, tree in MODULES.items()}
    state = {}

    def visit(name, path):
        if state.get(name) == "done":
            return
        if state.get(name) == "open":
            pytest.fail("import circle: " + " -> ".join(path[path.index(name):] + [name]))
        state[name] = "open"
        for neighbour in graph[name]:
            if neighbour != "__init__":
                visit(neighbour, path + [name])
        state[name] = "done"

    for name in graph:
        visit(name, [])


def test_the_estimator_module_is_the_face_and_the_stream_its_machinery():
    """The estimator creates no engine and runs no update (the stream does); the checkpoint file format
    knows nothing of the estimator."""
    source = (PACKAGE / "estimator.py").read_text()
    assert "create_engine" not in source and "engine.update" not in source
    for name in ("estimator", "checkpoint", "merge", "dask", "cli"):
        assert "numpy_engine" not in {module for module, _, _ in imports(MODULES[name])}, name
    assert "estimator" not in {module for module, _, _ in imports(MODULES["checkpoint"])}


def loaded_after(code):
    """The top-level packages and velomar's modules that running `code` in a fresh interpreter loads."""
    script = code + "\nimport sys\nprint(' '.join(sorted(name for name in sys.modules if '.' not in name or "
    script += "name.startswith('velomar.'))))"
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    return set(result.stdout.split())


@pytest.mark.parametrize("argv", [["--version"], ["--help"], ["fit", "--help"], ["predict", "--help"]])
def test_version_and_help_load_neither_scikit_learn_nor_scipy_nor_the_engine(argv):
    # Every `velomar` call pays for what the command line imports before it parses its arguments.
    loaded = loaded_after(f"import velomar.cli\ntry:\n    velomar.cli.main({argv!r})\nexcept SystemExit:\n    pass")
    heavy = {"sklearn", "scipy", "pandas", "matplotlib", "pyarrow", "velomar.estimator", "velomar.stream",
             "velomar._velomar_native_cuda"}
    assert not loaded & heavy


def test_importing_the_package_loads_nothing_until_a_name_is_used():
    loaded = loaded_after("import velomar")
    assert not {name for name in loaded if name.startswith("velomar.")} | (loaded & {"numpy", "sklearn", "scipy"})
    # Every public name resolves, `velomar.merge` stays the function when the module of that name is
    # imported, and the native module answers under its package name.
    loaded = loaded_after(
        "import sys, types, velomar, velomar.dask, velomar.merge\n"
        "assert all(getattr(velomar, name) is not None for name in velomar.__all__)\n"
        "assert isinstance(velomar.merge, types.FunctionType) and velomar.merge is velomar.merge.__globals__['merge']\n"
        "import velomar._native_cuda as native\n"
        "assert native is sys.modules['velomar._velomar_native_cuda'] is velomar._native_cuda\n"
        "assert velomar.inference.InferenceError.__module__ == 'velomar.inference'")
    assert "velomar.estimator" in loaded
