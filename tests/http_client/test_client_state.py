"""ClientUtils without the network: construction, endpoints and rotation, the request
form, the reading of replies, argument kinds, closing and garbage collection."""
import asyncio
import gc
import json
import logging
import weakref

import httpx
import pytest

from http_kit import open_descriptors_of, root_lines
from taloma_inference.deploy.client.http_predict import ClientUtils

NO_CLIENTS = "No clients available. Please refresh instances info or check deployment status."
NO_INPUT = "Must provide one of: input_path, input_bytes, or input_url"


def endpoints(*names):
    return [{"url": f"http://{n}/inference", "instance_id": n} for n in names]


def test_construction_holds_two_open_clients_and_the_given_list(debug_logs):
    given = endpoints("a")
    c = ClientUtils(given)
    assert c.clients is given
    assert (c.client_number, c.client) == (0, None)
    assert isinstance(c.http_client, httpx.Client) and isinstance(c.async_client, httpx.AsyncClient)
    for http in (c.http_client, c.async_client):
        assert http.follow_redirects is True
        assert http.timeout == httpx.Timeout(360.0)  # one value for connect, read, write and pool
    assert ClientUtils().clients == []
    assert ClientUtils.__mro__ == (ClientUtils, object)
    assert root_lines(debug_logs, logging.DEBUG).count("Initialized ClientUtils") == 2
    c.close()


@pytest.mark.parametrize("ip, port, url", [
    ("10.1.2.3", 8080, "http://10.1.2.3:8080/inference"),
    ("10.1.2.3", "8080", "http://10.1.2.3:8080/inference"),
    ("model-host.internal", 80, "http://model-host.internal:80/inference"),
    ("::1", 8080, "http://[::1]:8080/inference"),
    ("fd00::7", "9000", "http://[fd00::7]:9000/inference"),
    ("[::1]", 8080, "http://[::1]:8080/inference"),
])
def test_endpoint_urls(ip, port, url):
    c = ClientUtils()
    c.refresh_instances_info([{"ip_address": ip, "port": port, "instance_id": 7, "zone": "ignored"}])
    assert c.clients == [{"url": url, "instance_id": 7}]


def test_a_list_given_to_the_constructor_is_taken_as_is():
    raw = [{"url": "http://::1:80/inference", "instance_id": "x", "extra": 1}]
    assert ClientUtils(raw)._get_client() is raw[0]


def test_rotation_visits_every_endpoint_in_order_and_restarts_after_a_refresh(debug_logs):
    c = ClientUtils(endpoints("A", "B", "C"))
    picks = [c._get_client()["instance_id"] for _ in range(4)]
    assert picks == ["A", "B", "C", "A"]
    assert c.client == c.clients[0] and c.client_number == 1
    selected = [m for m in root_lines(debug_logs, logging.DEBUG) if m.startswith("Selected client")]
    assert selected == [f"Selected client {i} (http://{n}/inference) from 3 available clients"
                        for i, n in [(1, "A"), (2, "B"), (0, "C"), (1, "A")]]

    c._get_client()
    c.refresh_instances_info([{"ip_address": "h1", "port": 1, "instance_id": "n1"},
                              {"ip_address": "h2", "port": 2, "instance_id": "n2"}])
    assert c.client_number == 0 and c.client["instance_id"] == "B"  # a refresh leaves `client`
    assert c._get_client()["instance_id"] == "n1"

    c.clients = endpoints("X")  # shortened without a refresh: back to the start
    c.client_number = 5
    assert c._get_client()["instance_id"] == "X" and c.client_number == 0


def test_refresh_logs_the_counts(debug_logs):
    c = ClientUtils()
    c.refresh_instances_info([{"ip_address": "h", "port": 1, "instance_id": "a"}] * 2)
    assert len(c.clients) == 2  # duplicates are kept
    lines = root_lines(debug_logs, logging.DEBUG)
    assert "Updating clients with 2 instances" in lines and "Successfully updated clients with 2 instances" in lines


@pytest.mark.parametrize("refresh_with", [None, []])
def test_empty_rotation_logs_and_raises_without_changing_anything(caplog, refresh_with):
    c = ClientUtils()
    if refresh_with is not None:
        c.refresh_instances_info(refresh_with)
    with pytest.raises(RuntimeError) as err:
        c._get_client()
    assert str(err.value) == NO_CLIENTS
    assert root_lines(caplog, logging.ERROR) == [NO_CLIENTS]
    assert (c.client_number, c.client, c.clients) == (0, None, [])


@pytest.mark.parametrize("missing", ["ip_address", "port", "instance_id"])
def test_a_refresh_with_an_incomplete_item_changes_nothing(missing):
    c = ClientUtils(endpoints("A", "B"))
    c._get_client()
    before = c.clients
    good = {"ip_address": "h", "port": 1, "instance_id": "ok"}
    bad = {k: v for k, v in good.items() if k != missing}
    with pytest.raises(KeyError):
        c.refresh_instances_info([good, bad])
    assert c.clients is before and c.client_number == 1


