import logging
import subprocess
import sys
import textwrap
import types

import pytest

from taloma.job_tracker import ActionTracker
from taloma_inference.deploy.server.inference.model_pool import ModelManager


class Loader:
    """Hands out "model-0", "model-1", ...; raises on the load numbers listed in `fail_on`."""

    def __init__(self, fail_on=()):
        self.calls = []
        self.fail_on = set(fail_on)

    def __call__(self, tracker):
        self.calls.append(tracker)
        n = len(self.calls)
        if n in self.fail_on:
            raise OSError(f"load {n} failed")
        return f"model-{n - 1}"


def echo_predict(model, input1, input2=None):
    return {"model": model, "input1": input1, "input2": input2}


def make(num=1, loader=None, predict=echo_predict, batch_predict=None, tracker=None, model_id="m1"):
    return ModelManager(model_id, "triton", 8000, "127.0.0.1", loader if loader is not None else Loader(),
                        predict, batch_predict, tracker, num)


def error_lines(caplog):
    return [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]


class MyStr(str):
    pass


@pytest.mark.parametrize("position, value, message", [
    (0, 1, "model_id must be str, not int"),
    (0, None, "model_id must be str, not NoneType"),
    (1, MyStr("t"), "internal_server_type must be str, not MyStr"),
    (2, True, "internal_port must be int, not bool"),
    (2, "8000", "internal_port must be int, not str"),
    (3, b"h", "internal_host must be str, not bytes"),
    (8, 1.0, "num_model_instances must be int, not float"),
])
def test_constructor_refuses_wrong_kinds_before_loading(position, value, message):
    loader = Loader()
    args = ["m1", "t", 80, "h", loader, echo_predict, None, None, 2]
    args[position] = value
    with pytest.raises(TypeError, match=message):
        ModelManager(*args)
    assert loader.calls == []


def test_construction_fields_and_loading(caplog):
    tracker = ActionTracker()
    loader = Loader(fail_on={2})
    mgr = make(num=3, loader=loader, tracker=tracker)
    assert (mgr.model_id, mgr.internal_server_type, mgr.internal_port, mgr.internal_host) == \
        ("m1", "triton", 8000, "127.0.0.1")
    assert mgr.load_model is loader and mgr.job_tracker is tracker
    assert loader.calls == [tracker, tracker, tracker]
    assert mgr.model_instances == ["model-0", "model-2"]
    assert error_lines(caplog) == ["Failed to scale up model m1: load 2 failed"]
    with pytest.raises(AttributeError):
        mgr._round_robin_counter


@pytest.mark.parametrize("num, loader, instances, errors", [
    (0, Loader(), [], 0),
    (-2, Loader(), [], 0),
    (2, None, [], 2),
])
def test_managers_without_instances_still_predict(caplog, num, loader, instances, errors):
    mgr = ModelManager("m1", "t", 80, "h", loader, echo_predict, None, None, num)
    assert mgr.model_instances == instances
    assert error_lines(caplog) == ["Failed to scale up model m1: 'NoneType' object is not callable"] * errors
    assert mgr.get_model() is None
    assert mgr.inference("x") == ({"model": None, "input1": "x", "input2": None}, True)
    with pytest.raises(AttributeError):
        mgr._round_robin_counter


# Operations on a manager and what each answers: "pick" is get_model (its instance's
# number), "up"/"down" scale, "counter" reads the counter (None while it does not exist).
@pytest.mark.parametrize("num, ops, answers", [
    (3, ["pick"] * 5, [0, 1, 2, 0, 1]),
    (3, ["pick", "pick", "counter", "down", "counter", "pick", "pick", "pick"], [0, 1, 2, True, 2, 0, 1, 0]),
    (0, ["pick", "counter", "up", "pick", "counter"], [None, None, True, 0, 0]),
    (2, ["down", "down", "down", "pick", "counter"], [True, True, True, None, None]),
    (2, ["pick", "up", "pick", "pick", "pick"], [0, True, 1, 2, 0]),
    (3, ["pick", "pick", "pick", "down", "down", "pick", "pick"], [0, 1, 2, True, True, 0, 0]),
])
def test_round_robin_and_scaling(monkeypatch, num, ops, answers):
    monkeypatch.setitem(sys.modules, "torch", types.SimpleNamespace(
        cuda=types.SimpleNamespace(is_available=lambda: False, empty_cache=None)))
    mgr = make(num=num)
    got = []
    for op in ops:
        if op == "pick":
            m = mgr.get_model()
            got.append(None if m is None else int(m.split("-")[1]))
        elif op == "counter":
            got.append(getattr(mgr, "_round_robin_counter", None))
        else:
            got.append(mgr.scale_up() if op == "up" else mgr.scale_down())
    assert got == answers


