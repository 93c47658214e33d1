"""Both classes take part in garbage collection: cycles through them are freed."""
import gc
import queue
import weakref

from taloma_inference.deploy.aggregator.ingestor import ResultsIngestor
from taloma_inference.deploy.aggregator.publisher import ResultsPublisher


class Canary:
    pass


def test_cycles_through_ingestor_and_publisher_are_freed_after_a_run(clients):
    for make in (lambda: ResultsIngestor(["a"], None), lambda: ResultsPublisher("p", None, queue.Queue())):
        obj = make()
        obj.start_streaming()
        obj.stop_streaming()
        canary = Canary()
        canary.obj, obj.session = obj, canary
        ref = weakref.ref(canary)
        del obj, canary
        gc.collect()
        assert ref() is None
