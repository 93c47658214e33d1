"""C++ coroutine road vs the same thing written as `async def`, in one run.

Prints the time of each road and the ratio native/async-def (<= 1.0: the C++ road is
no slower).
"""
import asyncio
import time

import _taloma_rt_probe as probe

N = 100_000


async def ready():
    return 1


async def py_echo_after(awaitable):
    return await awaitable


async def drive(echo, make_awaitable, n):
    # The same Python driver for both roads: only the awaiting coroutine differs.
    for _ in range(n):
        await echo(make_awaitable())
    return n


def timed_pair(native, python, rounds=7):
    """Best of `rounds`, the two roads interleaved so machine load hits both alike."""
    best = [float("inf"), float("inf")]
    for _ in range(rounds):
        for i, factory in enumerate((native, python)):
            start = time.perf_counter()
            asyncio.run(factory())
            best[i] = min(best[i], time.perf_counter() - start)
    return best


def main():
    sleep0 = lambda: asyncio.sleep(0)  # noqa: E731
    cases = [
        ("await finished awaitable",
         lambda: drive(probe.echo_after, ready, N),
         lambda: drive(py_echo_after, ready, N)),
        ("await asyncio.sleep(0)",
         lambda: drive(probe.echo_after, sleep0, N),
         lambda: drive(py_echo_after, sleep0, N)),
    ]
    print(f"{'case':28} {'native s':>10} {'async def s':>12} {'ratio':>7}")
    for name, native, python in cases:
        t_native, t_python = timed_pair(native, python)
        print(f"{name:28} {t_native:10.4f} {t_python:12.4f} {t_native / t_python:7.2f}")


if __name__ == "__main__":
    main()
