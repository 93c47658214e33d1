"""Fixtures for the HTTP proxy tests; shared helpers live in proxy_kit."""
import logging
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from proxy_kit import PeerServer  # noqa: E402


@pytest.fixture
def peer():
    server = PeerServer()
    yield server
    server.close()


@pytest.fixture
def debug_logs(caplog):
    caplog.set_level(logging.DEBUG)
    return caplog
