"""RedisUtils against redis-py used directly, on one redis-server started here.

Publish rate and publish -> receive round trip, map bodies of about 100 B, 10 KB and
100 KB. The baseline does the same work in plain Python (JSON-encode the map, publish;
receive, decode, parse). RedisUtils runs with metrics on (every operation recorded;
the reporter configured, with an interval longer than the run). Root logger at
WARNING. Prints ops/s and the ratio RedisUtils/redis-py (>= 0.95 is the target), once
against redis-py with its default connection options and once against redis-py given
the connection options RedisUtils must set (socket time-outs, retry on time-out, health
checks), which isolates what RedisUtils itself adds.
"""
import json
import logging
import os
import sys
import time

import redis

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # the server helper beside it, also under -P
from redis_server import NullRpc, start_server  # noqa: E402
from taloma_inference.deploy.stream.redis_link import RedisUtils  # noqa: E402

SIZES = [("100 B", 100, 5000, 2000), ("10 KB", 10_000, 3000, 1500), ("100 KB", 100_000, 1000, 500)]
ROUNDS = 7


def body_of(size):
    return {"id": 1, "kind": "frame", "payload": "x" * (size - 40)}


def best_rates(runs, n):
    """Best of several rounds, the sides alternating so load on the machine hits all
    alike."""
    best = [0.0] * len(runs)
    for _ in range(ROUNDS):
        for i, run in enumerate(runs):
            start = time.perf_counter()
            run(n)
            best[i] = max(best[i], n / (time.perf_counter() - start))
    return best


# What RedisUtils configures on its connections, given to redis-py for the second baseline.
SAME_OPTIONS = dict(socket_timeout=5, socket_connect_timeout=5,
                    health_check_interval=30, decode_responses=False)


def main():
    logging.getLogger().setLevel(logging.WARNING)
    proc, port = start_server()
    try:
        utils_pub = RedisUtils(host="127.0.0.1", port=port)
        utils_pub.setup_client()
        utils_pub.configure_metrics_reporting(NullRpc(), "bench", interval=3600)
        utils_sub = RedisUtils(host="127.0.0.1", port=port)
        utils_sub.setup_subscriber()
        utils_sub.configure_metrics_reporting(NullRpc(), "bench", interval=3600)
        utils_sub.subscribe_to_channel("rt_utils")
        utils_sub.get_message(2)

        bare = redis.Redis(host="127.0.0.1", port=port)
        bare_sub = redis.Redis(host="127.0.0.1", port=port).pubsub()
        bare_sub.subscribe("rt_bare")
        bare_sub.get_message(timeout=2)
        same = redis.Redis(host="127.0.0.1", port=port, **SAME_OPTIONS)
        same_sub = redis.Redis(host="127.0.0.1", port=port, **SAME_OPTIONS).pubsub()
        same_sub.subscribe("rt_same")
        same_sub.get_message(timeout=2)

        print(f"{'case':22} {'RedisUtils ops/s':>17} {'redis-py ops/s':>15} {'ratio':>6}"
              f" {'same-options ops/s':>19} {'ratio':>6}")
        for label, size, n_pub, n_rt in SIZES:
            body = body_of(size)

            def utils_publish(n):
                for _ in range(n):
                    utils_pub.publish_message("nobody", body)

            def bare_publish(n, client=bare):
                for _ in range(n):
                    client.publish("nobody", json.dumps(body).encode("utf-8"))

            def same_publish(n):
                bare_publish(n, same)

            def utils_round_trip(n):
                for _ in range(n):
                    utils_pub.publish_message("rt_utils", body)
                    msg = utils_sub.get_message(5)
                    assert msg["data"]["id"] == 1

            def bare_round_trip(n, client=bare, sub=bare_sub, channel="rt_bare"):
                for _ in range(n):
                    client.publish(channel, json.dumps(body).encode("utf-8"))
                    msg = sub.get_message(timeout=5)
                    assert json.loads(msg["data"].decode("utf-8"))["id"] == 1

            def same_round_trip(n):
                bare_round_trip(n, same, same_sub, "rt_same")

            for case, runs, n in [("publish", (utils_publish, bare_publish, same_publish), n_pub),
                                  ("round trip", (utils_round_trip, bare_round_trip, same_round_trip), n_rt)]:
                for run in runs:
                    run(n // 10)  # warm every side
                r_mine, r_bare, r_same = best_rates(runs, n)
                print(f"{case + ' ' + label:22} {r_mine:17.0f} {r_bare:15.0f} {r_mine / r_bare:6.2f}"
                      f" {r_same:19.0f} {r_mine / r_same:6.2f}")
            utils_pub.get_metrics(clear_after_read=True)
            utils_sub.get_metrics(clear_after_read=True)

        utils_pub.close()
        utils_sub.close()
        bare_sub.close()
        bare.close()
        same_sub.close()
        same.close()
    finally:
        proc.terminate()
        proc.wait()


if __name__ == "__main__":
    main()
