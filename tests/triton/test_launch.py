"""TalomaTritonServer: set-up sequence, container launch through `docker`, log relay;
end to end with the inference client."""
import asyncio
import logging
import os
import time
import urllib.request

import pytest

torch = pytest.importorskip("torch")

import tiny_models  # noqa: E402
from triton_kit import free_port, image_bytes  # noqa: E402
from taloma_inference.deploy.server.inference import triton_bridge  # noqa: E402
from taloma_inference.deploy.server.inference.triton_bridge import TritonInference  # noqa: E402

IMAGE = triton_bridge.TRITON_DOCKER_IMAGE


def wait_for(predicate, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return False


def relayed(caplog, start):
    return [r.getMessage() for r in caplog.records[start:] if r.threadName != "MainThread"]


@pytest.fixture
def port(monkeypatch):
    p = free_port()
    monkeypatch.setenv("INTERNAL_PORT", str(p))
    return p


@pytest.mark.parametrize("server_type, gpus, container_port", [
    ("rest", 0, "8000"), ("grpc", 0, "8001"), ("rest", 1, "8000"),
])
def test_container_argument_vector(make_server, docker, workdir, port, monkeypatch, server_type, gpus,
                                   container_port, caplog):
    caplog.set_level(logging.INFO)
    monkeypatch.setenv("DOCKER_STANDIN_RUN", "bytes")
    monkeypatch.setenv("DOCKER_STANDIN_STDOUT", b"".hex())
    monkeypatch.setenv("DOCKER_STANDIN_STDERR", b"".hex())
    server = make_server(details={"server_type": server_type})
    server.gpus_count = gpus
    process = server.start_server()
    assert process is server.process
    process.wait(30)
    expected = ["run"] + (["--gpus=all"] if gpus else []) + [
        "--rm", f"-p{port}:{container_port}", "-v", os.path.join(str(workdir), "model_repository") + ":/models",
        "--label", 'action_id=act 1 "q"', IMAGE, "tritonserver", "--model-repository=/models"]
    assert docker.calls() == [["pull", IMAGE], expected]
    assert f"Starting Triton server with command: docker {' '.join(expected)}" in caplog.messages
    assert f"Triton server started successfully on port {port}" in caplog.messages


def test_internal_port_unset_fails_before_the_pull_is_awaited(make_server, docker, monkeypatch, caplog):
    monkeypatch.delenv("INTERNAL_PORT", raising=False)
    server = make_server()
    caplog.set_level(logging.INFO)
    start = len(caplog.records)
    with pytest.raises(KeyError, match="INTERNAL_PORT"):
        server.start_server()
    assert caplog.records[start:] == []
    assert server.docker_pull_process.returncode is None  # never waited for
    assert not hasattr(server, "process")


def test_failed_pull(make_server, docker, port, monkeypatch, caplog):
    monkeypatch.setenv("DOCKER_STANDIN_PULL_RC", "1")
    monkeypatch.setenv("DOCKER_STANDIN_PULL_ERR", "denied: no access \u00e9\n")
    server = make_server()
    with pytest.raises(RuntimeError) as info:
        server.start_server()
    assert str(info.value) == "Docker pull failed: denied: no access \u00e9\n"
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR] == [
        "Docker pull failed with return code 1", "Error message: denied: no access \u00e9\n"]
    assert [c[0] for c in docker.calls()] == ["pull"]


def test_no_docker_program(make_server, docker, port, monkeypatch, caplog):
    server = make_server()
    server.check_triton_docker_image()
    docker.path.unlink()
    monkeypatch.setenv("PATH", str(docker.path.parent))  # no other docker either
    with pytest.raises(FileNotFoundError):
        server.start_server()
    assert caplog.records[-1].getMessage().startswith("Failed to start Triton server: ")
    assert caplog.records[-1].exc_info is not None
    assert not hasattr(server, "process")


