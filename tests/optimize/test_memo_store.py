import gc

import pytest

from taloma_inference.deploy.optimize.memo_store import CacheManager


def keys(cache, stream="default_stream_key"):
    return list(cache.cache[stream])


@pytest.mark.parametrize("ops, expected", [
    # (operation, hash) sequences on one stream of size 5
    ([("set", f"h{i}") for i in range(1, 7)], ["h2", "h3", "h4", "h5", "h6"]),
    ([("set", f"h{i}") for i in range(1, 7)] + [("get", "h2"), ("set", "h7")], ["h4", "h5", "h6", "h2", "h7"]),
    ([("set", f"h{i}") for i in range(1, 6)] + [("set", "h1")], ["h2", "h3", "h4", "h5", "h1"]),
    ([("set", "a"), ("set", "b"), ("get", "a"), ("get", "missing")], ["b", "a"]),
])
def test_lru_order_and_eviction(ops, expected):
    cache = CacheManager()
    for op, h in ops:
        if op == "set":
            cache.set_cached_result(h, {"h": h})
        else:
            cache.get_cached_result(h)
    assert keys(cache) == expected
    for h in expected:
        assert cache.get_cached_result(h) == {"h": h}


def test_values_are_the_stored_objects_and_replacement_keeps_the_new_one():
    cache = CacheManager(max_cache_size=2)
    first, second = {"n": 1}, {"n": 2}
    cache.set_cached_result("h", first, "s")
    cache.set_cached_result("g", {}, "s")
    got = cache.get_cached_result("h", "s")
    assert got is first
    got["changed"] = True
    assert cache.get_cached_result("h", "s")["changed"] is True
    cache.set_cached_result("h", second, stream_key="s")  # full stream, known hash: no eviction
    assert cache.get_cached_result(input_hash="h", stream_key="s") is second
    assert keys(cache, "s") == ["g", "h"]
    assert cache.get_cached_result("g", "s") == {}  # an empty map is still a value


def test_default_stream_key_and_clear():
    cache = CacheManager()
    cache.set_cached_result("h", {"v": 1})
    for key in (None, "", "default_stream_key"):
        assert cache.get_cached_result("h", key) == {"v": 1}
    cache.set_cached_result("h", {"v": 2}, "other")
    assert cache.get_cached_result("h", "nobody") is None
    assert set(cache.cache) == {"default_stream_key", "other"}  # a miss creates nothing
    cache.clear_cache("never-stored")
    cache.clear_cache()
    assert set(cache.cache) == {"other"}
    assert cache.get_cached_result("h") is None
    assert cache.get_cached_result("h", "other") == {"v": 2}
    cache.set_cached_result("h", {"v": 3}, "")
    assert cache.get_cached_result("h", "default_stream_key") == {"v": 3}


def test_sizes_are_per_stream_and_limit_is_read_live():
    cache = CacheManager(max_cache_size=5)
    for s in ("a", "b"):
        for i in range(5):
            cache.set_cached_result(f"h{i}", {}, s)
    assert len(cache.cache["a"]) == len(cache.cache["b"]) == 5
    cache.max_cache_size = 2
    cache.set_cached_result("new", {}, "a")
    assert keys(cache, "a") == ["h4", "new"]
    assert len(cache.cache["b"]) == 5


def test_zero_size_keeps_nothing_and_negative_size_is_refused():
    cache = CacheManager(0)
    cache.set_cached_result("h", {"v": 1}, "s")
    assert cache.cache == {"s": {}}
    assert cache.get_cached_result("h", "s") is None
    with pytest.raises(ValueError):
        CacheManager(-1)
    with pytest.raises(ValueError):
        cache.max_cache_size = -3
    assert cache.max_cache_size == 0


@pytest.mark.parametrize("call, arg", [
    (lambda c: CacheManager(True), "max_cache_size"),
    (lambda c: CacheManager("5"), "max_cache_size"),
    (lambda c: c.get_cached_result(None), "input_hash"),
    (lambda c: c.get_cached_result(b"h"), "input_hash"),
    (lambda c: c.get_cached_result("h", 3), "stream_key"),
    (lambda c: c.set_cached_result("h", None), "value"),
    (lambda c: c.set_cached_result("h", ["not", "a", "map"], "s"), "value"),
    (lambda c: c.set_cached_result(1, {}), "input_hash"),
    (lambda c: c.set_cached_result("h", {}, b"s"), "stream_key"),
    (lambda c: c.clear_cache(7), "stream_key"),
    (lambda c: c.set_cached_result("h", {}, "s", "extra"),
     r"set_cached_result\(\) takes from 3 to 4 positional arguments but 5 were given"),
    (lambda c: c.get_cached_result(input_hash="h", stream="s"), "unexpected keyword"),
    (lambda c: c.set_cached_result("h"), r"set_cached_result\(\) missing 1 required positional argument: 'value'"),
])
def test_argument_kinds_are_refused_without_change(call, arg):
    cache = CacheManager()
    cache.set_cached_result("keep", {"v": 1}, "s")
    before = cache.cache
    with pytest.raises(TypeError, match=arg):
        call(cache)
    assert cache.cache == before


def test_finaliser_of_an_evicted_value_sees_a_consistent_cache():
    cache = CacheManager(max_cache_size=1)
    seen = []

    class Finaliser:
        def __del__(self):
            # Runs while set_cached_result drops the evicted value: the cache must
            # already be whole.
            seen.append(cache.get_cached_result("second", "s"))
            cache.set_cached_result("from-finaliser", {}, "t")

    cache.set_cached_result("first", {"f": Finaliser()}, "s")
    cache.set_cached_result("second", {"v": 2}, "s")
    assert seen == [{"v": 2}]
    assert keys(cache, "s") == ["second"] and keys(cache, "t") == ["from-finaliser"]


def test_cycle_through_a_cached_value_is_collected():
    class Marker:
        pass

    import weakref
    cache = CacheManager()
    marker = Marker()
    cache.set_cached_result("h", {"cache": cache, "marker": marker})
    ref = weakref.ref(marker)
    del marker, cache
    gc.collect()
    assert ref() is None
