"""TritonInference against the loopback v2-protocol test servers, REST and gRPC."""
import asyncio
import datetime
import logging
import os
import subprocess
import sys
import threading
import traceback

import numpy as np
import pytest

from triton_kit import image_bytes
from v2_server import RestServer, failing_model, mean_model

from taloma_inference.deploy.server.inference.triton_bridge import TritonInference

PROTOCOLS = ["rest", "grpc"]


def client_for(servers, protocol, model, **kw):
    server = servers(protocol, [model])
    return server, TritonInference(protocol, model.name, server.port, "127.0.0.1", **kw)


def raw_of(descriptor):
    # What the descriptor would send: the HTTP flavour keeps raw bytes, gRPC its content.
    return getattr(descriptor, "_raw_data", None) or getattr(descriptor, "_raw_content", None)


def test_import_loads_neither_torch_nor_tritonclient():
    code = ("import sys, taloma_inference.deploy.server.inference.triton_bridge as t; "
            "print(sorted(m for m in ('torch', 'tritonclient') if m in sys.modules))")
    # -P: the working directory (the source tree, no built modules) stays off the path
    out = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "[]"


@pytest.mark.parametrize("args, kwargs, name", [
    ((1, "m"), {}, "server_type"),
    (("rest", None), {}, "model_id"),
    (("rest", "m", True), {}, "internal_port"),
    (("rest", "m", 8000.0), {}, "internal_port"),
    (("rest", "m"), {"internal_host": b"localhost"}, "internal_host"),
])
def test_constructor_refuses_wrong_kinds(args, kwargs, name, caplog):
    with pytest.raises(TypeError, match=name):
        TritonInference(*args, **kwargs)
    assert not caplog.records


@pytest.mark.parametrize("server_type, expected", [
    ("grpc", "grpc"), ("rest-grpc-1", "grpc"), ("rest", "rest"), ("", "rest"), ("GRPC", "rest"),
])
def test_protocol_chosen_by_server_type(servers, server_type, expected, caplog):
    caplog.set_level(logging.INFO)
    server = servers(expected, [mean_model("m")])
    client = TritonInference(server_type, "m", server.port, "127.0.0.1")
    assert client.connection_protocol == expected
    assert client.tritonclientclass.__name__ == ("tritonclient.grpc" if expected == "grpc" else "tritonclient.http")
    assert client.url == f"127.0.0.1:{server.port}"
    assert set(client.client_info) == {"client", "input", "output"}
    assert client.setup_client_funcs["rest"].__name__ == "_setup_rest_client"
    assert f"Initialized TritonClientUtils with {expected} protocol" in caplog.messages


@pytest.mark.parametrize("host, url", [("::1", "[::1]"), ("alice:pw@::1", "alice:pw@[::1]")])
def test_ipv6_host_is_bracketed(host, url):
    """User information stays outside the brackets."""
    try:
        server = RestServer([mean_model("m")], host="::1").start()
    except OSError:
        pytest.skip("no IPv6 loopback")
    try:
        client = TritonInference("rest", "m", server.port, host)
        assert client.url == f"{url}:{server.port}"
        assert client.inference(image_bytes((1, 2, 3))).tolist() == [[1, 2, 3]]
    finally:
        server.close()


SECRET = "S3CRET"


@pytest.mark.parametrize("road", ["blocking", "async"])
@pytest.mark.parametrize("outcome", ["answer", "server error", "server gone"])
def test_credentials_in_the_host_stay_out_of_logs_and_errors(servers, road, outcome, caplog, capsys):
    caplog.set_level(logging.DEBUG)
    message = f"cannot fetch http://bob:{SECRET}@store/m and alice:{SECRET}@127.0.0.1 is unknown"
    model = failing_model("m", message) if outcome == "server error" else mean_model("m", [3, 4, 4])
    server = servers("rest", [model])
    client = TritonInference("rest", "m", server.port, f"alice:{SECRET}@127.0.0.1")
    assert client.url == f"alice:{SECRET}@127.0.0.1:{server.port}"  # requests go to the url as given
    if outcome == "server gone":
        server.close()
    error = None
    try:
        assert run_call(client, road, image_bytes((1, 2, 3))).tolist() == [[1, 2, 3]]
    except Exception as e:
        error = e
    assert (error is None) == (outcome == "answer")
    out, err = capsys.readouterr()
    texts = [r.getMessage() for r in caplog.records] + [out, err] + chain_texts(error)
    assert not [t for t in texts if SECRET in t]
    assert any(m.endswith(f"inference request for instance 127.0.0.1:{server.port}") for m in caplog.messages)
    if outcome == "server error":
        assert "cannot fetch http://store/m and alice:***@127.0.0.1 is unknown" in str(error)
        # the cause keeps its type and its (redacted) text
        assert type(error.__cause__).__name__ == "InferenceServerException"
        assert str(error) == "Async " * (road == "async") + "Triton inference failed: " + str(error.__cause__)


