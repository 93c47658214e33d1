"""TalomaTritonServer: construction, model repository and model download."""
import logging
import os
import urllib.error
import zipfile

import pytest

torch = pytest.importorskip("torch")

import tiny_models  # noqa: E402
from taloma_inference.deploy.server.inference import triton_bridge  # noqa: E402
from taloma_inference.deploy.server.inference.triton_bridge import TalomaTritonServer  # noqa: E402


def test_construction_reads_tracker_logs_and_starts_pull(make_server, docker, caplog):
    caplog.set_level(logging.DEBUG)
    server = make_server(job_params={"batch": 4})
    assert caplog.messages == [
        "Initializing TalomaTritonServer", "Model ID: m1", "Deployment ID: d1", "Deployment Instance ID: i1",
        "Using connection protocol: rest", "Job parameters: {'batch': 4}", "Found 0 GPUs available for inference",
    ]
    assert (server.model_id, server.deployment_id, server.deployment_instance_id) == ("m1", "d1", "i1")
    assert server.job_params == {"batch": 4} and server.gpus_count == 0 and server.trust_pickled_model is False
    assert server.action_details is server.job_tracker.action_details
    server.docker_pull_process.communicate()
    assert docker.calls() == [["pull", triton_bridge.TRITON_DOCKER_IMAGE]]
    for late in ("model_dir", "version_dir", "config_params", "process"):
        assert not hasattr(server, late)


@pytest.mark.parametrize("server_type, protocol", [
    (None, "rest"), ("GRPC", "grpc"), ("rest-grpc", "grpc"), ("Rest", "rest"), ("http", "rest"),
])
def test_connection_protocol(make_server, server_type, protocol):
    details = {} if server_type is None else {"server_type": server_type}
    assert make_server(details=details).connection_protocol == protocol


def test_missing_model_id_fails_before_identifiers_and_pull(make_server, docker, caplog):
    from taloma.job_tracker import ActionTracker
    caplog.set_level(logging.INFO)
    tracker = ActionTracker(action_details={"_idDeployment": "d1", "_idModelDeployInstance": "i1"})
    with pytest.raises(KeyError, match="_idModelDeploy"):
        TalomaTritonServer(tracker)
    assert caplog.messages == ["Initializing TalomaTritonServer"]
    assert docker.calls() == []


@pytest.mark.parametrize("call", [
    lambda t: TalomaTritonServer(t, trust_pickled_model="yes"),
    lambda t: TalomaTritonServer(t, trust_pickled_model=1),
    lambda t: TalomaTritonServer(t, True),
])
def test_trust_setting_is_a_keyword_only_bool(call, docker):
    from taloma.job_tracker import ActionTracker
    with pytest.raises(TypeError):
        call(ActionTracker())
    assert docker.calls() == []


def test_repository_layout_is_relative_and_repeatable(make_server, workdir):
    server = make_server()
    first = server.create_model_repository()
    assert first == (os.path.join("./model_repository", "m1"), os.path.join("./model_repository", "m1", "1"))
    assert (workdir / "model_repository" / "m1" / "1").is_dir()
    assert server.create_model_repository() == first


@pytest.mark.parametrize("model_id", ["", ".", "..", "a/b", "../escape", "/abs"])
def test_model_id_must_be_one_folder_name(make_server, workdir, model_id, caplog):
    server = make_server(details={"_idModelDeploy": model_id})
    with pytest.raises(ValueError, match="single folder name"):
        server.create_model_repository()
    assert not (workdir / "model_repository").exists()
    assert [r.getMessage().split(":")[0] for r in caplog.records if r.levelno == logging.ERROR] == [
        "Failed to create model repository"]
    assert caplog.records[-1].exc_info is not None


@pytest.mark.parametrize("export_format, file_name", [
    ("onnx", "model.onnx"), ("ONNX", "model.onnx"), ("TensorRT", "model.engine"), ("torchscript", "model.pt"),
])
@pytest.mark.parametrize("exported, model_type", [(True, "exported"), (False, "trained")])
def test_download_places_the_file_by_format(make_server, export_format, file_name, exported, model_type, caplog):
    caplog.set_level(logging.INFO)
    server = make_server(model=b"model-bytes", export_format=export_format, is_exported=exported)
    _, version_dir = server.create_model_repository()
    assert server.download_model(version_dir) is None
    path = os.path.join(version_dir, file_name)
    with open(path, "rb") as f:
        assert f.read() == b"model-bytes"
    assert server.job_tracker.downloads == [(path, model_type)]
    assert f"Model type: {model_type}" in caplog.messages
    assert "Model download completed successfully" in caplog.messages


