"""AsyncRedisUtils and the deployment wrapper's event-loop side against redis.asyncio
used directly, on one redis-server started here.

Publish rate and publish -> receive round trip, map bodies of about 100 B, 10 KB and
100 KB. The baseline does the same work in plain Python on redis.asyncio with the
same connection options (JSON-encode the map, publish; receive, decode, parse).
AsyncRedisUtils runs with metrics on (every operation recorded, the reporter
configured with an interval longer than the run); the wrappers with their default
metrics setting (the same). Root logger at WARNING. Prints ops/s and the ratios
(>= 0.9 is the target).
"""
import asyncio
import json
import logging
import os
import sys
import time

import redis
import redis.asyncio
from redis.asyncio.retry import Retry
from redis.backoff import ExponentialBackoff

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # the server helper beside it, also under -P
from redis_server import NullRpc, start_server  # noqa: E402
from taloma_inference.deploy.stream.redis_link import AsyncRedisUtils, TalomaRedisDeployment  # noqa: E402

SIZES = [("100 B", 100, 4000, 2000), ("10 KB", 10_000, 3000, 1500), ("100 KB", 100_000, 1000, 500)]
ROUNDS = 7


class BenchSession:
    rpc = NullRpc()


def body_of(size):
    return {"id": 1, "kind": "frame", "payload": "x" * (size - 40)}


# What the clients configure on their connections, given to the baseline too.
def same_options():
    return dict(socket_timeout=30, socket_connect_timeout=30, health_check_interval=30,
                decode_responses=False, retry=Retry(ExponentialBackoff(cap=0.5, base=0.1), 1))


async def best_rates(runs, n):
    """Best of several rounds, the sides alternating so load on the machine hits all alike."""
    best = [0.0] * len(runs)
    for _ in range(ROUNDS):
        for i, run in enumerate(runs):
            start = time.perf_counter()
            await run(n)
            best[i] = max(best[i], n / (time.perf_counter() - start))
    return best


async def main(port):
    utils_pub = AsyncRedisUtils(host="127.0.0.1", port=port)
    await utils_pub.setup_client()
    utils_pub.configure_metrics_reporting(NullRpc(), "bench", interval=3600)
    utils_sub = AsyncRedisUtils(host="127.0.0.1", port=port)
    await utils_sub.setup_subscriber()
    utils_sub.configure_metrics_reporting(NullRpc(), "bench", interval=3600)
    await utils_sub.subscribe_to_channel("rt_utils")
    await utils_sub.get_message(2)

    asker = TalomaRedisDeployment(BenchSession(), "bench", "client", host="127.0.0.1", port=port, metrics_interval=3600)
    answerer = TalomaRedisDeployment(BenchSession(), "bench", "server", host="127.0.0.1", port=port,
                                     metrics_interval=3600)
    await answerer.async_get_message(2)  # subscribes
    await asker.async_publish_message({})
    await answerer.async_get_message(2)

    bare = redis.asyncio.Redis(host="127.0.0.1", port=port, **same_options())
    bare_sub = redis.asyncio.Redis(host="127.0.0.1", port=port, **same_options()).pubsub()
    await bare_sub.subscribe("rt_bare")
    await bare_sub.get_message(ignore_subscribe_messages=False, timeout=2)

    print(f"{'case':22} {'AsyncRedisUtils ops/s':>22} {'wrapper ops/s':>14} {'redis.asyncio ops/s':>20}"
          f" {'utils':>6} {'wrapper':>8}")
    for label, size, n_pub, n_rt in SIZES:
        body = body_of(size)

        async def utils_publish(n):
            for _ in range(n):
                await utils_pub.publish_message("nobody", body)

        async def wrapper_publish(n):
            for _ in range(n):
                await asker.async_publish_message(body)

        async def bare_publish(n):
            for _ in range(n):
                await bare.publish("nobody", json.dumps(body).encode("utf-8"))

        async def utils_round_trip(n):
            for _ in range(n):
                await utils_pub.publish_message("rt_utils", body)
                msg = await utils_sub.get_message(5)
                assert msg["data"]["id"] == 1

        async def wrapper_round_trip(n):
            for _ in range(n):
                await asker.async_publish_message(body)
                msg = await answerer.async_get_message(5)
                assert msg["data"]["id"] == 1

        async def bare_round_trip(n):
            for _ in range(n):
                await bare.publish("rt_bare", json.dumps(body).encode("utf-8"))
                msg = await bare_sub.get_message(ignore_subscribe_messages=False, timeout=5)
                assert json.loads(msg["data"].decode("utf-8"))["id"] == 1

        for case, runs, n in [("publish", (utils_publish, wrapper_publish, bare_publish), n_pub),
                              ("round trip", (utils_round_trip, wrapper_round_trip, bare_round_trip), n_rt)]:
            for run in runs:
                await run(n // 10)  # warm every side
            r_utils, r_wrapper, r_bare = await best_rates(runs, n)
            print(f"{case + ' ' + label:22} {r_utils:22.0f} {r_wrapper:14.0f} {r_bare:20.0f}"
                  f" {r_utils / r_bare:6.2f} {r_wrapper / r_bare:8.2f}")
        for client in (utils_pub, utils_sub, asker.async_redis, answerer.async_redis):
            client.get_metrics(clear_after_read=True)

    await utils_pub.close()
    await utils_sub.close()
    await asker.close()
    await answerer.close()
    await bare_sub.aclose()
    await bare.aclose()


if __name__ == "__main__":
    logging.getLogger().setLevel(logging.WARNING)
    proc, port = start_server()
    try:
        asyncio.run(main(port))
    finally:
        proc.terminate()
        proc.wait()