class FakeCuda:
    def __init__(self, available):
        self.available = available
        self.emptied = 0

    def is_available(self):
        if isinstance(self.available, Exception):
            raise self.available
        return self.available

    def empty_cache(self):
        self.emptied += 1


@pytest.mark.parametrize("torch_module, answer, emptied, error", [
    ("available", True, 1, None),
    ("unavailable", True, 0, None),
    ("broken", False, 0, "Failed to scale down model m1: driver gone"),
    ("missing", False, 0, "Failed to scale down model m1: import of torch halted; None in sys.modules"),
])
def test_scale_down_releases_the_cuda_cache(monkeypatch, caplog, torch_module, answer, emptied, error):
    cuda = FakeCuda({"available": True, "unavailable": False, "broken": RuntimeError("driver gone")}
                    .get(torch_module))
    monkeypatch.setitem(sys.modules, "torch",
                        None if torch_module == "missing" else types.SimpleNamespace(cuda=cuda))
    mgr = make(num=2)
    assert mgr.scale_down() is answer
    assert mgr.model_instances == ["model-0"]
    assert cuda.emptied == emptied
    assert error_lines(caplog) == ([error] if error else [])


def test_scale_down_with_nothing_to_drop_touches_neither_gc_nor_torch(monkeypatch, caplog):
    cuda = FakeCuda(RuntimeError("must not be asked"))
    monkeypatch.setitem(sys.modules, "torch", types.SimpleNamespace(cuda=cuda))
    collected = []
    monkeypatch.setattr("gc.collect", lambda *a: collected.append(1) or 0)
    mgr = make(num=0)
    assert mgr.scale_down() is True
    assert (collected, error_lines(caplog)) == ([], [])
    mgr.scale_up()
    assert mgr.scale_down() is False and collected == [1]