def chain_texts(error):
    """Every text an error and the errors it chains show: what logging.exception or an
    uncaught error prints, their reprs, arguments and fields."""
    if error is None:
        return []
    texts = ["".join(traceback.format_exception(error))]
    seen = set()
    while error is not None and id(error) not in seen:
        seen.add(id(error))
        texts += [str(error), repr(error), repr(error.args), repr(vars(error))]
        for link in (error.__cause__, error.__context__):
            if link is not None and id(link) not in seen:
                texts += chain_texts(link)
        error = None
    return texts


def test_set_up_failure_quoting_the_host_keeps_its_credentials_out(servers):
    # The server's reply names the unknown model, which here holds the secret.
    server = servers("rest", [mean_model("m")])
    with pytest.raises(Exception) as info:
        TritonInference("rest", f"alice:{SECRET}@x", server.port, f"alice:{SECRET}@127.0.0.1")
    assert type(info.value).__name__ == "InferenceServerException"
    assert "Request for unknown model: 'alice" in str(info.value) and "***" in str(info.value)
    assert not [t for t in chain_texts(info.value) if SECRET in t]


@pytest.mark.parametrize("password", ["S3CRET#TAIL", "S3C/RET", "S3C?RET"])
def test_host_whose_password_does_not_parse_is_never_echoed(password, caplog, capsys):
    # The HTTP library reads the password's first piece as the port and quotes it.
    caplog.set_level(logging.DEBUG)
    with pytest.raises(Exception) as info:
        TritonInference("rest", "m", 8000, f"alice:{password}@127.0.0.1")
    out, err = capsys.readouterr()
    texts = [r.getMessage() for r in caplog.records] + [out, err] + chain_texts(info.value)
    assert "S3C" in password and not [t for t in texts if "S3C" in t or "RET" in t]


UNCAUGHT_WITH_CREDENTIALS = r'''
import asyncio, logging, sys
sys.path.insert(0, {here!r})
from triton_kit import image_bytes
from v2_server import RestServer, failing_model
from taloma_inference.deploy.server.inference.triton_bridge import TritonInference

server = RestServer([failing_model("m", "alice:S3CRET@127.0.0.1 is unknown")]).start()
client = TritonInference("rest", "m", server.port, "alice:S3CRET@127.0.0.1")
try:
    asyncio.run(client.async_inference(image_bytes((1, 2, 3))))
except Exception:
    logging.exception("the call failed")
client.inference(image_bytes((1, 2, 3)))
'''


def test_uncaught_failure_prints_no_credentials():
    code = UNCAUGHT_WITH_CREDENTIALS.replace("{here!r}", repr(os.path.dirname(os.path.abspath(__file__))))
    run = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, timeout=60)
    assert run.returncode == 1
    assert "the call failed" in run.stderr and "Traceback" in run.stderr
    assert run.stderr.count("alice:***@127.0.0.1 is unknown") >= 4 and "S3CRET" not in run.stderr


