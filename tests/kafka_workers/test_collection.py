"""Workers take part in garbage collection: cycles through their fields are freed and
nothing is reported leaked at exit, also for a worker dropped while its task waits."""
import os
import subprocess
import sys

SCRIPT = r"""
import asyncio, gc, sys, weakref
sys.path.insert(0, HERE)
from kafka_kit import ScriptedClient
from taloma_inference.deploy.server.stream import kafka_emitter, kafka_intake
kafka_intake.TalomaKafkaDeployment = ScriptedClient
kafka_emitter.TalomaKafkaDeployment = ScriptedClient

class Marker:
    pass

async def main():
    q = asyncio.Queue()
    c = kafka_intake.KafkaConsumerWorker("w", None, "d", "i", q)
    p = kafka_emitter.KafkaProducerWorker("w", None, "d", "i", q)
    await c.start(); await p.start()
    await asyncio.sleep(0.01)
    await c.stop(); await p.stop()
    marker = Marker()
    p.output_queue = [p, marker]
    c.session = {"me": c}
    ref = weakref.ref(marker)
    del c, p, marker
    ScriptedClient.made.clear()
    gc.collect()
    assert ref() is None, "cycle through a worker not freed"
    running = kafka_intake.KafkaConsumerWorker("w2", None, "d", "i", q)
    await running.start()

asyncio.run(main())
ScriptedClient.made.clear()
print("ok")
"""


def test_cycles_freed_and_no_leaks_reported():
    here = os.path.dirname(os.path.abspath(__file__))
    proc = subprocess.run([sys.executable, "-P", "-c", f"HERE = {here!r}\n" + SCRIPT], capture_output=True, text=True,
                          timeout=60, env=os.environ.copy())
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"
    assert "leak" not in proc.stderr