@pytest.fixture
def input_file(tmp_path):
    path = tmp_path / "frame.bin"
    path.write_bytes(b"file-content")
    return str(path)


@pytest.mark.parametrize("kwargs, files, data", [
    (dict(input_url="http://peer/x.jpg"), {},
     {"auth_key": "k", "apply_insight_rules": "false", "inputUrl": "http://peer/x.jpg"}),
    (dict(input_bytes=b"raw", apply_insight_rules=True, extra_params={"threshold": 0.5, "tags": ["a"]}),
     {"input": b"raw"},
     {"auth_key": "k", "apply_insight_rules": "true", "extra_params": '{"threshold": 0.5, "tags": ["a"]}'}),
    (dict(input_bytes=b"raw", input_url="http://peer/u", extra_params={}), {"input": b"raw"},
     {"auth_key": "k", "apply_insight_rules": "false", "inputUrl": "http://peer/u"}),
    (dict(input_bytes=b"raw", input_path="", input_url=""), {"input": b"raw"},
     {"auth_key": "k", "apply_insight_rules": "false"}),
])
def test_the_form(kwargs, files, data):
    got_files, got_data = ClientUtils()._prepare_request_data(auth_key="k", **kwargs)
    assert got_files == files
    assert list(got_data.items()) == list(data.items())  # in the route's field order


@pytest.mark.parametrize("flag, text", [(True, "true"), (False, "false"), (1, "1"), ("Yes", "yes"),
                                        (None, "none"), (0.5, "0.5")])
def test_flag_texts(flag, text):
    _, data = ClientUtils()._prepare_request_data("k", input_bytes=b"x", apply_insight_rules=flag)
    assert data["apply_insight_rules"] == text


def test_a_path_wins_over_bytes_and_the_caller_owns_the_open_file(input_file):
    files, _ = ClientUtils()._prepare_request_data("k", input_path=input_file, input_bytes=b"ignored")
    handle = files["input"]
    assert handle.read() == b"file-content" and handle.mode == "rb"
    assert open_descriptors_of(input_file)
    handle.close()


@pytest.mark.parametrize("kwargs, text, logged", [
    (dict(auth_key="k"), NO_INPUT, True),
    (dict(auth_key="k", input_bytes=b"", input_path="", input_url=""), NO_INPUT, True),
    (dict(), NO_INPUT, True),
    (dict(auth_key="", input_bytes=b"x"), "Must provide auth key", False),
    (dict(input_url="http://peer/x"), "Must provide auth key", False),
])
def test_form_refusals(caplog, kwargs, text, logged):
    with pytest.raises(ValueError) as err:
        ClientUtils()._prepare_request_data(**kwargs)
    assert str(err.value) == text
    assert root_lines(caplog, logging.ERROR) == ([text] if logged else [])


def test_a_missing_file_or_unencodable_params_leave_no_file_open(input_file, tmp_path):
    c = ClientUtils()
    with pytest.raises(FileNotFoundError):
        c._prepare_request_data("k", input_path=str(tmp_path / "absent.bin"))
    with pytest.raises(TypeError, match="not JSON serializable"):
        c._prepare_request_data("k", input_path=input_file, extra_params={"when": object()})
    assert open_descriptors_of(input_file) == []


@pytest.mark.parametrize("reply, value", [
    ({"status": 1, "message": "Request success", "result": {"boxes": [1, 2]}, "insight_rules_applied": False},
     {"boxes": [1, 2]}),
    ({"result": None}, None),
    ({"result": "text", "insight_rules_result": {"status": "success"}, "insight_rules_applied": True}, "text"),
])
@pytest.mark.parametrize("is_async, prefix", [(False, ""), (True, "async ")])
def test_replies_with_a_result(debug_logs, reply, value, is_async, prefix):
    assert ClientUtils()._handle_response(reply, is_async) == value
    assert f"Successfully got {prefix}inference result" in root_lines(debug_logs, logging.DEBUG)


@pytest.mark.parametrize("is_async, prefix", [(False, ""), (True, "Async ")])
@pytest.mark.parametrize("reply, printed", [
    ({"detail": "No input provided"}, "{'detail': 'No input provided'}"),
    ({"detail": "x", "code": 7, "ok": False, "none": None}, "{'detail': 'x', 'code': 7, 'ok': False, 'none': None}"),
    ({}, "{}"),
])
def test_replies_without_a_result(caplog, is_async, prefix, reply, printed):
    with pytest.raises(Exception) as err:
        ClientUtils()._handle_response(reply, is_async=is_async)
    text = f"{prefix}Inference failed, response: {printed}"
    assert type(err.value) is Exception and str(err.value) == text
    assert root_lines(caplog, logging.ERROR) == [text]


