"""TalomaTritonServer: configuration parameters and config.pbtxt."""
import logging
import os

import pytest

pytest.importorskip("torch")

from google.protobuf import text_format  # noqa: E402
from tritonclient.grpc import model_config_pb2  # noqa: E402

B12, B16 = " " * 12, " " * 16

HEADER_ONNX = ("\n"
               '            name: "m1"\n'
               '            platform: "onnxruntime_onnx"\n'
               "            max_batch_size: 8\n" + B12)

HEADER_TORCH = ("\n"
                '            name: "m1"\n'
                '            platform: "pytorch_libtorch"\n'
                "            max_batch_size: 8\n" + B12)

TORCH_BLOCK = ("\n"
               "                # Input configuration\n"
               "                input [\n"
               "                {\n"
               '                name: "input__0"\n'
               "                data_type: TYPE_FP32\n"
               "                dims: [ 3, 224, 224 ]\n"
               "                }\n"
               "                ]\n"
               "\n"
               "                # Output configuration\n"
               "                output [\n"
               "                {\n"
               '                    name: "output__0"\n'
               "                    data_type: TYPE_FP32\n"
               "                    dims: [ 10 ]\n"
               "                }\n"
               "                ]\n" + B16)

INSTANCES_CPU = ("\n"
                 "                # Instance groups for GPU/CPU execution\n"
                 "                instance_group [\n"
                 "                {\n"
                 "                    count: 2\n"
                 "                    kind: KIND_CPU\n"
                 "                }\n"
                 "                ]\n" + B16)

BATCHING = ("\n"
            "                # Dynamic batching config\n"
            "                dynamic_batching {\n"
            "                    preferred_batch_size: [2, 4, 8]\n"
            "                    max_queue_delay_microseconds: 100\n"
            "                }\n" + B16)

PINNED_OUT_OFF = ("\n"
                  "                optimization {\n"
                  "                    input_pinned_memory {\n"
                  "                        enable: True\n"
                  "                    }\n"
                  "                    output_pinned_memory {\n"
                  "                        enable: False\n"
                  "                    }\n"
                  "                }\n" + B16)


def parse(text):
    return text_format.Parse(text, model_config_pb2.ModelConfig())


@pytest.fixture
def server(make_server):
    s = make_server(categories=10, export_format="onnx")
    s.model_dir, _ = s.create_model_repository()
    return s


def write(server, export_format="onnx", **params):
    server.job_tracker.export_format = export_format
    merged = dict(server.get_config_params(), **params)
    server.write_config_file(server.model_dir, **merged)
    with open(os.path.join(server.model_dir, "config.pbtxt"), encoding="utf-8", newline="") as f:
        return f.read()


@pytest.mark.parametrize("export_format, params, expected", [
    ("onnx", {}, HEADER_ONNX),
    ("pytorch", {}, HEADER_TORCH + TORCH_BLOCK),
    ("TorchScript", {}, HEADER_TORCH + TORCH_BLOCK),
    ("onnx", {"num_model_instances": 2}, HEADER_ONNX + INSTANCES_CPU),
    ("onnx", {"dynamic_batching": True}, HEADER_ONNX + BATCHING),
    ("onnx", {"output_pinned_memory": False}, HEADER_ONNX + PINNED_OUT_OFF),
    ("pytorch", {"num_model_instances": 2, "dynamic_batching": True, "output_pinned_memory": False},
     HEADER_TORCH + TORCH_BLOCK + INSTANCES_CPU + BATCHING + PINNED_OUT_OFF),
    ("onnx", {"unknown_setting": 5, "num_model_instances": 1}, HEADER_ONNX),
])
def test_config_file_bytes(server, export_format, params, expected):
    text = write(server, export_format, **params)
    assert text == expected
    cfg = parse(text)
    assert cfg.name == "m1" and cfg.max_batch_size == 8
    if expected.startswith(HEADER_TORCH):
        assert list(cfg.input[0].dims) == [3, 224, 224] and list(cfg.output[0].dims) == [10]
        assert cfg.input[0].data_type == model_config_pb2.TYPE_FP32


def test_instance_kind_follows_gpu_count(server):
    server.gpus_count = 1
    text = write(server, num_model_instances=2)
    assert text == HEADER_ONNX + INSTANCES_CPU.replace("KIND_CPU", "KIND_GPU")
    assert parse(text).instance_group[0].kind == model_config_pb2.ModelInstanceGroup.KIND_GPU


