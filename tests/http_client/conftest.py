"""Fixtures for the HTTP inference client tests; helpers live in http_kit (and the
proxy's in tests/proxy/proxy_kit, shared with the end-to-end tests)."""
import logging
import os
import sys

import pytest

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(os.path.dirname(here), "proxy"))

from http_kit import Road, ScriptedServer  # noqa: E402


@pytest.fixture(params=["blocking", "event_loop"])
def road(request):
    r = Road(request.param)
    yield r
    r.close()


@pytest.fixture
def serve():
    """serve(*script, host=...) starts a scripted loopback server, closed at the end."""
    servers = []

    def start(*script, host="127.0.0.1", port=0):
        server = ScriptedServer(*script, host=host, port=port)
        servers.append(server)
        return server

    yield start
    for s in servers:
        s.close()


@pytest.fixture
def debug_logs(caplog):
    caplog.set_level(logging.DEBUG)
    return caplog
