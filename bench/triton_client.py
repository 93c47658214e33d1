"""Cost of one Triton inference through TritonInference, against the same
preprocessing plus plain tritonclient calls written in Python here (with the same
bridging: the REST client on a thread of its own, answers handed to the event loop with
call_soon_threadsafe), on the same test server (another process) in the same run.
Prints Python/native time ratios (above 1: the native client is faster).

    PYTHONPATH=<stage> python bench/triton_client.py
"""
import asyncio
import io
import os
import queue
import socket
import statistics
import subprocess
import sys
import threading
import time
import urllib.request
from concurrent.futures import Future

import numpy as np
from PIL import Image

from taloma_inference.deploy.server.inference.triton_bridge import TritonInference

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "tests", "triton", "v2_server.py")
DIMS = (3, 224, 224)


# ---- plain-Python client -------------------------------------------------------------

def py_preprocess(data, shape, dtype=np.float32):
    image = Image.open(io.BytesIO(data)).convert("RGB").resize((shape[-1], shape[-2]))
    return np.expand_dims(np.array(image).astype(dtype).transpose(2, 0, 1), 0)


class PyClient:
    def __init__(self, protocol, model_id, port):
        self.model_id, self.rest = model_id, protocol == "rest"
        if self.rest:
            import tritonclient.http as flavour
            self.jobs = queue.Queue()
            threading.Thread(target=self._run, daemon=True).start()
        else:
            import tritonclient.grpc as flavour
        self.flavour = flavour
        self.client = self._on_thread(lambda: flavour.InferenceServerClient(url=f"127.0.0.1:{port}"))
        self.input = flavour.InferInput("input__0", [1, *DIMS], "FP32")
        self.output = flavour.InferRequestedOutput("output__0")

    def _run(self):
        while True:
            job = self.jobs.get()
            if job is None:
                return
            job()

    def _on_thread(self, fn):
        if not self.rest:
            return fn()
        fut = Future()
        self.jobs.put(lambda: fut.set_result(fn()))
        return fut.result()

    def _infer(self, arr):
        self.input.set_data_from_numpy(arr)
        return self.client.infer(model_name=self.model_id, model_version="1", inputs=[self.input],
                                 outputs=[self.output])

    def inference(self, data):
        arr = py_preprocess(data, self.input.shape())
        return self._on_thread(lambda: self._infer(arr)).as_numpy(self.output.name())

    async def async_inference(self, data):
        arr = py_preprocess(data, self.input.shape())
        loop = asyncio.get_running_loop()
        fut = loop.create_future()

        def settle(result, error):
            if not fut.done():
                fut.set_exception(error) if error is not None else fut.set_result(result)

        if self.rest:
            def job():
                try:
                    r, e = self._infer(arr), None
                except Exception as exc:
                    r, e = None, exc
                loop.call_soon_threadsafe(settle, r, e)
            self.jobs.put(job)
        else:
            self.input.set_data_from_numpy(arr)
            self.client.async_infer(model_name=self.model_id, inputs=[self.input], model_version="1",
                                    outputs=[self.output],
                                    callback=lambda result, error: loop.call_soon_threadsafe(settle, result, error))
        result = await fut
        return result.as_numpy(self.output.name())


# ---- measurement -----------------------------------------------------------------------

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_server(protocol):
    port = free_port()
    proc = subprocess.Popen([sys.executable, SERVER, "--protocol", protocol, "--port", str(port), "--echo", "m",
                             "--dims", ",".join(map(str, DIMS))], stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            if protocol == "rest":
                urllib.request.urlopen(f"http://127.0.0.1:{port}/v2/health/ready", timeout=1).close()
            else:
                import tritonclient.grpc as g
                if not g.InferenceServerClient(url=f"127.0.0.1:{port}").is_server_ready():
                    raise OSError
            return proc, port
        except Exception:
            time.sleep(0.1)
    proc.kill()
    raise SystemExit("test server did not start")


def timed(fn, n):
    t = time.perf_counter()
    for _ in range(n):
        fn()
    return (time.perf_counter() - t) / n


def compare(name, ours, theirs, n, rounds=7):
    ours(), theirs()  # warm up
    a, b = [], []
    for _ in range(rounds):
        a.append(timed(ours, n))
        b.append(timed(theirs, n))
    native, python = statistics.median(a), statistics.median(b)
    print(f"{name:34s} native {native * 1e3:8.3f} ms   python {python * 1e3:8.3f} ms   ratio {python / native:5.2f}")


def main():
    rng = np.random.default_rng(1)
    pixels = (rng.random((480, 640, 3)) * 255).astype(np.uint8)
    buf = io.BytesIO()
    Image.fromarray(pixels).save(buf, "JPEG", quality=90)
    jpeg = buf.getvalue()

    procs = []
    try:
        for protocol in ("rest", "grpc"):
            proc, port = start_server(protocol)
            procs.append(proc)
            ours, theirs = TritonInference(protocol, "m", port, "127.0.0.1"), PyClient(protocol, "m", port)
            assert np.allclose(ours.inference(jpeg), theirs.inference(jpeg))
            if protocol == "rest":
                compare("preprocessing (224x224 FP32)", lambda: ours._preprocess_input(jpeg),
                        lambda: py_preprocess(jpeg, [1, *DIMS]), 20, rounds=25)
            compare(f"inference, {protocol}", lambda: ours.inference(jpeg), lambda: theirs.inference(jpeg), 20)
            loop = asyncio.new_event_loop()

            def batch(client):
                async def eight():
                    return await asyncio.gather(*(client.async_inference(jpeg) for _ in range(8)))
                return lambda: loop.run_until_complete(eight())

            compare(f"8 concurrent async_inference, {protocol}", batch(ours), batch(theirs), 5)
            loop.close()
    finally:
        for proc in procs:
            proc.kill()
            proc.wait()


if __name__ == "__main__":
    main()
