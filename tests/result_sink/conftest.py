"""Fixtures for the streaming results handler: a feed that stops the loop once drained,
output configurations over a temp folder, and a read-back consumer for the mock cluster."""
import logging
import os
import sys
import uuid

import pytest

# sink_kit, shared by this folder's tests (pytest runs in importlib mode).
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture(scope="session")
def rs():
    from taloma_inference.deploy.client.feed_gateway import result_sink
    return result_sink


@pytest.fixture(scope="session")
def gs():
    from taloma_inference.deploy.client.feed_gateway import gateway_setup
    return gateway_setup


@pytest.fixture
def log(caplog):
    caplog.set_level(logging.DEBUG)
    return caplog


@pytest.fixture
def DrainingFeed():
    """The stand-in feed, which sets its handler's stop event once it has nothing left,
    so the loop can run on the test's own thread. Records every call's arguments."""
    from taloma_inference.deploy.client.client_feed import ClientStreamUtils

    class Feed(ClientStreamUtils):
        def __init__(self, *items):
            super().__init__()
            self.handler = None
            self.call_args = []
            for item in items:
                self.put_result(item)  # an exception is raised when its turn comes

        def consume_result(self, *args, **kwargs):
            self.call_args.append((args, kwargs))
            if not self.pending():
                self.handler._stop_streaming.set()
                return None
            item = self._results.get_nowait()
            if isinstance(item, BaseException):
                raise item
            return item

    return Feed


@pytest.fixture
def run(rs, DrainingFeed):
    """Builds a handler over a draining feed of `items`, sets its output up and runs it."""

    def go(items, output_config=None, setup=True, send_to_api=False, feed_cls=None, **kwargs):
        feed = (feed_cls or DrainingFeed)(*items)
        handler = rs.StreamingResultsHandler(feed, output_config, kwargs.pop("picker", None), **kwargs)
        feed.handler = handler
        if setup:
            handler._setup_output()
        handler._consume_results(send_to_api)
        return handler

    return go


@pytest.fixture
def file_output(gs, tmp_path):
    def make(type_name="FILE", **file_kwargs):
        file_kwargs.setdefault("directory", str(tmp_path / "out"))
        return gs.OutputConfig(type=getattr(gs.OutputType, type_name), file_config=gs.FileOutputConfig(**file_kwargs))
    return make


@pytest.fixture
def topic(kafka_cluster):
    name = "results-" + uuid.uuid4().hex[:10]
    kafka_cluster.create_topic(name)
    return name
