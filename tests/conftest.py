import importlib.util
import os

import pytest

# nanobind's exit-time leak report is off by default; the suite turns it on for itself
# and every child process it starts, so a real leak still fails the run.
os.environ["TALOMA_LEAK_WARNINGS"] = "1"


def pytest_configure(config):
    # Fail fast when the import would pick up the source tree (no built modules)
    # instead of an installed package or a dev stage.
    spec = importlib.util.find_spec("taloma_inference")
    if spec is None or not spec.submodule_search_locations:
        raise pytest.UsageError("taloma_inference is not importable; install it or set PYTHONPATH to a dev stage")
    root = list(spec.submodule_search_locations)[0]
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    if os.path.realpath(root) == os.path.realpath(os.path.join(here, "taloma_inference")):
        raise pytest.UsageError(
            "taloma_inference resolves to the source tree, which holds no built modules; "
            "run pytest from an installed environment or with PYTHONPATH=$PWD/build/dev-<name>/stage (absolute)")


@pytest.fixture(scope="session")
def kafka_cluster():
    """librdkafka's mock cluster (tests/support/kafka_cluster.py) for the whole session;
    the stand-in Kafka deployment client connects to it."""
    import gc
    import sys
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
    from kafka_cluster import MockCluster
    from taloma_inference.deploy.stream import kafka_link

    cluster = MockCluster()
    previous, kafka_link.BOOTSTRAP_SERVERS = kafka_link.BOOTSTRAP_SERVERS, cluster.bootstraps
    yield cluster
    kafka_link.BOOTSTRAP_SERVERS = previous
    gc.collect()  # clients dropped without close release their connections first
    cluster.close()