def test_grpc_refuses_credentials_in_the_host_without_naming_them(servers, caplog):
    caplog.set_level(logging.DEBUG)
    server = servers("grpc", [mean_model("m")])
    with pytest.raises(ValueError, match="user information") as info:
        TritonInference("grpc", "m", server.port, f"alice:{SECRET}@127.0.0.1")
    assert SECRET not in str(info.value) and not [m for m in caplog.messages if SECRET in m]


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("dims, shape", [
    ([3, 224, 224], [1, 3, 224, 224]),
    ([224, 224], [1, 3, 224, 224]),
    ([], [1, 3, 244, 244]),
    ([9], [1, 3, 244, 9]),
    ([1, 3, 224, 320], [1, 3, 224, 320]),
])
def test_input_shape_rule(servers, protocol, dims, shape):
    _, client = client_for(servers, protocol, mean_model("m", dims))
    assert client.client_info["input"].shape() == shape
    assert client.client_info["input"].datatype() == "FP32"


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("dims, text", [([3, -1, 224], "variable dim"), ([1, 1, 3, 224, 224], "5 dims")])
def test_unservable_dims_fail_construction(servers, protocol, dims, text, caplog):
    server = servers(protocol, [mean_model("m", dims)])
    with pytest.raises(ValueError, match=text):
        TritonInference(protocol, "m", server.port, "127.0.0.1")
    assert not any("Initialized" in m for m in caplog.messages)


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("data_type, text, element, pixel", [
    ("TYPE_FP16", "FP16", np.float16, 200),
    ("TYPE_FP64", "FP64", np.float64, 255),
    ("TYPE_INT8", "INT8", np.int8, 127),
    ("TYPE_INT16", "INT16", np.int16, 255),
    ("TYPE_INT32", "INT32", np.int32, 255),
    ("TYPE_INT64", "INT64", np.int64, 7),
])
def test_data_types_reach_the_server(servers, protocol, data_type, text, element, pixel):
    server, client = client_for(servers, protocol, mean_model("m", [3, 6, 5], data_type))
    assert client.client_info["input"].datatype() == text
    arr = client._preprocess_input(image_bytes((pixel, 1, 0)))
    assert arr.dtype == element and arr.shape == (1, 3, 6, 5)
    assert client.inference(image_bytes((pixel, 1, 0))).tolist() == [[pixel, 1, 0]]
    assert server.received[-1] == ((1, 3, 6, 5), np.dtype(element))


def test_grpc_type_number_without_entry_fails_construction(servers):
    server = servers("grpc", [mean_model("m", [3, 4, 4], "TYPE_UINT8")])
    with pytest.raises(KeyError):
        TritonInference("grpc", "m", server.port, "127.0.0.1")


@pytest.mark.parametrize("protocol, data_type, color, cause, text", [
    # a REST model of a type without an array entry is built, but every call fails
    ("rest", "TYPE_UINT8", (1, 2, 3), KeyError, "UINT8"),
    ("rest", "TYPE_INT8", (128, 0, 0), ValueError, "does not fit the model's INT8 input"),
    ("grpc", "TYPE_INT8", (0, 0, 200), ValueError, "does not fit the model's INT8 input"),
])
def test_inputs_refused_at_the_call(servers, protocol, data_type, color, cause, text):
    server, client = client_for(servers, protocol, mean_model("m", [3, 4, 4], data_type))
    with pytest.raises(Exception, match="^Triton inference failed: .*" + text) as info:
        client.inference(image_bytes(color))
    assert isinstance(info.value.__cause__, cause)
    assert server.seen == 0


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_images_are_resized_rgb_chw(servers, protocol):
    server, client = client_for(servers, protocol, mean_model("m", [1, 3, 224, 320]))
    # Left half red, right half blue: the resize must keep W=320 columns, H=224 rows.
    from PIL import Image
    import io
    img = Image.new("RGB", (64, 48), (255, 0, 0))
    img.paste((0, 0, 255), (32, 0, 64, 48))
    buf = io.BytesIO()
    img.save(buf, "PNG")
    arr = client._preprocess_input(buf.getvalue())
    assert arr.shape == (1, 3, 224, 320)
    assert arr[0, 0, :, :150].min() == 255 and arr[0, 2, :, :150].max() == 0
    assert arr[0, 2, :, 170:].min() == 255 and arr[0, 0, :, 170:].max() == 0
    out = client.inference(buf.getvalue())
    assert server.received[-1][0] == (1, 3, 224, 320)
    assert out[0, 0] == pytest.approx(arr[0, 0].mean(), abs=0.01)


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("mode, color, expected", [
    ("L", 255, [255, 255, 255]),
    ("LA", (255, 0), [255, 255, 255]),
    ("RGBA", (10, 20, 30, 0), [10, 20, 30]),
    ("P", 0, [0, 0, 0]),
])
def test_grey_alpha_and_palette_images_send_three_channels(servers, protocol, mode, color, expected):
    _, client = client_for(servers, protocol, mean_model("m", [3, 8, 8]))
    assert client.inference(image_bytes(color, mode=mode)).tolist() == [expected]


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_jpeg_input(servers, protocol):
    _, client = client_for(servers, protocol, mean_model("m", [3, 8, 8]))
    out = client.inference(image_bytes((200, 100, 50), fmt="JPEG"))
    assert np.allclose(out, [[200, 100, 50]], atol=3)


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_second_call_replaces_the_loaded_array(servers, protocol):
    _, client = client_for(servers, protocol, mean_model("m", [3, 4, 4]))
    first, second = image_bytes((1, 1, 1)), image_bytes((9, 9, 9))
    client.inference(first)
    assert raw_of(client.client_info["input"]) == client._preprocess_input(first).tobytes()
    client.inference(second)
    assert raw_of(client.client_info["input"]) == client._preprocess_input(second).tobytes()


