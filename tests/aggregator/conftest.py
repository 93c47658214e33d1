"""Fixtures for the aggregator tests; doubles and builders live in aggregator_kit."""
import logging
import os
import sys
import threading

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from taloma_inference.deploy.aggregator import ingestor, publisher  # noqa: E402

from aggregator_kit import ClientFactory  # noqa: E402


@pytest.fixture
def clients(monkeypatch):
    """In-memory Kafka clients for both modules."""
    factory = ClientFactory()
    monkeypatch.setattr(ingestor, "TalomaKafkaDeployment", factory)
    monkeypatch.setattr(publisher, "TalomaKafkaDeployment", factory)
    return factory


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.DEBUG)
    return caplog


@pytest.fixture(autouse=True)
def no_stray_threads():
    """Every test leaves no consumer or publishing thread behind."""
    yield
    names = ("ResultStreamer-", "FinalResultsStreamer-")
    for t in threading.enumerate():
        if t.name.startswith(names):
            t.join(10)
    assert not [t.name for t in threading.enumerate() if t.name.startswith(names)]
