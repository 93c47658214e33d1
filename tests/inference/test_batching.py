"""Direct batch inference, the dynamic-batching hand-off with the real batch manager,
statistics and flush, and one interface serving two event loops."""
import asyncio
import threading

import pytest

from inference_kit import Model, finish_without_suspending, make_interface, run


@pytest.mark.parametrize("args, kwargs, error, text", [
    (([],), {}, ValueError, "Batch input cannot be empty"),
    (([1, 2, 3], [1, 2]), {}, ValueError, "batch_input2 must have the same length as batch_input1"),
    (([1, 2], None, [{}]), {}, ValueError, "batch_extra_params must have the same length as batch_input1"),
    (([1, 2],), {"post_processing_configs": [None]}, ValueError,
     "post_processing_configs must have the same length as batch_input1"),
    (([1], [1, 2], [{}, {}, {}]), {}, ValueError, "batch_input2 must have the same length as batch_input1"),
])
def test_batch_value_errors(args, kwargs, error, text):
    iface, model = make_interface()
    before = iface.latest_inference_time
    with pytest.raises(error) as failed:
        run(iface.batch_inference(*args, **kwargs))
    assert str(failed.value) == text and model.batches == []
    assert iface.latest_inference_time > before


@pytest.mark.parametrize("kwargs, name", [
    ({"batch_input1": None}, "batch_input1"),
    ({"batch_input1": (1,)}, "batch_input1"),
    ({"batch_input1": type("L", (list,), {})([1])}, "batch_input1"),
    ({"batch_input1": [1], "batch_input2": (1,)}, "batch_input2"),
    ({"batch_input1": [1], "batch_extra_params": {}}, "batch_extra_params"),
    ({"batch_input1": [1], "post_processing_configs": "cfg"}, "post_processing_configs"),
    ({"batch_input1": [1], "stream_key": 5}, "stream_key"),
    ({"batch_input1": [1], "camera_info": []}, "camera_info"),
])
def test_batch_kinds_refused_at_the_call(kwargs, name):
    iface, _ = make_interface()
    before = iface.latest_inference_time
    with pytest.raises(TypeError, match=name):
        iface.batch_inference(**kwargs)
    assert iface.latest_inference_time is before


@pytest.mark.parametrize("extra, merged", [
    (None, {}),
    ([], {}),
    ([{"threshold": 1}, {"threshold": 1}], {"threshold": 1}),
    ([{}, {"threshold": 2}, {"threshold": 3}], {"threshold": 2}),
    ([None, None], None),
    ([{}, {}], {}),
    ([None, {"threshold": 4}], {"threshold": 4}),
])
def test_extra_parameters_merge(extra, merged):
    seen = []
    iface, model = make_interface()
    pool_batch = iface.model_pool.batch_inference

    def recording(**kw):
        seen.append(kw["extra_params"])
        return pool_batch(**kw)

    iface.model_pool = type("Pool", (), {"batch_inference": staticmethod(recording)})()
    n = len(extra) if extra else 2
    results = run(iface.batch_inference([b"i%d" % i for i in range(n)], None, extra))
    assert seen == [merged] and len(results) == n
    if merged:
        assert model.batches[0]["threshold"] == merged["threshold"]


def test_batch_results_pair_by_position_and_post_process_each_with_its_configuration():
    iface, model = make_interface()
    inputs = [b"a", b"b", b"c"]
    plain = finish_without_suspending(iface.batch_inference(inputs, []))
    assert [r[0]["input"] for r in plain] == inputs and all(r[1] is None for r in plain)
    assert model.batches[0]["input2"] == []  # an empty second list goes to the model as it is
    configs = [{"usecase": "people_counting"}, None, {"usecase": "people_counting", "confidence_threshold": 0.9}]
    processed = run(iface.batch_inference(inputs, apply_post_processing=True, post_processing_configs=configs,
                                          stream_key="cam"))
    assert [r[1] is None for r in processed] == [False, True, False]
    assert processed[0][1]["summary"] == "1 person" and processed[2][1]["summary"] == "No detections"
    assert processed[0][1]["stream_key"] == "cam"
    default, _ = make_interface(post_processing_config={"usecase": "people_counting"})
    assert all(r[1]["status"] == "success" for r in run(default.batch_inference(inputs, apply_post_processing=1)))


@pytest.mark.parametrize("answer, text", [
    (lambda xs: [{"r": x} for x in xs][:-1], "Batch inference failed: model returned 2 results for 3 inputs"),
    (lambda xs: [{"r": x} for x in xs] + [{"extra": 1}], "Batch inference failed: list index out of range"),
    (lambda xs: None, "Batch inference failed: 'NoneType' object is not iterable"),
    (lambda xs: 1 / 0, "Batch inference failed: Batch inference failed"),
])
def test_batch_model_failures(answer, text):
    iface, model = make_interface(Model(batch_answer=answer))
    with pytest.raises(RuntimeError) as failed:
        run(iface.batch_inference([b"a", b"b", b"c"], apply_post_processing=True))
    assert str(failed.value) == text and failed.value.__cause__ is not None


