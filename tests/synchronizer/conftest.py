"""Fixtures for the synchronizer tests; shared helpers live in sync_kit."""
import logging
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from sync_kit import wait_until, worker_threads  # noqa: E402
from taloma_inference.deploy.aggregator.synchronizer import ResultsSynchronizer  # noqa: E402


@pytest.fixture
def make_sync():
    """Builds synchronizers and stops every one at the end of the test."""
    made = []

    def build(results_queues, sync_timeout=60.0):
        s = ResultsSynchronizer(results_queues, sync_timeout)
        made.append(s)
        return s

    yield build
    for s in made:
        s._is_running = True  # so stop always sets the current run's event and joins
        s.stop_synchronization()
    wait_until(lambda: not worker_threads(), timeout=15)


@pytest.fixture
def caplog_root(caplog):
    caplog.set_level(logging.DEBUG)
    return caplog