def run_call(client, road, data):
    if road == "blocking":
        return client.inference(data)
    return asyncio.run(client.async_inference(data))


FAILURES = ["bad image", "server error", "server gone"]


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("road, prefix", [("blocking", "Triton inference failed: "),
                                          ("async", "Async Triton inference failed: ")])
@pytest.mark.parametrize("failure", FAILURES)
def test_call_failures_raise_exception_with_cause(servers, protocol, road, prefix, failure, caplog):
    model = failing_model("m", "model exploded") if failure == "server error" else mean_model("m", [3, 4, 4])
    server, client = client_for(servers, protocol, model)
    data = b"not an image" if failure == "bad image" else image_bytes((5, 6, 7))
    if failure == "server gone":
        server.close()
    with pytest.raises(Exception) as info:
        run_call(client, road, data)
    exc = info.value
    assert type(exc) is Exception and str(exc).startswith(prefix)
    assert exc.__cause__ is not None and str(exc) == prefix + str(exc.__cause__)
    if failure == "server error":
        assert "model exploded" in str(exc)
    if failure == "bad image":
        assert type(exc.__cause__).__name__ == "UnidentifiedImageError"
        # the client stays usable
        assert run_call(client, road, image_bytes((5, 6, 7))).tolist() == [[5, 6, 7]]
    errors = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert [r.getMessage() for r in errors if r.getMessage().startswith(prefix)] == [str(exc)]


@pytest.mark.parametrize("call", ["inference", "async_inference", "_preprocess_input"])
@pytest.mark.parametrize("value", ["text", bytearray(b"x"), None])
def test_input_must_be_bytes(servers, call, value):
    _, client = client_for(servers, "grpc", mean_model("m", [3, 4, 4]))
    with pytest.raises(TypeError, match="input_data"):
        getattr(client, call)(value)  # for the coroutine: raised by the call itself


def test_unreachable_server_fails_construction_without_log(caplog):
    caplog.set_level(logging.DEBUG)
    from triton_kit import free_port
    port = free_port()
    for protocol in PROTOCOLS:
        with pytest.raises(Exception):
            TritonInference(protocol, "m", port, "127.0.0.1")
    assert not [r for r in caplog.records if r.name == "root"]


def test_failing_dependency_check_is_logged_and_reraised(servers, monkeypatch, caplog):
    import taloma_common.utils as utils
    server = servers("rest", [mean_model("m")])
    boom = ImportError("tritonclient[http] is missing")

    def check(specs):
        assert specs == ["tritonclient[http]"]
        raise boom

    monkeypatch.setattr(utils, "dependencies_check", check)
    with pytest.raises(ImportError) as info:
        TritonInference("rest", "m", server.port, "127.0.0.1")
    assert info.value is boom
    assert caplog.messages == ["Failed to import tritonclient: tritonclient[http] is missing"]


