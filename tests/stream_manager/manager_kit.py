"""Shared pieces of the stream manager tests: a virtual-time event loop, a pinned wall
clock, worker doubles and log helpers."""
import asyncio
import selectors

MANAGER = "taloma_inference.deploy.server.stream.feed_director"
PROBE = "taloma_inference.deploy.server.stream.feed_probe.DebugLogger"


class VirtualClockLoop(asyncio.SelectorEventLoop):
    """An event loop whose clock jumps to the next timer whenever nothing is ready, so
    waits of 5 or 30 seconds take no real time. I/O is still polled for real."""

    def __init__(self):
        super().__init__(selectors.DefaultSelector())
        self._virtual_now = 0.0
        real, loop = self._selector, self

        class Selector:
            def select(self, timeout=None):
                events = real.select(0)
                if events or (timeout is not None and timeout <= 0):
                    return events
                if timeout is None:  # nothing scheduled: only another thread can wake us
                    return real.select(None)
                loop._virtual_now += timeout
                return []

            def __getattr__(self, name):
                return getattr(real, name)

        self._selector = Selector()

    def time(self):
        return self._virtual_now


def run_virtual(coro):
    with asyncio.Runner(loop_factory=VirtualClockLoop) as runner:
        return runner.run(coro)


class Clock:
    """Stands for time.time: `now`, plus the running virtual loop's time once `loop` is set."""

    def __init__(self, now=1_700_000_000.0):
        self.now = now
        self.loop = None

    def __call__(self):
        return self.now + (self.loop.time() if self.loop is not None else 0.0)


def lines(caplog, logger=MANAGER, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == logger and (level is None or r.levelname == level)]


class Shared:
    """What the doubles of one test share: every worker made, and the plans by worker
    id prefix (such as "consumer_0"): `construct` (an exception), `start` and `stop` (an
    exception to raise, a number of seconds to take, "hang", or "swallow")."""

    def __init__(self):
        self.made = []
        self.construct, self.start, self.stop = {}, {}, {}
        self.counters = {}
        self.events = []

    def plan(self, table, worker_id):
        for prefix, item in table.items():
            if worker_id.startswith(prefix + "_"):
                return item
        return None

    def by_prefix(self, prefix):
        return [w for w in self.made if w.worker_id.startswith(prefix + "_")]


async def _act(item):
    if item == "hang":
        await asyncio.Event().wait()
    if item == "swallow":  # waits until cancelled, then finishes all the same
        try:
            await asyncio.Event().wait()
        except asyncio.CancelledError:
            pass
    if isinstance(item, (int, float)):
        await asyncio.sleep(item)
    if isinstance(item, BaseException):
        raise item


def make_doubles():
    shared = Shared()

    class Double:
        def __init__(self, **kwargs):
            self.kwargs = kwargs
            self.worker_id = kwargs["worker_id"]
            error = shared.plan(shared.construct, self.worker_id)
            if error is not None:
                raise error
            self.is_running = False
            self.stop_calls = 0
            shared.made.append(self)

        async def start(self):
            shared.events.append(("start", self.worker_id))
            await _act(shared.plan(shared.start, self.worker_id))
            self.is_running = True

        async def stop(self):
            self.stop_calls += 1
            shared.events.append(("stop", self.worker_id))
            if not self.is_running:
                return
            await _act(shared.plan(shared.stop, self.worker_id))
            self.is_running = False

        def get_metrics(self):
            return {"worker_id": self.worker_id, "is_running": self.is_running,
                    **shared.counters.get(self.worker_id.split("_")[0], {})}

    kinds = {name: type(name, (Double,), {}) for name in ("KafkaConsumerWorker", "InferenceWorker",
                                                          "KafkaProducerWorker")}
    for cls in kinds.values():
        cls.shared = shared
    return kinds
