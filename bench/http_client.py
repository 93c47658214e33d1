"""ClientUtils vs plain httpx posting the same form to the same server, in one run.

The server is a minimal ASGI app on uvicorn in another process that drains the upload
and answers an InferenceReply. Both sides send a 64 KB input with the same two text
fields through an httpx client with the same settings (time-out 360 s); the plain side
takes "result" out of the decoded reply itself.

- blocking: `inference` vs `httpx.Client.post`, one thread, one request after another;
- event loop: `async_inference` vs `httpx.AsyncClient.post`, 16 concurrent on one loop.

Rounds alternate the two sides, and which goes first; prints requests/s (median of rounds) and the median
of the rounds' ratios client/plain for each road (target >= 0.95).

    PYTHONPATH=<stage> python bench/http_client.py
"""
import asyncio
import json
import multiprocessing
import socket
import statistics
import time

UPLOAD = bytes(range(256)) * 256  # 64 KB
KEY = "bench-key"
FIELDS = {"auth_key": KEY, "apply_insight_rules": "false"}
CONCURRENCY = 16
SECONDS = 0.6
ROUNDS = 11


async def reply_app(scope, receive, send):
    """Drains the request and answers an InferenceReply; nothing else."""
    if scope["type"] == "lifespan":
        while True:
            message = await receive()
            if message["type"] == "lifespan.startup":
                await send({"type": "lifespan.startup.complete"})
            elif message["type"] == "lifespan.shutdown":
                await send({"type": "lifespan.shutdown.complete"})
                return
    size = 0
    more = True
    while more:
        message = await receive()
        size += len(message.get("body", b""))
        more = message.get("more_body", False)
    body = json.dumps({"status": 1, "message": "Request success", "result": {"size": size},
                       "insight_rules_applied": False}).encode()
    await send({"type": "http.response.start", "status": 200,
                "headers": [(b"content-type", b"application/json"), (b"content-length", str(len(body)).encode())]})
    await send({"type": "http.response.body", "body": body})


def serve(port):
    import uvicorn
    uvicorn.run(reply_app, host="127.0.0.1", port=port, log_level="warning", access_log=False)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit("the reply server did not come up")


def rate(call):
    """Requests/s of `call` repeated for SECONDS."""
    count = 0
    start = time.perf_counter()
    deadline = start + SECONDS
    while time.perf_counter() < deadline:
        call()
        count += 1
    return count / (time.perf_counter() - start)


async def arate(make_call):
    """Requests/s of CONCURRENCY tasks, each repeating `make_call()` for SECONDS."""
    counts = [0] * CONCURRENCY
    start = time.perf_counter()
    deadline = start + SECONDS

    async def worker(i):
        while time.perf_counter() < deadline:
            await make_call()
            counts[i] += 1

    await asyncio.gather(*(worker(i) for i in range(CONCURRENCY)))
    return sum(counts) / (time.perf_counter() - start)


def expect_size(result):
    """The server saw the whole form: the input and its framing."""
    if not isinstance(result, dict) or result.get("size", 0) <= len(UPLOAD):
        raise SystemExit(f"unexpected result {result!r}")
    return result


def blocking_rates(url, utils):
    import httpx

    plain = httpx.Client(timeout=360.0, follow_redirects=True)

    def plain_call():
        return expect_size(plain.post(url, files={"input": UPLOAD}, data=dict(FIELDS)).json()["result"])

    def client_call():
        return expect_size(utils.inference(KEY, input_bytes=UPLOAD))

    plain_call(), client_call()  # connections made before measuring
    ours, theirs = [], []
    for i in range(ROUNDS):
        first, second = (plain_call, client_call) if i % 2 == 0 else (client_call, plain_call)
        rates = {first: rate(first), second: rate(second)}
        theirs.append(rates[plain_call])
        ours.append(rates[client_call])
    plain.close()
    return ours, theirs


async def event_loop_rates(url, utils):
    import httpx

    plain = httpx.AsyncClient(timeout=360.0, follow_redirects=True)

    async def plain_call():
        response = await plain.post(url, files={"input": UPLOAD}, data=dict(FIELDS))
        return expect_size(response.json()["result"])

    async def client_call():
        return expect_size(await utils.async_inference(KEY, input_bytes=UPLOAD))

    await asyncio.gather(*(plain_call() for _ in range(CONCURRENCY)))
    await asyncio.gather(*(client_call() for _ in range(CONCURRENCY)))
    ours, theirs = [], []
    for i in range(ROUNDS):
        first, second = (plain_call, client_call) if i % 2 == 0 else (client_call, plain_call)
        rates = {first: await arate(first), second: await arate(second)}
        theirs.append(rates[plain_call])
        ours.append(rates[client_call])
    await plain.aclose()
    await utils.aclose()
    return ours, theirs


def report(road, ours, theirs):
    ratio = statistics.median(o / t for o, t in zip(ours, theirs))
    print(f"{road:38s} ClientUtils {statistics.median(ours):7.0f} req/s   plain httpx "
          f"{statistics.median(theirs):7.0f} req/s   ratio {ratio:.3f}")


def main():
    from taloma_inference.deploy.client.http_predict import ClientUtils

    port = free_port()
    server = multiprocessing.get_context("spawn").Process(target=serve, args=(port,), daemon=True)
    server.start()
    try:
        wait_listening(port)
        instance = {"ip_address": "127.0.0.1", "port": port, "instance_id": "bench"}
        utils = ClientUtils()
        utils.refresh_instances_info([instance])
        url = utils.clients[0]["url"]

        report("blocking (1 thread, sequential)", *blocking_rates(url, utils))
        report(f"event loop ({CONCURRENCY} concurrent, one loop)", *asyncio.run(event_loop_rates(url, utils)))
        utils.close()
    finally:
        server.terminate()
        server.join(10)


if __name__ == "__main__":
    main()
