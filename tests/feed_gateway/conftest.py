import os
import sys

import pytest

# The collector helpers shared by this folder's tests (pytest runs in importlib mode).
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture(scope="session")
def gs():
    from taloma_inference.deploy.client.feed_gateway import gateway_setup
    return gateway_setup
