import logging
import os
import sys

import pytest

# The worker test kit shared by this folder's tests (pytest runs in importlib mode).
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture(autouse=True)
def debug_logs(caplog):
    caplog.set_level(logging.DEBUG, logger="taloma_inference.deploy.server.stream.frame_runner")
