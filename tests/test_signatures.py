"""Every native function, method and property getter shows a real signature, name and module."""

import importlib
import inspect

import pytest

from native_modules import native_module_names


def native_callables(module):
    """(label, callable) for the module's own functions and its classes' native members."""
    for name, value in vars(module).items():
        if getattr(value, "__module__", None) != module.__name__:
            continue
        if inspect.isclass(value):
            for member_name, member in vars(value).items():
                if isinstance(member, property):
                    member = member.fget
                if callable(member) and not inspect.isfunction(member) and not inspect.isclass(member):
                    yield f"{name}.{member_name}", member
        elif callable(value):
            yield name, value


CALLABLES = [
    pytest.param(module_name, label, id=f"{module_name}:{label}")
    for module_name in native_module_names()
    for label, _ in native_callables(importlib.import_module(module_name))
]


def test_every_module_has_native_callables():
    assert len(native_module_names()) >= 11
    assert {module for module, _ in (p.values for p in CALLABLES)} == set(native_module_names())


@pytest.mark.parametrize("module_name, label", CALLABLES)
def test_signature_name_and_module(module_name, label):
    module = importlib.import_module(module_name)
    member = dict(native_callables(module))[label]
    inspect.signature(member)  # raises ValueError when there is none
    assert member.__qualname__ == label
    assert member.__module__ == module_name
    assert member.__name__ == label.rpartition(".")[2]


def test_signatures_show_defaults_and_the_instance():
    from velmora.cache.merging import KVMerger, MergeConfig

    assert str(inspect.signature(KVMerger.merge_entries)) == "(self, /, values_a, values_b, weight_a=0.5, weight_b=0.5)"
    bound = KVMerger(MergeConfig()).merge_entries
    assert str(inspect.signature(bound)) == "(values_a, values_b, weight_a=0.5, weight_b=0.5)"
    assert str(inspect.signature(KVMerger)) == "(config)"
    assert str(inspect.signature(KVMerger.stats.fget)) == "(self, /)"