def test_unsupported_format_downloads_nothing(make_server, caplog):
    server = make_server(model=b"x", export_format="TFLite")
    _, version_dir = server.create_model_repository()
    with pytest.raises(ValueError, match="^Unsupported runtime framework: tflite$"):
        server.download_model(version_dir)
    errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    assert errors == [
        "Runtime framework 'tflite' not supported. Supported frameworks: "
        "['onnx', 'torchscript', 'pytorch', 'tensorrt', 'openvino']",
        "Model download failed: Unsupported runtime framework: tflite",
    ]
    assert server.job_tracker.downloads == [] and os.listdir(version_dir) == []


def test_http_error_fails_the_download(make_server, caplog):
    server = make_server(model=None, export_format="onnx")
    _, version_dir = server.create_model_repository()
    with pytest.raises(urllib.error.HTTPError):
        server.download_model(version_dir)
    assert caplog.records[-1].getMessage().startswith("Model download failed: HTTP Error 404")
    assert caplog.records[-1].exc_info is not None


def load_scripted(path):
    return torch.jit.load(path, map_location="cpu")


@pytest.mark.parametrize("kind, trust, outcome", [
    ("torchscript", False, "kept"),
    ("torchscript", True, "kept"),
    ("pickled", True, "compiled"),
    ("pickled", False, "refused"),
    ("state_dict", False, "state dict"),
    ("state_dict", True, "state dict"),
])
def test_pytorch_files(make_server, tmp_path, kind, trust, outcome, caplog):
    caplog.set_level(logging.INFO)
    data = getattr(tiny_models, f"{kind}_bytes")(tmp_path)
    server = make_server(model=data, export_format="PyTorch", trust=trust)
    _, version_dir = server.create_model_repository()
    path = os.path.join(version_dir, "model.pt")
    if outcome in ("kept", "compiled"):
        server.download_model(version_dir)
        module = load_scripted(path)
        x = torch.arange(2 * 3 * 4 * 4, dtype=torch.float32).reshape(2, 3, 4, 4)
        assert torch.equal(module(x), x.mean(dim=(2, 3)))
        if outcome == "kept":
            with open(path, "rb") as f:
                assert f.read() == data
        assert "PyTorch model compiled successfully" in caplog.messages
        return
    with pytest.raises(ValueError) as info:
        server.download_model(version_dir)
    text = str(info.value)
    assert "TorchScript" in text and "trust_pickled_model" in text
    assert ("weights only" in text) == (outcome == "state dict")
    if outcome == "refused":
        assert type(info.value.__cause__).__name__ == "UnpicklingError"
    assert caplog.records[-1].getMessage() == "Model download failed: " + text


def test_openvino_members_land_inside_the_folder(make_server, tmp_path, workdir):
    archive = tmp_path / "ov.zip"
    with zipfile.ZipFile(archive, "w") as z:
        z.writestr("model.xml", "<xml/>")
        z.writestr("../escape.txt", "up")
        z.writestr("/abs/root.txt", "abs")
        z.writestr("sub/../../deep.txt", "deep")
    server = make_server(model=archive.read_bytes(), export_format="OpenVINO")
    _, version_dir = server.create_model_repository()
    server.download_model(version_dir)
    target = os.path.realpath(os.path.join(version_dir, "model_openvino"))
    found = sorted(os.path.relpath(os.path.join(d, f), target)
                   for d, _, fs in os.walk(target) for f in fs)
    assert found == sorted(["model.xml", "escape.txt", os.path.join("abs", "root.txt"), os.path.join("sub", "deep.txt")])
    assert sorted(os.listdir(version_dir)) == ["model_openvino", "model_openvino.zip"]
    assert not (tmp_path / "escape.txt").exists() and not os.path.exists("/abs/root.txt")


def test_broken_openvino_archive_fails_the_download(make_server, caplog):
    server = make_server(model=b"not a zip", export_format="openvino")
    _, version_dir = server.create_model_repository()
    with pytest.raises(zipfile.BadZipFile):
        server.download_model(version_dir)
    assert caplog.records[-1].getMessage().startswith("Model download failed: ")
