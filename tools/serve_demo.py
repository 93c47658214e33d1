"""Serves a tiny model over HTTP with the proxy and answers one request.

Builds the serving side the way a host does (ModelManager, InferenceInterface,
TalomaProxyInterface), starts the proxy on a free port (it listens on every interface,
as a deployment's server must; only the demo's auth key is accepted), posts one inference
request to it over loopback, prints the reply and stops. The backend the proxy talks to is a small
in-process stand-in that lists one auth key and accepts prediction logs.

    python -P tools/serve_demo.py
"""
import json
import socket
import sys
import time
from datetime import datetime, timedelta, timezone

import requests

from taloma_inference.deploy.server.inference.model_pool import ModelManager
from taloma_inference.deploy.server.inference.predict_core import InferenceInterface
from taloma_inference.deploy.server.proxy.proxy_front import TalomaProxyInterface

AUTH_KEY = "demo-key"


class DemoBackend:
    """The session's backend client, reduced to the two calls the proxy makes."""

    def __init__(self):
        self.logged = []

    def get(self, path, raise_exception=True, **kwargs):
        expiry = (datetime.now(timezone.utc) + timedelta(hours=1)).isoformat()
        return {"success": True, "data": {"authKeys": [{"key": AUTH_KEY, "expiryTime": expiry}]}}

    def post(self, path, payload=None, **kwargs):
        self.logged.append(payload)
        return {"success": True, "data": [], "message": "logged"}


class DemoSession:
    def __init__(self):
        self.rpc = DemoBackend()


class DemoTracker:
    """The deployment's action context: only the category map is asked for."""

    def get_index_to_category(self, is_exported=False):
        return {0: "bright", 1: "dark"}

    def update_prediction_results(self, results):
        return results


def load_model(tracker):
    return {"name": "brightness", "threshold": 128}


def predict(model, input1):
    mean = sum(input1) / len(input1)
    label = "bright" if mean >= model["threshold"] else "dark"
    return {"category": label, "mean_byte": round(mean, 2), "size": len(input1)}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    manager = ModelManager("demo-model", "rest", 0, "127.0.0.1", load_model=load_model, predict=predict)
    interface = InferenceInterface(DemoTracker(), manager)
    session = DemoSession()
    port = free_port()
    proxy = TalomaProxyInterface(session, "demo-deployment", "demo-instance", port, interface)
    proxy.start()
    try:
        deadline = time.monotonic() + 10  # the first key refresh runs on its own thread
        while not proxy.auth_key_validator.auth_keys and time.monotonic() < deadline:
            time.sleep(0.05)
        reply = requests.post(f"http://127.0.0.1:{port}/inference", data={"auth_key": AUTH_KEY},
                              files={"input": ("pixels.bin", bytes(range(256)) * 4)}, timeout=30)
        print(f"POST /inference -> {reply.status_code}")
        print(json.dumps(reply.json(), indent=2))
    finally:
        proxy.stop()
    deadline = time.monotonic() + 5  # the logger drains its queue after stop
    while not session.rpc.logged and time.monotonic() < deadline:
        time.sleep(0.05)
    print(f"prediction-log entries sent to the backend: {len(session.rpc.logged)}")
    return 0 if reply.status_code == 200 else 1


if __name__ == "__main__":
    sys.exit(main())