@pytest.mark.parametrize("body", [[1, 2], "result", 3, None])
def test_a_reply_that_is_no_map_is_a_type_error(body):
    with pytest.raises(TypeError, match="resp_json"):
        ClientUtils()._handle_response(body)


@pytest.mark.parametrize("call, arg", [
    (lambda c: c.inference("k", input_bytes=bytearray(b"x")), "input_bytes"),
    (lambda c: c.inference(auth_key=b"k", input_bytes=b"x"), "auth_key"),
    (lambda c: c.inference("k", input_path=3), "input_path"),
    (lambda c: c.inference("k", input_url=["u"]), "input_url"),
    (lambda c: c.inference("k", input_bytes=b"x", extra_params='{"a": 1}'), "extra_params"),
    (lambda c: c.inference("k", input_bytes=b"x", max_retries=True), "max_retries"),
    (lambda c: c.inference("k", input_bytes=b"x", max_retries=None), "max_retries"),
    (lambda c: c.inference("k", input_bytes=b"x", max_retries=2.0), "max_retries"),
    (lambda c: c.inference("k", b"x", "2"), "input_path"),
    (lambda c: c.inference("k", nonsense=1), "nonsense"),
    (lambda c: c.async_inference("k", input_bytes="text"), "input_bytes"),
    (lambda c: c.async_inference("k", input_bytes=b"x", max_retries=False), "max_retries"),
    (lambda c: c.async_inference("k", 1, 2, 3, 4, 5, 6, 7), "positional"),
    (lambda c: c.refresh_instances_info(({"ip_address": "h", "port": 1, "instance_id": 1},)), "instances_info"),
    (lambda c: c.refresh_instances_info(), "instances_info"),
    (lambda c: ClientUtils(clients=tuple()), "clients"),
    (lambda c: c._prepare_request_data("k", input_bytes="text"), "input_bytes"),
    (lambda c: c._perform_inference_with_retries({}, [], 2), "data"),
    (lambda c: c._perform_async_inference_with_retries({}, {}, None), "max_retries"),
    (lambda c: c._make_inference_request(c.http_client, b"http://h/inference", {}, {}), "url"),
    (lambda c: c._make_async_inference_request(c.async_client, "http://h/inference", None, {}), "files"),
    (lambda c: c._close_client_safely(1, "synchronous"), "client_attr"),
])
def test_wrong_argument_kinds_are_refused_at_the_call(caplog, call, arg):
    c = ClientUtils(endpoints("A"))
    with pytest.raises(TypeError, match=arg):
        call(c)
    assert c.client_number == 0 and root_lines(caplog) == []
    c.close()


class FailingClose:
    def close(self):
        raise OSError("socket already gone")

    async def aclose(self):
        raise OSError("loop already gone")


def test_close_ends_the_blocking_client_only_and_may_repeat(debug_logs):
    c = ClientUtils()
    c.close()
    c.close()
    assert c.http_client.is_closed and not c.async_client.is_closed
    lines = root_lines(debug_logs, logging.DEBUG)
    assert lines.count("Closed synchronous HTTP client") == 2
    assert lines.count("Async HTTP client cleanup should be done via aclose() method") == 2
    asyncio.run(c.aclose())
    assert c.async_client.is_closed
    assert root_lines(debug_logs, logging.DEBUG)[-1] == "Closed asynchronous HTTP client"


def test_failing_or_missing_clients_never_fail_a_close(caplog):
    c = ClientUtils()
    c.http_client, c.async_client = FailingClose(), FailingClose()
    c.close()
    asyncio.run(c.aclose())
    assert root_lines(caplog, logging.WARNING) == [
        "Error closing synchronous HTTP client: socket already gone",
        "Error closing synchronous HTTP client: socket already gone",
        "Error closing asynchronous HTTP client: loop already gone"]
    del c.http_client, c.async_client
    caplog.clear()
    c.close()
    asyncio.run(c.aclose())
    assert root_lines(caplog) == []


def test_cancellation_passes_through_the_event_loop_close():
    class SlowClose:
        async def aclose(self):
            await asyncio.sleep(30)

    async def scenario():
        c = ClientUtils()
        c.close()
        c.async_client = SlowClose()
        task = asyncio.ensure_future(c._aclose_client_safely("async_client", "asynchronous"))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(scenario())


def test_a_cycle_through_the_client_is_collected():
    class Marker:
        pass

    c = ClientUtils()
    c.close()
    marker = Marker()
    c.owner = marker
    marker.client = c  # a cycle: marker -> client -> its attributes -> marker
    probe = weakref.ref(marker)
    del c, marker
    gc.collect()
    assert probe() is None


def test_extra_params_use_the_host_json_defaults():
    _, data = ClientUtils()._prepare_request_data("k", input_bytes=b"x", extra_params={"name": "é", "n": 1})
    assert data["extra_params"] == json.dumps({"name": "é", "n": 1})
