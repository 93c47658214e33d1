"""Fixtures for the pipeline-management tests; helpers live in pipeline_kit."""
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from taloma_common.session import Session  # noqa: E402

from pipeline_kit import KwRpc, install_registry_doubles  # noqa: E402


@pytest.fixture
def rpc():
    return KwRpc()


@pytest.fixture
def session(rpc):
    return Session(rpc=rpc)


@pytest.fixture
def registries(monkeypatch):
    return install_registry_doubles(monkeypatch)
