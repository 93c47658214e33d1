"""Managers and debug loggers in reference cycles are freed by the collector, and the
process exits without nanobind reporting leaked instances."""
import gc
import os
import subprocess
import sys
import textwrap
import weakref

from taloma_inference.deploy.server.stream.feed_director import StreamManager
from taloma_inference.deploy.server.stream.feed_probe import StreamDebugLogger


def test_cycles_through_manager_and_logger_are_collected():
    gc.collect()
    m = StreamManager(None, "d", "i", None)
    m.session = m  # a cycle through a field
    m.debug_logger.metric_snapshots.append(m.debug_logger)
    refs = [weakref.ref(m), weakref.ref(m.debug_logger)]
    d = StreamDebugLogger()
    d.enabled = d
    refs.append(weakref.ref(d))
    del m, d
    gc.collect()
    assert [r() for r in refs] == [None, None, None]


SCRIPT = textwrap.dedent("""
    import asyncio
    from taloma_inference.deploy.server.stream import feed_director

    class Worker:
        def __init__(self, **kw):
            self.is_running = False
        async def start(self):
            self.is_running = True
        async def stop(self):
            self.is_running = False
        def get_metrics(self):
            return {"is_running": self.is_running}

    for name in ("KafkaConsumerWorker", "InferenceWorker", "KafkaProducerWorker"):
        setattr(feed_director, name, Worker)

    async def main():
        m = feed_director.StreamManager(None, "d", "i", None, debug_logging_enabled=True, debug_log_interval=0.0)
        await m.start()
        await asyncio.sleep(0.05)
        m.disable_debug_logging()
        m.enable_debug_logging()
        await m.stop()
        kept = feed_director.StreamManager(None, "d", "i", None)
        kept.predict_core = kept  # left in a cycle at exit
        return kept

    KEPT = asyncio.run(main())
    print("done")
""")


def test_exit_reports_no_leaked_instances():
    env = dict(os.environ)
    done = subprocess.run([sys.executable, "-P", "-c", SCRIPT], capture_output=True, text=True, env=env, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "done"
    assert "leak" not in done.stderr.lower(), done.stderr
