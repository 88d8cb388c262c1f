import importlib.machinery
import importlib.util
import os
import pathlib
import random

import pytest
from hypothesis import settings

settings.register_profile("default", deadline=None, max_examples=60)
settings.register_profile("long", deadline=None, max_examples=1000)
settings.load_profile("long" if os.environ.get("TAVELIN_LONG_TESTS") else "default")

REPO = pathlib.Path(__file__).resolve().parents[2]
PHIX = REPO / "data" / "phiX174_NC_001422.1.fa"


def read_fasta(path):
    lines = path.read_bytes().splitlines()
    return b"".join(line.strip() for line in lines if not line.startswith(b">"))


@pytest.fixture(scope="session")
def phix():
    return read_fasta(PHIX)


def random_sequence(length, seed, alphabet=b"ACGT"):
    rng = random.Random(seed)
    return bytes(rng.choice(alphabet) for _ in range(length))


def fault_module_path():
    """The fault-injection build of the module for this interpreter, or None."""
    directory = os.environ.get("TAVELIN_FAULT_MODULE_DIR")
    if not directory:
        return None
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        candidate = pathlib.Path(directory) / f"tavelin{suffix}"
        if candidate.exists():
            return candidate
    raise FileNotFoundError(f"no fault build of tavelin for this interpreter in {directory}")


def _load_extension(name, path):
    loader = importlib.machinery.ExtensionFileLoader(name, str(path))
    spec = importlib.util.spec_from_loader(name, loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


class FaultBuild:
    """The fault build loaded as `tavelin` (outside sys.modules) with its control module."""

    def __init__(self, path):
        self.path = path
        self.tavelin = _load_extension("tavelin", path)
        self.control = _load_extension("_tavelin_faults", path)


@pytest.fixture(scope="session")
def fault_build():
    path = fault_module_path()
    if path is None:
        pytest.skip("TAVELIN_FAULT_MODULE_DIR is not set: build the fault-injection module with "
                    "tools/build-fault-module PYTHON OUTDIR and point the variable at OUTDIR")
    return FaultBuild(path)


@pytest.fixture
def faults(fault_build):
    """The fault build, disarmed again after each test."""
    fault_build.control.disarm()
    yield fault_build
    fault_build.control.disarm()
