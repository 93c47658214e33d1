"""A small Triton v2-protocol inference server for the tests and the benchmark.

Serves REST (health, model config, infer) or gRPC (with the service stubs that
tritonclient's grpc package ships). Models come from a model repository (config.pbtxt
read with protobuf's text format; TorchScript run by torch) or are given in code.

Run as a program: v2_server.py --protocol rest|grpc --port N (--repository DIR | --echo NAME)
"""
import argparse
import json
import socket
import sys
import threading
from concurrent import futures
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import numpy as np
from google.protobuf import json_format, text_format

from tritonclient.grpc import model_config_pb2, service_pb2, service_pb2_grpc
from tritonclient.utils import np_to_triton_dtype, triton_to_np_dtype


class Model:
    """A model's configuration and the function that answers one input array."""

    def __init__(self, config, run):
        self.config = config  # model_config_pb2.ModelConfig
        self.run = run

    @property
    def name(self):
        return self.config.name


def config_from_dict(d):
    return json_format.ParseDict(d, model_config_pb2.ModelConfig())


def mean_model(name, dims=(3, 8, 8), data_type="TYPE_FP32", max_batch_size=0):
    """Answers each channel's mean: an image filled with one colour comes back as that colour."""
    cfg = config_from_dict({
        "name": name, "max_batch_size": max_batch_size,
        "input": [{"name": "input__0", "data_type": data_type, "dims": list(dims)}],
        "output": [{"name": "output__0", "data_type": "TYPE_FP32", "dims": [3]}],
    })
    return Model(cfg, lambda a: a.astype(np.float64).mean(axis=(2, 3)).astype(np.float32))


def failing_model(name, message="model exploded"):
    model = mean_model(name)

    def run(_):
        raise RuntimeError(message)

    model.run = run
    return model


def load_repository(root):
    """Every model folder with a config.pbtxt; TorchScript models run through torch."""
    models = {}
    for cfg_path in sorted(Path(root).glob("*/config.pbtxt")):
        cfg = text_format.Parse(cfg_path.read_text(encoding="utf-8"), model_config_pb2.ModelConfig())
        if cfg.platform == "pytorch_libtorch":
            import torch
            module = torch.jit.load(str(cfg_path.parent / "1" / "model.pt"), map_location="cpu")

            def run(a, module=module):
                with torch.no_grad():
                    return module(torch.from_numpy(np.ascontiguousarray(a, dtype=np.float32))).numpy()
        else:
            def run(a):
                raise RuntimeError("platform not served here")
        models[cfg.name] = Model(cfg, run)
    return models


class Server:
    """Common state: models, a request counter and an optional gate that holds requests."""

    def __init__(self, models):
        self.models = {m.name: m for m in models} if isinstance(models, list) else dict(models)
        self.gate = None  # a threading.Event: requests wait on it (bounded) before answering
        self.seen = 0
        self.received = []  # (shape, dtype) of every input array
        self.lock = threading.Lock()

    def infer(self, name, array):
        with self.lock:
            self.seen += 1
            self.received.append((array.shape, array.dtype))
        if self.gate is not None:
            self.gate.wait(20)
        model = self.models.get(name)
        if model is None:
            raise KeyError(f"Request for unknown model: '{name}' is not found")
        out = model.run(array)
        if out.ndim == 1:
            out = out[None]
        return model.config.output[0].name, np.ascontiguousarray(out)


class _Http6Server(ThreadingHTTPServer):
    address_family = socket.AF_INET6


