"""The stubs of the native modules carry the same docstrings as the modules themselves.

IDEs and type checkers show the docstrings of a stub, `help()` those of the module: every stub
in python/ names a native module, and each documented item must read the same in both.
"""

from __future__ import annotations

import ast
import importlib
import inspect
import re
from importlib.machinery import EXTENSION_SUFFIXES
from pathlib import Path

import pytest

PYTHON_DIR = Path(__file__).resolve().parents[2] / "python"
STUBS = sorted(PYTHON_DIR.rglob("*.pyi"))


def module_name(stub: Path) -> str:
    return ".".join(stub.relative_to(PYTHON_DIR).with_suffix("").parts)


def stub_docs(stub: Path) -> dict[str, str]:
    """Docstring of the module, its classes, functions and properties, by dotted name.

    Overloads give one docstring each, joined by a blank line; a property's docstring is its
    getter's."""
    tree = ast.parse(stub.read_text(encoding="utf-8"))
    docs = {"": ast.get_docstring(tree) or ""}

    def visit(body: list[ast.stmt], prefix: str) -> None:
        for item in body:
            if isinstance(item, ast.ClassDef):
                docs[prefix + item.name] = ast.get_docstring(item) or ""
                visit(item.body, f"{prefix}{item.name}.")
            elif isinstance(item, ast.FunctionDef):
                setter = any(isinstance(d, ast.Attribute) for d in item.decorator_list)
                doc = ast.get_docstring(item) or ""
                name = prefix + item.name
                if setter:
                    continue
                docs[name] = "\n\n".join(filter(None, [docs.get(name, ""), doc]))

    visit(tree.body, "")
    return docs


def runtime_doc(obj: object, name: str) -> str:
    """The docstring as written in the binding: without the signatures pybind11 puts first."""
    doc = getattr(obj, "__doc__", None) or ""
    if not isinstance(obj, (type, property)) and callable(obj):
        signature = re.compile(rf"^(\d+\. )?{re.escape(name)}\(.*$|^Overloaded function\.$")
        doc = "\n".join(line for line in doc.splitlines() if not signature.match(line))
    return inspect.cleandoc(doc)


def runtime_docs(module: object) -> dict[str, str]:
    """Docstring of the module and of everything it defines, by dotted name."""
    docs = {"": runtime_doc(module, "")}
    for name, value in vars(module).items():
        if isinstance(value, type) and value.__module__ == module.__name__:
            docs[name] = runtime_doc(value, name)
            for member, item in vars(value).items():
                if isinstance(item, property) or (callable(item) and not isinstance(item, type)):
                    docs[f"{name}.{member}"] = runtime_doc(item, member)
        elif callable(value) and getattr(value, "__module__", None) == module.__name__:
            docs[name] = runtime_doc(value, name)
    return docs


@pytest.mark.parametrize("stub", STUBS, ids=module_name)
def test_stub_docstrings_match_the_module(stub):
    written = stub_docs(stub)
    running = runtime_docs(importlib.import_module(module_name(stub)))
    differing = {
        name: (written.get(name, ""), running.get(name, ""))
        for name in sorted(written.keys() | running.keys())
        if written.get(name, "") != running.get(name, "")
    }
    assert not differing, "docstrings (stub, module) that differ:\n" + "\n".join(
        f"{name or '<module>'}: {pair!r}" for name, pair in differing.items()
    )


def test_every_native_module_has_a_stub():
    import vorel

    natives = {"_vorel"} | {
        f"vorel.{path.name.split('.')[0]}"
        for folder in vorel.__path__
        for path in Path(folder).iterdir()
        if path.name.endswith(tuple(EXTENSION_SUFFIXES))
    }
    assert natives - {module_name(stub) for stub in STUBS} == set()
