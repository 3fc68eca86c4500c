"""The package's extension modules, found on disk: a new module is covered without a list to update."""

import importlib.machinery
import importlib.util
import pkgutil

import velmora


def native_module_names():
    names = []
    for info in pkgutil.walk_packages(velmora.__path__, "velmora."):
        if info.ispkg:
            continue
        spec = importlib.util.find_spec(info.name)
        if spec and spec.origin and spec.origin.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)):
            names.append(info.name)
    return sorted(names)