def test_rest_client_serves_any_thread(servers):
    _, client = client_for(servers, "rest", mean_model("m", [3, 4, 4]))
    results = []
    threads = [threading.Thread(target=lambda i=i: results.append((i, client.inference(image_bytes((i, i, i))))))
               for i in range(1, 4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert sorted((i, r.tolist()) for i, r in results) == [(i, [[i, i, i]]) for i in range(1, 4)]


@pytest.mark.parametrize("response, predictions", [
    (np.arange(6, dtype=np.float32).reshape(2, 3), [[0.0, 1.0, 2.0], [3.0, 4.0, 5.0]]),
    ([1, 2], [1, 2]),
    ("text", "text"),
])
def test_format_response_record(servers, response, predictions):
    _, client = client_for(servers, "grpc", mean_model("m7", [3, 4, 4]))
    before = datetime.datetime.now(datetime.timezone.utc)
    record = client.format_response(response)
    assert list(record) == ["predictions", "model_id", "timestamp"]
    assert record["predictions"] == predictions and record["model_id"] == "m7"
    stamp = datetime.datetime.fromisoformat(record["timestamp"])
    assert stamp.utcoffset() == datetime.timedelta(0) and record["timestamp"].endswith("+00:00")
    assert before <= stamp <= datetime.datetime.now(datetime.timezone.utc)
    if isinstance(response, list):
        assert record["predictions"] is response


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_concurrent_async_calls_each_get_their_own_answer(servers, protocol):
    server, client = client_for(servers, protocol, mean_model("m", [3, 8, 8]))
    images = [image_bytes((i, 2 * i, 255 - i)) for i in range(32)]

    async def main():
        return await asyncio.gather(*(client.async_inference(img) for img in images))

    results = asyncio.run(main())
    assert [r.tolist() for r in results] == [[[i, 2 * i, 255 - i]] for i in range(32)]
    assert server.seen == 32


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_async_calls_leave_the_loop_free(servers, protocol):
    server, client = client_for(servers, protocol, mean_model("m", [3, 4, 4]))
    server.gate = threading.Event()  # held until a task on the caller's loop releases it
    released_by_task = []

    async def release():
        # Runs only if the loop is free while requests are held; the server's own
        # 20 s hang guard would release them otherwise.
        while server.seen < 1:
            await asyncio.sleep(0.01)
        released_by_task.append(server.seen)
        server.gate.set()

    async def main():
        calls = [client.async_inference(image_bytes((i, i, i))) for i in range(4)]
        return await asyncio.gather(release(), *calls)

    results = asyncio.run(main())[1:]
    assert released_by_task and [r.tolist() for r in results] == [[[i, i, i]] for i in range(4)]


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_cancellation_passes_and_late_answer_is_dropped(servers, protocol, caplog):
    server, client = client_for(servers, protocol, mean_model("m", [3, 4, 4]))
    server.gate = threading.Event()

    async def main():
        task = asyncio.ensure_future(client.async_inference(image_bytes((1, 2, 3))))
        while server.seen < 1:
            await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        server.gate.set()
        await asyncio.sleep(0.3)  # the late answer arrives while the loop runs
        return await client.async_inference(image_bytes((4, 5, 6)))

    assert asyncio.run(main()).tolist() == [[4, 5, 6]]
    assert not [r for r in caplog.records if r.levelno >= logging.ERROR]


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_answer_after_loop_closed_is_dropped(servers, protocol, caplog):
    server, client = client_for(servers, protocol, mean_model("m", [3, 4, 4]))
    server.gate = threading.Event()
    loop = asyncio.new_event_loop()
    task = loop.create_task(client.async_inference(image_bytes((1, 2, 3))))

    async def until_sent():
        while server.seen < 1:
            await asyncio.sleep(0.01)

    loop.run_until_complete(until_sent())
    task.cancel()
    loop.run_until_complete(asyncio.gather(task, return_exceptions=True))
    loop.close()
    server.gate.set()
    # the next call proves the client survived the dropped answer
    server.gate = None
    assert client.inference(image_bytes((7, 8, 9))).tolist() == [[7, 8, 9]]
    assert not [r for r in caplog.records if r.levelno >= logging.ERROR]


def test_rest_thread_ends_with_its_client(servers):
    import gc
    gc.collect()
    workers = lambda: {t for t in threading.enumerate() if t.name == "TritonRestClient"}  # noqa: E731
    before = workers()
    _, client = client_for(servers, "rest", mean_model("m", [3, 4, 4]))
    (worker,) = workers() - before
    setup = client.setup_client_funcs["rest"]
    assert set(setup()) == {"client", "input", "output"}  # the map's operations still run
    gc.disable()
    try:
        del client  # freed here, not by a collection
        worker.join(10)
        assert not worker.is_alive()
    finally:
        gc.enable()
    with pytest.raises(ReferenceError):
        setup()


REST_CLIENTS_UNDER_FD_LIMIT = r'''
import asyncio, gc, os, resource, sys, time
gc.disable()
sys.path.insert(0, {here!r})
from triton_kit import image_bytes
from v2_server import RestServer, mean_model
from taloma_inference.deploy.server.inference.triton_bridge import TritonInference

resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))
server = RestServer([mean_model("m", [3, 4, 4])]).start()
image = image_bytes((1, 2, 3))

def state():
    fds = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            fds.append(os.readlink("/proc/self/fd/" + fd))
        except FileNotFoundError:
            pass  # closed meanwhile by another thread
    return sorted(fds), len(os.listdir("/proc/self/task"))

before = state()
for i in range(300):
    client = TritonInference("rest", "m", server.port, "127.0.0.1")
    result = client.inference(image) if i % 2 else asyncio.run(client.async_inference(image))
    assert result.tolist() == [[1, 2, 3]], result
    del client
# Client threads and the server's handler threads end a moment after their clients.
for _ in range(200):
    after = state()
    if after == before:
        break
    time.sleep(0.05)
assert after == before, (before, after)
print("flat", len(before[0]))
'''


def test_dropped_rest_clients_leave_no_descriptors_behind():
    # Each client's thread made an event hub and loop of the HTTP library (an epoll and an
    # eventfd descriptor); left behind, 256 descriptors ran out within 124 clients.
    code = REST_CLIENTS_UNDER_FD_LIMIT.replace("{here!r}", repr(os.path.dirname(os.path.abspath(__file__))))
    run = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, timeout=240)
    assert run.returncode == 0 and run.stdout.startswith("flat"), run.stdout + run.stderr
    assert run.stderr == ""


ABANDONED_ASYNC_CALLS = r'''
import asyncio, gc, os, sys, threading, time
sys.path.insert(0, {here!r})
from triton_kit import image_bytes
from v2_server import RestServer, mean_model
from taloma_inference.deploy.server.inference.triton_bridge import TritonInference

server = RestServer([mean_model("m", [3, 4, 4])]).start()
server.gate = threading.Event()  # no answer comes while the loop lives
image = image_bytes((1, 2, 3))
fds = lambda: len(os.listdir("/proc/self/fd"))
before = fds()
loop = asyncio.new_event_loop()
clients = [TritonInference("rest", "m", server.port, "127.0.0.1") for _ in range(20)]
tasks = [loop.create_task(c.async_inference(image)) for c in clients]

async def until_sent():
    while server.seen < 20:
        await asyncio.sleep(0.01)

loop.run_until_complete(until_sent())
loop.close()  # the tasks stay pending, as with a loop stopped outside asyncio.run
server.gate.set()  # the late answers find the loop closed
del clients, tasks
workers = lambda: [t for t in threading.enumerate() if t.name == "TritonRestClient"]
for _ in range(200):
    gc.collect()
    if not workers() and fds() <= before:
        break
    time.sleep(0.05)
pending = [o for o in gc.get_objects() if isinstance(o, asyncio.Task)]
print(len(pending), len(workers()), fds() - before)
'''


def test_async_calls_abandoned_on_a_closed_loop_are_collected():
    # Each pending call's frame held the future that wakes its task: task, client,
    # client thread and descriptors were kept for good.
    code = ABANDONED_ASYNC_CALLS.replace("{here!r}", repr(os.path.dirname(os.path.abspath(__file__))))
    run = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    tasks, threads, descriptors = map(int, run.stdout.split())
    assert (tasks, threads) == (0, 0) and descriptors <= 0, run.stdout + run.stderr


REST_CLIENTS_ON_THREADS = r'''
import gc, os, resource, sys, threading, time
gc.disable()
sys.path.insert(0, {here!r})
from triton_kit import image_bytes
from taloma_inference.deploy.server.inference.triton_bridge import TritonInference

port, threads, clients = (int(a) for a in sys.argv[1:])
resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))
image = image_bytes((1, 2, 3))

def state():
    return len(os.listdir("/proc/self/fd")), threading.active_count()

before = state()
failures = []

def work():
    for _ in range(clients // threads):
        try:
            client = TritonInference("rest", "m", port, "127.0.0.1")
            assert client.inference(image).tolist() == [[1, 2, 3]]
            del client
        except Exception as e:
            failures.append(repr(e))

workers = [threading.Thread(target=work) for _ in range(threads)]
for t in workers:
    t.start()
for t in workers:
    t.join()
for _ in range(200):  # client threads end a moment after their clients
    if state() == before:
        break
    time.sleep(0.05)
assert not failures, failures[:3]
assert state() == before, (before, state())
print("flat")
'''


@pytest.mark.parametrize("threads", [4, 8, 16, 32])
def test_rest_clients_made_and_dropped_on_many_threads(servers, threads):
    # Left for the collector, the clients' sockets, event loops and threads piled up
    # until 256 descriptors ran out: the event library then aborted the process or
    # logged without end.
    server = servers("rest", [mean_model("m", [3, 4, 4])])
    code = REST_CLIENTS_ON_THREADS.replace("{here!r}", repr(os.path.dirname(os.path.abspath(__file__))))
    run = subprocess.run([sys.executable, "-P", "-c", code, str(server.port), str(threads), "256"],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0 and run.stdout == "flat\n", run.stdout + run.stderr[-3000:]
    assert run.stderr == ""


DESCRIPTORS_RUN_OUT = r'''
import errno, os, resource, sys, threading
sys.path.insert(0, {here!r})
from triton_kit import image_bytes
from taloma_inference.deploy.server.inference.triton_bridge import TritonInference

port, free = (int(a) for a in sys.argv[1:])
resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))
image = image_bytes((1, 2, 3))
held = []
try:
    while True:
        held.append(os.open(os.devnull, os.O_RDONLY))
except OSError:
    pass
for _ in range(free):
    os.close(held.pop())
try:
    TritonInference("rest", "m", port, "127.0.0.1").inference(image)
    print("no error")
except OSError as e:
    print("refused", e.errno == errno.EMFILE)
for fd in held:
    os.close(fd)
print(TritonInference("rest", "m", port, "127.0.0.1").inference(image).tolist())
'''


@pytest.mark.parametrize("free", [0, 1, 2])
def test_rest_client_without_free_descriptors_raises(servers, free):
    """The event loop or the connection finds no descriptor: an OSError for the caller,
    and the process goes on."""
    server = servers("rest", [mean_model("m", [3, 4, 4])])
    code = DESCRIPTORS_RUN_OUT.replace("{here!r}", repr(os.path.dirname(os.path.abspath(__file__))))
    try:
        run = subprocess.run([sys.executable, "-P", "-c", code, str(server.port), str(free)],
                             capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"no end; it printed {len(e.stderr or b'')} bytes to stderr")
    assert (run.returncode, run.stdout, run.stderr) == (0, "refused True\n[[1.0, 2.0, 3.0]]\n", "")


CALL_AT_EXIT = r'''
import asyncio, atexit, sys
sys.path.insert(0, {here!r})
from triton_kit import image_bytes
from taloma_inference.deploy.server.inference.triton_bridge import TritonInference

port, road = int(sys.argv[1]), sys.argv[2]

def at_exit():
    call = client.inference if road == "blocking" else lambda i: asyncio.run(client.async_inference(i))
    try:
        print("ran", call(image_bytes((1, 2, 3))).tolist())
    except Exception as e:
        print("failed:", e)

atexit.register(at_exit)  # before the first client: it runs after the client's thread stopped
client = TritonInference("rest", "m", port, "127.0.0.1")
'''


@pytest.mark.parametrize("road, prefix", [("blocking", "Triton"), ("async", "Async Triton")])
def test_call_from_exit_handler_fails_at_once(servers, road, prefix):
    server = servers("rest", [mean_model("m", [3, 4, 4])])
    code = CALL_AT_EXIT.replace("{here!r}", repr(os.path.dirname(os.path.abspath(__file__))))
    try:
        run = subprocess.run([sys.executable, "-P", "-c", code, str(server.port), road],
                             capture_output=True, text=True, timeout=30)
    except subprocess.TimeoutExpired:
        pytest.fail("the process did not end")
    text = f"{prefix} inference failed: The Triton REST client's thread has stopped (the interpreter is exiting)"
    assert run.returncode == 0 and run.stdout.startswith("failed: " + text), run.stdout + run.stderr
    assert run.stderr.startswith(text)  # the failure's log line
    assert server.seen == 0
