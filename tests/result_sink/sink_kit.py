"""Helpers shared by the results handler tests."""
import uuid


def lines(caplog, level=None):
    return [r.getMessage() for r in caplog.records if r.name == "root" and (level is None or r.levelno == level)]


def read_topic(bootstraps, topic, count, timeout=10.0):
    """Every message of `topic` from the start, until `count` arrived or time ran out."""
    import time
    from confluent_kafka import Consumer, TopicPartition

    consumer = Consumer({"bootstrap.servers": bootstraps, "group.id": "check-" + uuid.uuid4().hex[:8],
                         "enable.auto.commit": False, "log_level": 0})
    try:
        consumer.assign([TopicPartition(topic, 0, 0)])
        out, deadline = [], time.monotonic() + timeout
        while len(out) < count and time.monotonic() < deadline:
            msg = consumer.poll(0.1)
            if msg is not None and msg.error() is None:
                out.append(msg)
        return out
    finally:
        consumer.close()
