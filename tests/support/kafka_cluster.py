"""librdkafka's built-in mock cluster, reached through ctypes.

The mock cluster speaks the Kafka protocol on loopback TCP, so real confluent-kafka
clients connect to `bootstraps` as to a broker. Used by the tests' session fixture and by
the benchmarks; no broker needs to be installed.

It keeps only about the newest 5 MB of each partition: keep backlogs small.
Destroy it only after every client connected to it is closed.
"""
import ctypes
import glob
import os

import confluent_kafka

_RD_KAFKA_PRODUCER = 0
_lib_handle = None


def _lib():
    """The librdkafka that confluent-kafka itself loaded (its wheel ships it)."""
    global _lib_handle
    if _lib_handle is not None:
        return _lib_handle
    pkg = os.path.dirname(os.path.abspath(confluent_kafka.__file__))
    found = sorted(glob.glob(os.path.join(os.path.dirname(pkg), "confluent_kafka.libs", "librdkafka*.so*")))
    lib = ctypes.CDLL(found[0] if found else "librdkafka.so.1")
    vp, i32, cp = ctypes.c_void_p, ctypes.c_int32, ctypes.c_char_p
    signatures = {
        "rd_kafka_conf_new": (vp, []),
        "rd_kafka_conf_set": (ctypes.c_int, [vp, cp, cp, cp, ctypes.c_size_t]),
        "rd_kafka_new": (vp, [ctypes.c_int, vp, cp, ctypes.c_size_t]),
        "rd_kafka_destroy": (None, [vp]),
        "rd_kafka_mock_cluster_new": (vp, [vp, ctypes.c_int]),
        "rd_kafka_mock_cluster_destroy": (None, [vp]),
        "rd_kafka_mock_cluster_bootstraps": (cp, [vp]),
        "rd_kafka_mock_group_initial_rebalance_delay_ms": (ctypes.c_int, [vp, i32]),
        "rd_kafka_mock_topic_create": (ctypes.c_int, [vp, cp, ctypes.c_int, ctypes.c_int]),
        "rd_kafka_mock_broker_set_rtt": (ctypes.c_int, [vp, i32, ctypes.c_int]),
        "rd_kafka_mock_broker_set_down": (ctypes.c_int, [vp, i32]),
        "rd_kafka_mock_broker_set_up": (ctypes.c_int, [vp, i32]),
    }
    for name, (restype, argtypes) in signatures.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes
    _lib_handle = lib
    return lib


class MockCluster:
    """One mock cluster of `brokers` brokers (ids 1..brokers)."""

    def __init__(self, brokers=1):
        lib = _lib()
        errstr = ctypes.create_string_buffer(512)
        conf = lib.rd_kafka_conf_new()
        # The handle only hosts the cluster; keep its own logging quiet.
        lib.rd_kafka_conf_set(conf, b"log_level", b"0", errstr, len(errstr))
        self._rk = lib.rd_kafka_new(_RD_KAFKA_PRODUCER, conf, errstr, len(errstr))
        if not self._rk:
            raise RuntimeError("rd_kafka_new failed: " + errstr.value.decode(errors="replace"))
        self._mc = lib.rd_kafka_mock_cluster_new(self._rk, brokers)
        if not self._mc:
            lib.rd_kafka_destroy(self._rk)
            raise RuntimeError("rd_kafka_mock_cluster_new failed")
        self.bootstraps = lib.rd_kafka_mock_cluster_bootstraps(self._mc).decode()
        # Group joins take ~0.15 s instead of ~3 s.
        self._check(lib.rd_kafka_mock_group_initial_rebalance_delay_ms(self._mc, 0), "initial rebalance delay")

    @staticmethod
    def _check(err, what):
        if err:
            raise RuntimeError(f"mock cluster: {what} failed with error code {err}")

    def create_topic(self, name, partitions=1):
        self._check(_lib().rd_kafka_mock_topic_create(self._mc, name.encode(), partitions, 1), "topic create")

    def set_rtt(self, broker_id, rtt_ms):
        self._check(_lib().rd_kafka_mock_broker_set_rtt(self._mc, broker_id, rtt_ms), "set rtt")

    def set_down(self, broker_id=1):
        self._check(_lib().rd_kafka_mock_broker_set_down(self._mc, broker_id), "set down")

    def set_up(self, broker_id=1):
        self._check(_lib().rd_kafka_mock_broker_set_up(self._mc, broker_id), "set up")

    def close(self):
        if self._mc:
            _lib().rd_kafka_mock_cluster_destroy(self._mc)
            self._mc = None
        if self._rk:
            _lib().rd_kafka_destroy(self._rk)
            self._rk = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