def test_relay_drains_ten_thousand_stderr_lines(make_server, docker, port, monkeypatch, caplog):
    monkeypatch.setenv("DOCKER_STANDIN_RUN", "flood")
    server = make_server()
    caplog.set_level(logging.INFO)
    start = len(caplog.records)
    process = server.start_server()
    expected = [f"stderr line {i}" for i in range(10000)]
    assert wait_for(lambda: len(relayed(caplog, start)) >= 10000 and process.poll() is not None, 60)
    assert relayed(caplog, start) == expected
    assert process.returncode == 0
    assert wait_for(lambda: process.stdout.closed and process.stderr.closed)


def test_relay_lines_blank_crlf_and_undecodable(make_server, docker, port, monkeypatch, caplog):
    monkeypatch.setenv("DOCKER_STANDIN_RUN", "bytes")
    monkeypatch.setenv("DOCKER_STANDIN_STDOUT", b"  one  \r\ntwo\rthree\n   \n\xff\xfe bad\nlast".hex())
    monkeypatch.setenv("DOCKER_STANDIN_STDERR", b"\terr\t\n".hex())
    server = make_server()
    caplog.set_level(logging.INFO)
    start = len(caplog.records)
    process = server.start_server()
    assert wait_for(lambda: len(relayed(caplog, start)) >= 7 and process.poll() is not None)
    time.sleep(0.1)
    lines = relayed(caplog, start)
    assert [m for m in lines if m != "err"] == ["one", "two", "three", "", "\ufffd\ufffd bad", "last"]
    assert lines.count("err") == 1 and process.returncode == 3


def test_failed_download_leaves_fields_and_starts_nothing(make_server, docker, port, caplog):
    server = make_server(model=b"x", export_format="tflite")
    with pytest.raises(ValueError, match="^Unsupported runtime framework: tflite$"):
        server.setup()
    errors = [(r.getMessage(), r.exc_info is not None) for r in caplog.records if r.levelno == logging.ERROR]
    assert errors == [
        ("Runtime framework 'tflite' not supported. Supported frameworks: "
         "['onnx', 'torchscript', 'pytorch', 'tensorrt', 'openvino']", False),
        ("Model download failed: Unsupported runtime framework: tflite", True),
        ("Triton server setup failed: Unsupported runtime framework: tflite", True),
    ]
    assert server.model_dir.endswith("m1") and server.version_dir.endswith(os.path.join("m1", "1"))
    assert not os.path.exists(os.path.join(server.model_dir, "config.pbtxt"))
    assert not hasattr(server, "config_params") and not hasattr(server, "process")
    server.docker_pull_process.communicate()
    assert [c[0] for c in docker.calls()] == ["pull"]


def ready(protocol, port):
    try:
        if protocol == "rest":
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/v2/health/ready", timeout=1) as r:
                return r.status == 200
        import tritonclient.grpc as grpcclient
        return grpcclient.InferenceServerClient(url=f"127.0.0.1:{port}").is_server_ready()
    except Exception:
        return False


@pytest.mark.parametrize("protocol, export_format, kind, trust", [
    ("rest", "torchscript", "torchscript", False),
    ("grpc", "PyTorch", "pickled", True),
])
def test_end_to_end(make_server, docker, port, tmp_path, protocol, export_format, kind, trust, caplog):
    caplog.set_level(logging.INFO)
    data = getattr(tiny_models, f"{kind}_bytes")(tmp_path)
    server = make_server(details={"server_type": protocol}, model=data, export_format=export_format,
                         input_size=16, trust=trust)
    process = server.setup()
    assert process is server.process and process.poll() is None
    assert caplog.messages[-1] == "Triton server setup completed successfully"
    assert server.config_params["image_size"] == [16, 16]
    assert wait_for(lambda: ready(protocol, port), 60), "test server did not come up"
    assert wait_for(lambda: any("Triton Inference Server" in m for m in caplog.messages))

    client = TritonInference(protocol, "m1", port, "127.0.0.1")
    assert client.client_info["input"].shape() == [1, 3, 16, 16]
    assert client.inference(image_bytes((255, 128, 0), size=(64, 48))).tolist() == [[255, 128, 0]]

    async def many():
        return await asyncio.gather(*(client.async_inference(image_bytes((i, i, 2 * i))) for i in range(8)))

    assert [r.tolist() for r in asyncio.run(many())] == [[[i, i, 2 * i]] for i in range(8)]
    process.terminate()
    assert process.wait(10) is not None
