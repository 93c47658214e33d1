import collections
import functools
import logging

import pytest

from taloma_inference.deploy.server.inference.model_pool import ModelManager

UNSET = object()  # default of every optional parameter below: "not passed"
FAIL = "Prediction function execution failed: "


def plain(model, input1):
    return {"model": model, "input1": input1}


def with_input2(model, input1, input2):
    return {"model": model, "input1": input1, "input2": input2}


def with_threshold(model, input1, threshold=UNSET):
    return {"model": model, "input1": input1, "threshold": threshold}


def with_stream_key(model, input1, stream_key=UNSET):
    return {"model": model, "input1": input1, "stream_key": stream_key}


def with_both(model, input1, stream_info=UNSET, stream_key=UNSET, input_hash=UNSET):
    return {"model": model, "input1": input1, "stream_info": stream_info, "stream_key": stream_key,
            "input_hash": input_hash}


def catch_all(model, input1, **kwargs):
    return {"model": model, "input1": input1, "kwargs": kwargs}


def keyword_only(model, input1, *, stream_info=UNSET):
    return {"model": model, "input1": input1, "stream_info": stream_info}


class Predictor:
    def predict(self, model, input1, stream_info=UNSET):
        return {"model": model, "input1": input1, "stream_info": stream_info, "self": type(self).__name__}

    def __call__(self, model, input1):
        return {"model": model}


class MyDict(dict):
    pass


def make_wrapper(func, is_batch=False):
    mgr = ModelManager("m1", "t", 80, "h", predict=func)
    return mgr._create_prediction_wrapper(func, is_batch)


# (callable, input2, extra_params, stream_key, stream_info) -> what the callable returns,
# or the failure text that follows the wrapper's prefix.
@pytest.mark.parametrize("func, input2, extra, key, info, expected", [
    (plain, None, None, "k", {"s": 1}, {"model": "M", "input1": "X"}),
    (plain, "Y", None, None, None, "plain() takes 2 positional arguments but 3 were given"),
    (with_input2, None, None, None, None, "with_input2() missing 1 required positional argument: 'input2'"),
    (with_input2, "Y", {}, None, None, {"model": "M", "input1": "X", "input2": "Y"}),
    (with_threshold, None, {"threshold": 0.5, "other": 1}, None, None,
     {"model": "M", "input1": "X", "threshold": 0.5}),
    (with_threshold, None, MyDict(threshold=0.7), None, None, {"model": "M", "input1": "X", "threshold": 0.7}),
    (with_threshold, None, collections.OrderedDict(threshold=0.2), None, None,
     {"model": "M", "input1": "X", "threshold": 0.2}),
    (with_stream_key, None, None, None, None, {"model": "M", "input1": "X", "stream_key": None}),
    (with_stream_key, None, {"stream_key": "from-extra"}, None, None,
     {"model": "M", "input1": "X", "stream_key": None}),
    (with_both, None, {"input_hash": "h"}, "k", {"s": 1},
     {"model": "M", "input1": "X", "stream_info": {"s": 1}, "stream_key": "k", "input_hash": "h"}),
    (catch_all, None, {"threshold": 1}, "k", {"s": 1}, {"model": "M", "input1": "X", "kwargs": {}}),
    (keyword_only, None, None, "k", {"s": 1}, {"model": "M", "input1": "X", "stream_info": UNSET}),
    (Predictor().predict, None, {"x": 1}, None, {"s": 2},
     {"model": "M", "input1": "X", "stream_info": {"s": 2}, "self": "Predictor"}),
    (with_threshold, None, {"model": "other"}, None, None,
     "with_threshold() got multiple values for argument 'model'"),
    (with_threshold, None, [("threshold", 1)], None, None, "'list' object has no attribute 'items'"),
    (Predictor(), None, None, None, None, "'Predictor' object has no attribute '__code__'"),
    (functools.partial(plain), None, None, None, None, "'functools.partial' object has no attribute '__code__'"),
    (None, None, None, None, None, "'NoneType' object has no attribute '__code__'"),
    (lambda model, input1: [1], None, None, None, None, "Expected dict, got list"),
    (lambda model, input1: collections.OrderedDict(), None, None, None, None, "Expected dict, got OrderedDict"),
    (lambda model, input1: {}, None, None, None, None, {}),
    (lambda model, input1: None, None, None, None, None, None),
])
def test_wrapper_passes_only_declared_parameters(caplog, func, input2, extra, key, info, expected):
    wrapper = make_wrapper(func)
    caplog.clear()
    if not isinstance(expected, str):
        assert wrapper("M", "X", input2, extra, key, info) == expected
        assert caplog.records == []
        return
    with pytest.raises(RuntimeError) as err:
        wrapper("M", "X", input2, extra, key, info)
    assert str(err.value) == FAIL + expected
    assert isinstance(err.value.__cause__, Exception) and str(err.value.__cause__) == expected
    [record] = caplog.records
    assert (record.name, record.levelno, record.getMessage()) == ("root", logging.ERROR, FAIL + expected)
    assert record.exc_info[1] is err.value.__cause__


def test_batch_wrapper_returns_the_list_unchecked_and_reads_names_at_every_call():
    seen = []

    def batch(model, input1):
        seen.append(input1)
        return [None, (1, 2), "x"]

    wrapper = make_wrapper(batch, is_batch=True)
    assert wrapper("M", ["a", "b", "c"]) == [None, (1, 2), "x"]

    # The declared names are read anew: swapping the code object changes what is passed.
    def batch_with_key(model, input1, stream_key=UNSET):
        seen.append(stream_key)
        return []

    batch.__code__ = batch_with_key.__code__
    assert wrapper("M", ["a"], None, None, "k") == []
    assert seen == [["a", "b", "c"], "k"]
