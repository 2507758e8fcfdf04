"""What help() shows: every public module, class, function, method and
property of the package carries a docstring, and help(module) lists every
public class the module offers."""

import importlib
import inspect
import pkgutil
import pydoc

import pytest

import tessora


def _public_modules():
    names = ["tessora"] + [m.name for m in pkgutil.walk_packages(tessora.__path__, "tessora.")]
    return [importlib.import_module(n) for n in names
            if not any(part.startswith("_") for part in n.split("."))]


def _public(namespace):
    listed = getattr(namespace, "__all__", None)
    for name, value in vars(namespace).items():
        if listed is not None and name not in listed:
            continue
        if not name.startswith("_"):
            yield name, value


MODULES = _public_modules()


def test_every_public_module_is_found():
    names = {m.__name__ for m in MODULES}
    assert {"tessora", "tessora.agc", "tessora.iqsink", "tessora.interrupt",
            "tessora.interrupt.interrupt", "tessora.stream", "tessora.telemetry", "tessora.wfm"} <= names
    assert len(names) == 17


@pytest.mark.parametrize("module", MODULES, ids=lambda m: m.__name__)
def test_help_shows_a_docstring_for_everything_public(module):
    assert (module.__doc__ or "").strip(), f"{module.__name__} has no docstring"
    page = pydoc.render_doc(module, renderer=pydoc.plaintext)
    assert module.__doc__.split()[0] in page
    missing = []
    for name, value in _public(module):
        if inspect.ismodule(value) or not (inspect.isclass(value) or callable(value)):
            continue
        if not (value.__doc__ or "").strip():
            missing.append(name)
        if inspect.isclass(value):
            assert f"class {name}" in page, f"help({module.__name__}) does not list {name}"
            for attr, member in vars(value).items():
                if (not attr.startswith("_") and (callable(member) or inspect.isdatadescriptor(member))
                        and not (member.__doc__ or "").strip()):
                    missing.append(f"{name}.{attr}")
    assert not missing, f"{module.__name__}: no docstring for {missing}"