def test_batch_inference_stays_direct_with_dynamic_batching_on():
    iface, model = make_interface(dynamic_batching=True, batch_size=8)
    assert len(finish_without_suspending(iface.batch_inference([b"a", b"b"]))) == 2
    assert iface.get_batch_stats()["current_queue_size"] == 0 and len(model.batches) == 1


def test_statistics_and_flush_without_batching():
    iface, _ = make_interface()
    assert iface.get_batch_stats() == {"dynamic_batching_enabled": False, "batch_size": 1,
                                       "max_batch_wait_time": 0.05, "current_queue_size": 0,
                                       "processing_batch": False}
    assert run(iface.flush_batch_queue()) == 0


def test_batch_gate_set_to_none_sends_requests_straight_to_the_model():
    iface, model = make_interface(dynamic_batching=True, batch_size=4)
    iface.batch_gate = None
    assert iface.batch_gate is None
    raw, _ = run(iface.inference(b"x"))
    assert raw["n"] == 1 and model.calls == [(b"x", None)] and model.batches == []
    assert run(iface.flush_batch_queue()) == 0


def test_dynamic_batching_end_to_end():
    iface, model = make_interface(dynamic_batching=True, batch_size=3, max_batch_wait_time=0.02,
                                  post_processing_config={"usecase": "people_counting"})

    async def scenario():
        assert await iface.flush_batch_queue() == 0
        calls = [asyncio.ensure_future(iface.inference(b"f%d" % i, apply_post_processing=i % 2 == 0,
                                                        stream_key="cam", camera_info={"i": i}))
                 for i in range(5)]
        await asyncio.sleep(0)
        stats = iface.get_batch_stats()
        answers = await asyncio.wait_for(asyncio.gather(*calls), 5)
        return stats, answers

    stats, answers = run(scenario())
    assert stats == {"dynamic_batching_enabled": True, "batch_size": 3, "max_batch_wait_time": 0.02,
                     "current_queue_size": 5, "processing_batch": True}
    assert [len(b["input1"]) for b in model.batches] == [3, 2]
    assert [a[0]["input"] for a in answers] == [b"f%d" % i for i in range(5)]
    assert [a[1] is None for a in answers] == [False, True, False, True, False]
    assert answers[0][1]["status"] == "success" and answers[0][1]["stream_key"] == "cam"
    assert iface.memo_store.cache == {}  # the batching road never writes the caches


def test_dynamic_batching_failure_reaches_the_caller():
    iface, _ = make_interface(Model(batch_answer=lambda xs: 1 / 0), dynamic_batching=True,
                              max_batch_wait_time=0.0)
    with pytest.raises(RuntimeError) as failed:
        run(iface.inference(b"x"))
    assert str(failed.value) == "Dynamic batch inference failed: Batch inference failed"


def test_dynamic_hand_off_without_a_manager_fails():
    iface, _ = make_interface()
    with pytest.raises(RuntimeError):
        run(iface._dynamic_batch_inference(b"x"))
    with pytest.raises(TypeError, match="input_hash"):
        iface._dynamic_batch_inference(b"x", input_hash=1)


def test_one_interface_on_two_event_loops():
    """Each loop's requests are batched and answered on that loop, never mixed."""
    seen = []

    def answer(xs):
        loop = asyncio.get_running_loop()
        seen.append((id(loop), {bytes(x)[:1] for x in xs}))
        return [{"input": x, "loop": id(loop)} for x in xs]

    iface, model = make_interface(Model(batch_answer=answer), dynamic_batching=True, batch_size=4,
                                  max_batch_wait_time=0.01)
    start = threading.Barrier(2, timeout=5)

    async def client(tag):
        start.wait()
        loop_id = id(asyncio.get_running_loop())
        for _ in range(3):
            answers = await asyncio.wait_for(
                asyncio.gather(*[iface.inference(tag + b"%d" % i) for i in range(6)]), 5)
            assert all(a[0]["loop"] == loop_id for a in answers)
            assert [a[0]["input"] for a in answers] == [tag + b"%d" % i for i in range(6)]
            assert await iface.flush_batch_queue() == 0
        return loop_id

    other = {}
    thread = threading.Thread(target=lambda: other.setdefault("id", asyncio.run(client(b"B"))))
    thread.start()
    mine = asyncio.run(client(b"A"))
    thread.join(10)
    assert not thread.is_alive() and "id" in other
    assert {loop for loop, _ in seen} == {mine, other["id"]}
    assert all(len(tags) == 1 for _, tags in seen)  # no batch mixes the two loops
    # A later loop takes over once the first ones are closed.
    assert run(iface.inference(b"C"))[0]["input"] == b"C"
