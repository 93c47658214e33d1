import logging
import os
import sys
import time

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from manager_kit import Clock, make_doubles  # noqa: E402


@pytest.fixture
def log(caplog):
    caplog.set_level(logging.DEBUG, logger="taloma_inference")
    return caplog


@pytest.fixture
def clock(monkeypatch):
    """The wall clock (time.time) pinned; it follows a virtual loop once `loop` is set."""
    c = Clock()
    monkeypatch.setattr(time, "time", c)
    return c


@pytest.fixture
def doubles(monkeypatch):
    """Worker doubles in place of the three worker classes the manager module carries."""
    from taloma_inference.deploy.server.stream import feed_director
    kinds = make_doubles()
    for name, cls in kinds.items():
        monkeypatch.setattr(feed_director, name, cls)
    return kinds["KafkaConsumerWorker"].shared
