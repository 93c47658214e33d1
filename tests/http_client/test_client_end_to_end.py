"""The client against the real HTTP proxy serving a small model over loopback."""
import logging

import pytest

from http_kit import Road, root_lines
from proxy_kit import GOOD_KEY, PeerServer, running_proxy
from taloma.job_tracker import ActionTracker
from taloma_inference.deploy.server.inference.model_pool import ModelManager
from taloma_inference.deploy.server.inference.predict_core import InferenceInterface


def measuring_predict(model, input1, threshold=None):
    return {"length": len(input1), "head": input1[:8].decode("latin-1"), "threshold": threshold}


def serving_interface():
    manager = ModelManager("tiny", "rest", 0, "127.0.0.1", load_model=lambda tracker: "tiny-model",
                           predict=measuring_predict)
    return InferenceInterface(ActionTracker({0: "person"}), manager,
                              post_processing_config={"usecase": "people_counting"})


def instance_of(base, instance_id):
    host, port = base.removeprefix("http://").rsplit(":", 1)
    return {"ip_address": host, "port": int(port), "instance_id": instance_id}


@pytest.fixture(scope="module")
def proxy():
    with running_proxy(serving_interface()) as (proxy, session, base):
        yield instance_of(base, "first")


@pytest.fixture(scope="module")
def peer():
    server = PeerServer()
    yield server
    server.close()


@pytest.fixture
def input_file(tmp_path):
    path = tmp_path / "frame.bin"
    path.write_bytes(b"FILEDATA" + b"\x00" * 1000)
    return str(path)


def test_bytes_file_and_url_reach_the_model(road, proxy, peer, input_file):
    c = road.client(proxy)
    assert road.call(c, auth_key=GOOD_KEY, input_bytes=b"BYTES-12345") == \
        {"length": 11, "head": "BYTES-12", "threshold": None}
    assert road.call(c, auth_key=GOOD_KEY, input_path=input_file) == \
        {"length": 1008, "head": "FILEDATA", "threshold": None}
    # By URL alone: a URL-encoded form, and the proxy fetches the input itself.
    assert road.call(c, auth_key=GOOD_KEY, input_url=peer.url("/ok/fetched-input")) == \
        {"length": 13, "head": "fetched-", "threshold": None}
    assert ("GET", "/ok/fetched-input", b"") in peer.seen("GET")


def test_extra_params_reach_the_model_and_only_the_result_comes_back(road, proxy):
    c = road.client(proxy)
    result = road.call(c, auth_key=GOOD_KEY, input_bytes=b"abc", extra_params={"threshold": 0.25},
                       apply_insight_rules=True)
    # The reply also held the post-processing record; only "result" is returned.
    assert result == {"length": 3, "head": "abc", "threshold": 0.25}


def test_a_bad_key_ends_the_call_after_one_attempt_with_the_proxy_detail(road, proxy, caplog):
    c = road.client(proxy, proxy)
    with pytest.raises(Exception) as err:
        road.call(c, auth_key="not-a-key", input_bytes=b"x")
    assert str(err.value) == (road.t["all_failed"] + road.t["reply_failed"] +
                              "{'detail': 'Invalid or missing auth key'}")
    assert c.client_number == 1


def test_two_proxies_one_stopped(road, proxy, caplog):
    with running_proxy(serving_interface()) as (second, _, base):
        stopped = instance_of(base, "second")
    c = road.client(stopped, proxy)
    assert road.call(c, auth_key=GOOD_KEY, input_bytes=b"again") == {"length": 5, "head": "again",
                                                                     "threshold": None}
    (warning,) = root_lines(caplog, logging.WARNING)
    assert warning.startswith(f"{road.t['retry']} {c.clients[0]['url']} failed (attempt 1/3): ")


def test_keep_alive_connections_serve_many_calls_on_one_loop(proxy):
    road = Road("event_loop")
    try:
        c = road.client(proxy)

        async def many():
            import asyncio
            return await asyncio.gather(*(c.async_inference(GOOD_KEY, input_bytes=b"x" * n) for n in range(1, 33)))

        assert [r["length"] for r in road.run(many())] == list(range(1, 33))
    finally:
        road.close()
