"""POST /inference through TalomaProxyInterface vs a bare FastAPI app, in one run.

Both serve the same trivial model on uvicorn: the bare app has the same form
parameters and calls the model directly (no key check, no URL handling, no prediction
log). Clients run in separate processes (16 kept-alive connections, 64 KB upload each
request), so the servers' process spends its time serving. Prints requests/s of each
and the ratio proxy/bare (target >= 0.85).

    PYTHONPATH=<stage> python bench/http_proxy.py
"""
import asyncio
import concurrent.futures
import logging
import multiprocessing
import socket
import statistics
import threading
import time
from datetime import datetime, timedelta, timezone
from typing import Optional

CONNECTIONS = 16
PROCESSES = 4
UPLOAD = bytes(range(256)) * 256  # 64 KB
SECONDS = 1.5
ROUNDS = 8
KEY = "bench-key"


class TrivialModel:
    """The inference interface's surface with a model that only measures its input."""

    async def inference(self, input1, input2=None, extra_params=None, apply_post_processing=False,
                        insight_rules_config=None, stream_key=None, stream_info=None, input_hash=None,
                        camera_info=None):
        return {"size": len(input1)}, None


class CountingBackend:
    """Backend client that answers at once and only counts posts (recording every call
    would grow the heap over the run and tax whichever server runs later)."""

    def __init__(self, keys_reply):
        self.keys_reply = keys_reply
        self.posts = 0

    def get(self, path, raise_exception=True, **kwargs):
        return self.keys_reply

    def post(self, path, payload=None, **kwargs):
        self.posts += 1
        return {"success": True, "data": None, "message": "OK"}


def bare_app(model):
    from fastapi import FastAPI, File, Form, UploadFile
    from fastapi.encoders import jsonable_encoder
    from fastapi.responses import JSONResponse

    app = FastAPI()

    @app.post("/inference")
    async def inference(auth_key: Optional[str] = Form(None), authKey: Optional[str] = Form(None),
                        input: Optional[UploadFile] = File(None), input2: Optional[UploadFile] = File(None),
                        input_url: Optional[str] = Form(None), inputUrl: Optional[str] = Form(None),
                        extra_params: Optional[str] = Form(None), apply_post_processing: Optional[str] = Form("false"),
                        apply_insight_rules: Optional[str] = Form("false")):
        data = await input.read()
        second = await input2.read() if input2 is not None else None
        result, insight = await model.inference(data, second, None, False)
        return JSONResponse(jsonable_encoder({"status": 1, "message": "Request success", "result": result,
                                              "insight_rules_applied": insight is not None}))

    return app


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request_bytes(port):
    boundary = "bench-boundary-1b7e"
    body = (f'--{boundary}\r\nContent-Disposition: form-data; name="auth_key"\r\n\r\n{KEY}\r\n'
            f'--{boundary}\r\nContent-Disposition: form-data; name="input"; filename="in.bin"\r\n'
            f'Content-Type: application/octet-stream\r\n\r\n').encode() + UPLOAD + f"\r\n--{boundary}--\r\n".encode()
    head = (f"POST /inference HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
            f"Content-Type: multipart/form-data; boundary={boundary}\r\nContent-Length: {len(body)}\r\n\r\n").encode()
    return head + body


async def _connection(port, request, deadline, counts):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    try:
        while time.monotonic() < deadline:
            writer.write(request)
            status = int((await reader.readline()).split()[1])
            length = 0
            while True:
                line = await reader.readline()
                if line in (b"\r\n", b""):
                    break
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            await reader.readexactly(length)
            counts[0 if status == 200 else 1] += 1
    finally:
        writer.close()


def client_process(port, connections, seconds):
    """One client process: `connections` kept-alive connections posting until time is up."""
    request = request_bytes(port)
    counts = [0, 0]

    async def main():
        deadline = time.monotonic() + seconds
        await asyncio.gather(*(_connection(port, request, deadline, counts) for _ in range(connections)))

    asyncio.run(main())
    return counts


def measure(pool, port):
    per = CONNECTIONS // PROCESSES
    start = time.perf_counter()
    results = list(pool.map(client_process, [port] * PROCESSES, [per] * PROCESSES, [SECONDS] * PROCESSES))
    elapsed = time.perf_counter() - start
    ok = sum(r[0] for r in results)
    failed = sum(r[1] for r in results)
    if failed:
        raise SystemExit(f"{failed} requests failed on port {port}")
    return ok / elapsed


def main():
    import uvicorn

    from taloma_common.session import Session, ok
    from taloma_inference.deploy.server.proxy.proxy_front import TalomaProxyInterface

    model = TrivialModel()
    expiry = (datetime.now(timezone.utc) + timedelta(hours=1)).isoformat()
    backend = CountingBackend(ok({"authKeys": [{"key": KEY, "expiryTime": expiry}]}))
    session = Session(rpc=backend)
    proxy_port = free_port()
    proxy = TalomaProxyInterface(session, "bench", "bench-instance", proxy_port, model)
    proxy.start()

    bare_port = free_port()
    bare = uvicorn.Server(uvicorn.Config(bare_app(model), host="0.0.0.0", port=bare_port, log_level="info"))
    bare_thread = threading.Thread(target=bare.run, name="BareServer")
    bare_thread.start()
    while not bare.started:
        time.sleep(0.05)
    # Neither server writes an access line per request during the measurement.
    logging.getLogger("uvicorn.access").setLevel(logging.WARNING)

    try:
        context = multiprocessing.get_context("spawn")
        with concurrent.futures.ProcessPoolExecutor(PROCESSES, mp_context=context) as pool:
            measure(pool, bare_port)  # warm both roads and the client processes
            measure(pool, proxy_port)
            rounds = []
            for i in range(ROUNDS):  # interleaved pairs, order alternating: load hits both alike
                order = (proxy_port, bare_port) if i % 2 == 0 else (bare_port, proxy_port)
                rates = {port: measure(pool, port) for port in order}
                rounds.append((rates[proxy_port], rates[bare_port]))
    finally:
        proxy.stop()
        bare.should_exit = True
        bare_thread.join(10)

    best_proxy = max(p for p, _ in rounds)
    best_bare = max(b for _, b in rounds)
    paired = statistics.median(p / b for p, b in rounds)
    print(f"{CONNECTIONS} connections, {len(UPLOAD) // 1024} KB upload, {ROUNDS} interleaved rounds of {SECONDS} s")
    print(f"{'':18} {'proxy req/s':>12} {'bare req/s':>12} {'ratio':>7}")
    print(f"{'best of rounds':18} {best_proxy:12.0f} {best_bare:12.0f} {best_proxy / best_bare:7.2f}")
    print(f"{'median round ratio':18} {'':12} {'':12} {paired:7.2f}   (target >= 0.85)")
    print(f"prediction-log entries sent by the proxy: {backend.posts}")


if __name__ == "__main__":
    main()