def test_config_params_order_and_merge(server, caplog):
    caplog.set_level(logging.DEBUG)
    server.job_params = {"max_batch_size": 4, "batch_window": 3}
    params = server.get_config_params()
    assert list(params) == ["max_batch_size", "num_model_instances", "image_size", "num_classes",
                            "input_data_type", "output_data_type", "dynamic_batching", "preferred_batch_size",
                            "max_queue_delay_microseconds", "input_pinned_memory", "output_pinned_memory",
                            "batch_window"]
    assert params["max_batch_size"] == 4 and params["image_size"] == [224, 224] and params["num_classes"] == 10
    assert caplog.messages == ["Retrieving configuration parameters", "Retrieved input size: 224",
                               "Retrieved number of classes: 10", f"Final configuration parameters: {params}"]


def test_job_params_not_a_map(server, caplog):
    server.job_params = [("max_batch_size", 4)]
    with pytest.raises(TypeError, match="job_params"):
        server.get_config_params()
    assert caplog.records[-1].getMessage().startswith("Failed to get configuration parameters: ")
    assert caplog.records[-1].exc_info is not None


def test_writing_twice_replaces_the_file(server):
    write(server, "pytorch")
    assert write(server, "onnx") == HEADER_ONNX


@pytest.mark.parametrize("params, name", [
    ({"input_data_type": 1}, "input_data_type"),
    ({"output_data_type": None}, "output_data_type"),
    ({"preferred_batch_size": (2, 4)}, "preferred_batch_size"),
    ({"max_queue_delay_microseconds": 100.0}, "max_queue_delay_microseconds"),
    ({"max_queue_delay_microseconds": True}, "max_queue_delay_microseconds"),
])
def test_typed_parameters_refused_without_log(server, params, name, caplog):
    caplog.set_level(logging.INFO)
    with pytest.raises(TypeError, match=name):
        server.write_config_file(server.model_dir, **params)
    assert caplog.messages == []
    assert not os.path.exists(os.path.join(server.model_dir, "config.pbtxt"))


def error_lines(caplog):
    return [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]


@pytest.mark.parametrize("export_format, params, error, text", [
    ("tflite", {}, ValueError, "Unsupported runtime framework: tflite"),
    ("pytorch", {"image_size": [224]}, IndexError, None),
    ("pytorch", {"input_data_type": 'TYPE_FP32"\n}\nplatform: "x'}, ValueError, "input_data_type"),
    ("pytorch", {"output_data_type": "FP32"}, ValueError, "output_data_type"),
    ("pytorch", {"image_size": ["224", 224]}, ValueError, "image_size"),
    ("pytorch", {"num_classes": True}, ValueError, "num_classes"),
    ("onnx", {"max_batch_size": "8\nplatform: \"x\""}, ValueError, "max_batch_size"),
    ("onnx", {"num_model_instances": 2.5}, ValueError, "num_model_instances"),
    ("onnx", {"dynamic_batching": True, "preferred_batch_size": ["2"]}, ValueError, "preferred_batch_size"),
])
def test_refused_values_leave_the_file_untouched(server, export_format, params, error, text, caplog):
    path = os.path.join(server.model_dir, "config.pbtxt")
    with open(path, "w") as f:
        f.write("previous")
    server.job_tracker.export_format = export_format
    with pytest.raises(error) as info:
        server.write_config_file(server.model_dir, **params)
    if text:
        assert text in str(info.value)
    assert error_lines(caplog)[-1] == f"Failed to write config file: {info.value}"
    assert caplog.records[-1].exc_info is not None
    with open(path) as f:
        assert f.read() == "previous"
    if export_format == "tflite":
        assert error_lines(caplog) == ["Runtime framework 'tflite' not found in platform map",
                                       "Failed to write config file: Unsupported runtime framework: tflite"]


def test_missing_folder_is_logged(server, caplog):
    with pytest.raises(FileNotFoundError):
        server.write_config_file(os.path.join(server.model_dir, "absent"))
    assert error_lines(caplog)[-1].startswith("Failed to write config file: ")


@pytest.mark.parametrize("model_id", ['m"1', "m\n}\nplatform: \"x\"", "back\\slash", "tab\there", "ünï", "m-1.v2_x"])
def test_model_id_round_trips_as_a_string(make_server, model_id):
    server = make_server(details={"_idModelDeploy": model_id}, export_format="pytorch")
    os.makedirs("cfg", exist_ok=True)
    server.write_config_file("cfg", max_batch_size=8)
    with open(os.path.join("cfg", "config.pbtxt"), encoding="utf-8") as f:
        text = f.read()
    cfg = parse(text)
    assert cfg.name == model_id and cfg.platform == "pytorch_libtorch" and len(cfg.input) == 1
    if model_id == "m-1.v2_x":
        assert '            name: "m-1.v2_x"\n' in text