class RestServer(Server):
    def __init__(self, models, port=0, host="127.0.0.1"):
        super().__init__(models)
        self.connections = set()
        state = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            disable_nagle_algorithm = True

            def log_message(self, *args):
                pass

            def setup(self):
                super().setup()
                with state.lock:
                    state.connections.add(self.connection)

            def finish(self):
                with state.lock:
                    state.connections.discard(self.connection)
                super().finish()

            def _send(self, code, body, headers=None):
                self.send_response(code)
                self.send_header("Content-Type", "application/json")
                for k, v in (headers or {}).items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def _error(self, code, text):
                self._send(code, json.dumps({"error": text}).encode())

            def _model_name(self):
                parts = self.path.split("?")[0].strip("/").split("/")
                return parts[2] if len(parts) > 2 and parts[1] == "models" else None

            def do_GET(self):
                path = self.path.split("?")[0]
                if path in ("/v2/health/live", "/v2/health/ready"):
                    return self._send(200, b"")
                name = self._model_name()
                if name is not None and path.endswith("/config"):
                    model = state.models.get(name)
                    if model is None:
                        return self._error(400, f"Request for unknown model: '{name}' is not found")
                    cfg = json_format.MessageToDict(model.config, preserving_proto_field_name=True)
                    for io in cfg.get("input", []) + cfg.get("output", []):
                        io["dims"] = [int(d) for d in io.get("dims", [])]
                    return self._send(200, json.dumps(cfg).encode())
                self._error(404, "Not found")

            def do_POST(self):
                length = int(self.headers.get("Content-Length", 0))
                body = self.rfile.read(length)
                name = self._model_name()
                try:
                    header_len = int(self.headers.get("Inference-Header-Content-Length", length))
                    request = json.loads(body[:header_len])
                    first = request["inputs"][0]
                    dtype = triton_to_np_dtype(first["datatype"])
                    if "binary_data_size" in first.get("parameters", {}):
                        size = first["parameters"]["binary_data_size"]
                        array = np.frombuffer(body[header_len:header_len + size], dtype=dtype)
                    else:
                        array = np.asarray(first["data"], dtype=dtype)
                    array = array.reshape(first["shape"])
                    out_name, out = state.infer(name, array)
                except Exception as exc:  # the client sees the server's error text
                    return self._error(400, str(exc))
                raw = out.tobytes()
                head = json.dumps({
                    "model_name": name, "model_version": "1",
                    "outputs": [{"name": out_name, "datatype": np_to_triton_dtype(out.dtype),
                                 "shape": list(out.shape), "parameters": {"binary_data_size": len(raw)}}],
                }).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Inference-Header-Content-Length", str(len(head)))
                self.send_header("Content-Length", str(len(head) + len(raw)))
                self.end_headers()
                self.wfile.write(head + raw)

        self.httpd = (_Http6Server if ":" in host else ThreadingHTTPServer)((host, port), Handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def serve_forever(self):
        self.httpd.serve_forever(poll_interval=0.05)

    def close(self):
        if self.gate is not None:
            self.gate.set()
        self.httpd.shutdown()
        self.httpd.server_close()
        with self.lock:  # kept-alive connections end too: the server is gone
            for conn in list(self.connections):
                try:
                    conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass


class GrpcServer(Server):
    def __init__(self, models, port=0):
        import grpc
        super().__init__(models)
        state = self

        class Servicer(service_pb2_grpc.GRPCInferenceServiceServicer):
            def ServerLive(self, request, context):
                return service_pb2.ServerLiveResponse(live=True)

            def ServerReady(self, request, context):
                return service_pb2.ServerReadyResponse(ready=True)

            def ModelReady(self, request, context):
                return service_pb2.ModelReadyResponse(ready=request.name in state.models)

            def ModelConfig(self, request, context):
                model = state.models.get(request.name)
                if model is None:
                    context.abort(grpc.StatusCode.NOT_FOUND, f"Request for unknown model: '{request.name}' is not found")
                return service_pb2.ModelConfigResponse(config=model.config)

            def ModelInfer(self, request, context):
                try:
                    first = request.inputs[0]
                    array = np.frombuffer(request.raw_input_contents[0], dtype=triton_to_np_dtype(first.datatype))
                    array = array.reshape(list(first.shape))
                    out_name, out = state.infer(request.model_name, array)
                except Exception as exc:
                    context.abort(grpc.StatusCode.INTERNAL, str(exc))
                reply = service_pb2.ModelInferResponse(model_name=request.model_name, model_version="1")
                tensor = reply.outputs.add()
                tensor.name = out_name
                tensor.datatype = np_to_triton_dtype(out.dtype)
                tensor.shape.extend(out.shape)
                reply.raw_output_contents.append(out.tobytes())
                return reply

        self.server = grpc.server(futures.ThreadPoolExecutor(max_workers=48))
        service_pb2_grpc.add_GRPCInferenceServiceServicer_to_server(Servicer(), self.server)
        self.port = self.server.add_insecure_port(f"127.0.0.1:{port}")

    def start(self):
        self.server.start()
        return self

    def serve_forever(self):
        self.server.start()
        self.server.wait_for_termination()

    def close(self):
        if self.gate is not None:
            self.gate.set()
        self.server.stop(grace=None)


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--protocol", choices=["rest", "grpc"], required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--repository")
    parser.add_argument("--echo", action="append", default=[], help="serve a channel-mean model of this name")
    parser.add_argument("--dims", default="3,224,224")
    args = parser.parse_args(argv)
    models = load_repository(args.repository) if args.repository else {}
    dims = [int(d) for d in args.dims.split(",")]
    for name in args.echo:
        models[name] = mean_model(name, dims)
    cls = RestServer if args.protocol == "rest" else GrpcServer
    server = cls(models, args.port)
    print(f"serving {sorted(models)} over {args.protocol} on port {server.port}", file=sys.stderr, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
