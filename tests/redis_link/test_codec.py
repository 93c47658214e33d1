"""The message body format, over a real server: what goes on the wire and what each
kind of receiver gets back."""
import json
import math

import pytest

# (value sent, bytes on the wire, value this client's receiver returns as "data")
WIRE = [
    pytest.param({"a": 1, "b": [1, 2]}, b'{"a": 1, "b": [1, 2]}', {"a": 1, "b": [1, 2]}, id="map"),
    pytest.param({"name": "caf\u00e9", "ok": True, "none": None, "f": 0.1},
                 b'{"name": "caf\\u00e9", "ok": true, "none": null, "f": 0.1}',
                 {"name": "caf\u00e9", "ok": True, "none": None, "f": 0.1}, id="map-non-ascii"),
    pytest.param({"e": "\U0001F600"}, b'{"e": "\\ud83d\\ude00"}', {"e": "\U0001F600"}, id="map-astral"),
    pytest.param({}, b"{}", {}, id="empty-map"),
    pytest.param("hello", b"hello", b"hello", id="text"),
    pytest.param("h\u00e9llo", "h\u00e9llo".encode(), "h\u00e9llo".encode(), id="text-non-ascii"),
    pytest.param("5", b"5", 5, id="text-json-number"),
    pytest.param('"abc"', b'"abc"', "abc", id="text-json-string"),
    pytest.param(b"\xff\xfe", b"\xff\xfe", b"\xff\xfe", id="bytes-not-utf8"),
    pytest.param(b"\xef\xbb\xbf{}", b"\xef\xbb\xbf{}", b"\xef\xbb\xbf{}", id="bytes-bom-json"),
    pytest.param(b'{"k": [2]}', b'{"k": [2]}', {"k": [2]}, id="bytes-json"),
    pytest.param(True, b"True", b"True", id="true"),
    pytest.param(5, b"5", 5, id="int"),
    pytest.param(2.0, b"2.0", 2.0, id="float"),
    pytest.param([1, 2.5], b"[1, 2.5]", [1, 2.5], id="list-numbers"),
    pytest.param(["a", 1], b"['a', 1]", b"['a', 1]", id="list-texts"),
    pytest.param("", b"", None, id="empty-text"),
    pytest.param(b"", b"", None, id="empty-bytes"),
]


@pytest.mark.parametrize("value, wire, received", WIRE)
def test_body_over_the_wire(make_client, raw, value, wire, received):
    publisher = make_client()
    publisher.setup_client()
    subscriber = make_client()
    subscriber.setup_subscriber()
    subscriber.subscribe_to_channel("codec")
    assert subscriber.get_message(2)["type"] == "subscribe"
    bare = raw.pubsub(ignore_subscribe_messages=True)
    bare.subscribe("codec")
    assert bare.get_message(timeout=2) is None  # swallows the confirmation

    assert publisher.publish_message("codec", value) == 2

    got = subscriber.get_message(2)
    assert got == {"type": "message", "channel": "codec", "data": received, "pattern": None, "raw_data": wire}
    assert type(got["data"]) is type(received)
    bare_msg = bare.get_message(timeout=2)
    assert bare_msg["data"] == wire
    sizes = [m["message_size"] for m in publisher.get_metrics() if m["operation"] == "publish"]
    assert sizes == [len(wire)]
    bare.close()


# Bodies a peer may send that this client never writes itself.
PARSE = [
    (b"null", None),
    (b" 5 \n", 5),
    (b"2.5", 2.5),
    (b"true", True),
    (b'"abc"', "abc"),
    (b'{"a": 1, "a": 2}', {"a": 2}),
    (b"12345678901234567890123", 12345678901234567890123),
    (b"   ", b"   "),
    (b"5 6", b"5 6"),
    (b"'x'", b"'x'"),
    (b"True", b"True"),
    (b"\xc3\x28", b"\xc3\x28"),
]


@pytest.mark.parametrize("body, value", PARSE)
def test_parse_message_value(rl, body, value):
    got = rl.RedisUtils()._parse_message_value(body)
    assert got == value and type(got) is type(value)


def test_parse_special_numbers_and_limits(rl):
    utils = rl.RedisUtils()
    assert math.isnan(utils._parse_message_value(b"NaN"))
    assert utils._parse_message_value(b"-Infinity") == -math.inf
    # The reader's own limits are failures, not "not JSON": they propagate.
    with pytest.raises(RecursionError):
        utils._parse_message_value(b"[" * 200_000 + b"]" * 200_000)
    with pytest.raises(ValueError) as info:
        utils._parse_message_value(b"9" * 10_000)
    assert not isinstance(info.value, json.JSONDecodeError)


@pytest.mark.parametrize("value", ["abc", bytearray(b"abc"), None, memoryview(b"x")])
def test_parse_refuses_non_bytes(rl, value):
    with pytest.raises(TypeError, match="value"):
        rl.RedisUtils()._parse_message_value(value)


@pytest.mark.parametrize("value, error", [
    ({"b": b"x"}, TypeError),
    ({"s": {1}}, TypeError),
    ("\ud800", UnicodeEncodeError),
])
def test_unserialisable_values_are_not_published(make_client, raw, value, error):
    publisher = make_client()
    publisher.setup_client()
    bare = raw.pubsub(ignore_subscribe_messages=True)
    bare.subscribe("codec")
    bare.get_message(timeout=2)
    with pytest.raises(error):
        publisher.publish_message("codec", value)
    assert publisher.get_metrics() == []
    assert bare.get_message(timeout=0.3) is None
    bare.close()


def test_circular_map_fails(rl):
    loop = {}
    loop["self"] = loop
    with pytest.raises(ValueError, match="Circular"):
        rl.RedisUtils()._serialize_value(loop)