def test_module_loads_and_serves_without_torch(tmp_path):
    script = textwrap.dedent("""
        import sys
        sys.modules["torch"] = None
        from taloma_inference.deploy.server.inference.model_pool import ModelManager
        mgr = ModelManager("m1", "t", 80, "h", lambda t: "M", lambda model, input1: {"m": model}, None, None, 2)
        print(mgr.inference(b"x"), mgr.scale_down(), len(mgr.model_instances))
    """)
    # -P and a neutral working directory: the source tree must not shadow the built package.
    out = subprocess.run([sys.executable, "-P", "-c", script], capture_output=True, text=True, timeout=60,
                         cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "({'m': 'M'}, True) False 1"
    assert "Failed to scale down model m1: import of torch halted" in out.stderr


@pytest.mark.parametrize("method", ["inference", "batch_inference"])
def test_null_input_raises_before_anything_happens(caplog, method):
    mgr = make(num=2, batch_predict=lambda model, input1: [])
    with pytest.raises(ValueError, match="^Input data cannot be None$"):
        getattr(mgr, method)(None, input_hash="h")
    assert caplog.records == []
    with pytest.raises(AttributeError):
        mgr._round_robin_counter


class ReplacingTracker(ActionTracker):
    def __init__(self, answer):
        super().__init__()
        self.answer = answer

    def update_prediction_results(self, results):
        super().update_prediction_results(results)
        if isinstance(self.answer, Exception):
            raise self.answer
        return self.answer


def failing_predict(model, input1, input2):
    raise KeyError("bad input")


# predict callable, tracker -> the answer of inference and the error lines logged.
@pytest.mark.parametrize("predict, tracker, answer, errors", [
    (echo_predict, None, ({"model": "model-0", "input1": "x", "input2": "y"}, True), []),
    (echo_predict, ReplacingTracker({"replaced": 1}), ({"replaced": 1}, True), []),
    (echo_predict, ReplacingTracker(None), (None, True), []),
    (echo_predict, ReplacingTracker(LookupError("tracker down")), (None, False),
     ["Inference failed on model m1: tracker down"]),
    (failing_predict, ReplacingTracker("unused"), (None, False),
     ["Prediction function execution failed: 'bad input'",
      "Inference failed on model m1: Prediction function execution failed: 'bad input'"]),
    (None, None, (None, False),
     ["Prediction function execution failed: 'NoneType' object has no attribute '__code__'",
      "Inference failed on model m1: Prediction function execution failed: "
      "'NoneType' object has no attribute '__code__'"]),
    (lambda model, input1, input2: [input2], None, (None, False),
     ["Prediction function execution failed: Expected dict, got list",
      "Inference failed on model m1: Prediction function execution failed: Expected dict, got list"]),
])
def test_inference_answers(caplog, predict, tracker, answer, errors):
    mgr = make(num=1, predict=predict, tracker=tracker)
    assert mgr.inference("x", "y", None, "k", None, "hash") == answer
    assert error_lines(caplog) == errors
    if tracker is not None and predict is echo_predict:
        assert tracker.updated_results == [{"model": "model-0", "input1": "x", "input2": "y"}]


def test_input_hash_never_reaches_the_user():
    def predict(model, input1, input_hash="unset", stream_key="unset"):
        return {"input_hash": input_hash, "stream_key": stream_key}

    mgr = make(predict=predict, batch_predict=lambda model, input1, input_hash="unset": [input_hash])
    assert mgr.inference(input1="x", input_hash="h", stream_key=None) == ({"input_hash": "unset", "stream_key": None}, True)
    assert mgr.batch_inference(["x"], None, {"input_hash": "from-extra"}, None, None, "h") == (["from-extra"], True)


# batch predict callable, tracker -> answer, error lines, what the tracker received.
@pytest.mark.parametrize("batch_predict, tracker, answer, errors, updates", [
    (lambda model, input1: [{"i": i} for i in input1], ActionTracker(),
     ([{"i": 1}, {"i": 2}, {"i": 3}], True), [], [{"i": 1}, {"i": 2}, {"i": 3}]),
    (lambda model, input1: None, ActionTracker(), (None, False),
     ["Batch inference failed on model m1: 'NoneType' object is not iterable"], []),
    (lambda model, input1: None, None, (None, True), [], None),
    (lambda model, input1: [1, 2], ReplacingTracker(ValueError("full")), (None, False),
     ["Batch inference failed on model m1: full"], [1]),
])
def test_batch_inference_answers(caplog, batch_predict, tracker, answer, errors, updates):
    mgr = make(num=2, batch_predict=batch_predict, tracker=tracker)
    assert mgr.batch_inference([1, 2, 3], None, None, None, None, None) == answer
    assert error_lines(caplog) == errors
    if tracker is not None:
        assert tracker.updated_results == updates


def test_batch_inference_without_a_batch_callable(caplog):
    called = []
    mgr = make(num=2, predict=lambda model, input1: called.append(1))
    assert mgr.batch_inference([1]) == (None, False)
    assert error_lines(caplog) == ["Batch prediction function not found for model m1"]
    assert called == [] and mgr._round_robin_counter == 1


def test_host_writes_to_fields_take_effect():
    mgr = make(num=2)
    mgr.model_instances = ["a", "b", "c"]
    mgr._round_robin_counter = 5
    assert mgr.get_model() == "c" and mgr._round_robin_counter == 0
    with pytest.raises(TypeError, match="_round_robin_counter must be int, not bool"):
        mgr._round_robin_counter = True
    mgr.predict = lambda *args: {"args": args}
    assert mgr.inference("x") == ({"args": ("a", "x", None, None, None, None)}, True)


@pytest.mark.parametrize("name", ["model_id", "internal_server_type", "internal_port", "internal_host", "load_model",
                                  "predict", "batch_predict", "job_tracker", "model_instances"])
def test_fields_hold_none_like_attributes(name):
    mgr = make()
    setattr(mgr, name, None)
    assert getattr(mgr, name) is None

