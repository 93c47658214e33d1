"""Imports every extension module of the installed package and names it."""
import importlib
import importlib.machinery
import pathlib
import sys

import taloma_inference

root = pathlib.Path(taloma_inference.__file__).parent
suffixes = tuple(importlib.machinery.EXTENSION_SUFFIXES)
names = sorted(
    "taloma_inference." + ".".join(p.relative_to(root).with_name(p.name.split(".")[0]).parts)
    for p in root.rglob("*") if p.name.endswith(suffixes))
for name in names:
    importlib.import_module(name)
    print("imported", name)
print(f"{len(names)} extension modules imported", file=sys.stderr)
