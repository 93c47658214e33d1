import importlib
import importlib.machinery
import pathlib
import shutil
import subprocess

import pytest

import taloma_inference


def extension_modules():
    root = pathlib.Path(taloma_inference.__file__).parent
    return sorted(p for p in root.rglob("*") if p.name.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)))


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm from binutils")
def test_each_module_exports_only_its_init():
    modules = extension_modules()
    assert modules, "no extension module found in the package"
    for path in modules:
        out = subprocess.run(["nm", "-D", "--defined-only", str(path)], capture_output=True, text=True, check=True)
        exported = {line.split()[-1] for line in out.stdout.splitlines() if line.strip()}
        assert exported == {"PyInit_" + path.name.split(".")[0]}, path.name


def test_each_module_says_what_it_is_for():
    assert taloma_inference.__doc__ and taloma_inference.__doc__.strip()  # help(taloma_inference)
    root = pathlib.Path(taloma_inference.__file__).parent
    modules = extension_modules()
    assert len(modules) == 28
    for path in modules:
        parts = path.relative_to(root).with_name(path.name.split(".")[0]).parts
        doc = importlib.import_module(".".join(("taloma_inference",) + parts)).__doc__
        assert doc and doc.strip() and doc.count(". ") <= 1, path.name
