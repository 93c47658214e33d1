"""The proxy in front of the real InferenceInterface and ModelManager, over loopback HTTP."""
import re

import httpx
import pytest

from proxy_kit import GOOD_KEY, INSTANCE, posted_logs, running_proxy, wait_until
from taloma.job_tracker import ActionTracker
from taloma_inference.deploy.server.inference.model_pool import ModelManager
from taloma_inference.deploy.server.inference.predict_core import InferenceInterface


def tiny_predict(model, input1, threshold=None):
    if input1 == b"boom":
        raise ValueError("bad frame")
    return {"length": len(input1), "threshold": threshold, "model": model}


@pytest.fixture(scope="module")
def served():
    manager = ModelManager("tiny", "rest", 0, "127.0.0.1", load_model=lambda tracker: "tiny-model",
                           predict=tiny_predict)
    interface = InferenceInterface(ActionTracker({0: "person"}), manager,
                                   post_processing_config={"usecase": "people_counting"})
    with running_proxy(interface) as (proxy, session, base):
        with httpx.Client(base_url=base, timeout=30, trust_env=False) as client:
            yield proxy, session, client


def ask(client, content, **fields):
    return client.post("/inference", data={"auth_key": GOOD_KEY, **fields},
                       files={"input": ("in.bin", content, "application/octet-stream")})


def test_prediction_with_extra_params_is_answered_and_logged(served):
    proxy, session, client = served
    reply = ask(client, b"12345", extra_params='{"threshold": 0.5}')
    assert reply.status_code == 200
    expected = {"length": 5, "threshold": 0.5, "model": "tiny-model"}
    assert reply.json() == {"status": 1, "message": "Request success", "result": expected,
                            "insight_rules_applied": False}
    assert wait_until(lambda: any(c[2]["payload"]["prediction"] == expected for c in posted_logs(session)))
    (entry,) = [c[2]["payload"] for c in posted_logs(session) if c[2]["payload"]["prediction"] == expected]
    assert entry["_idDeploymentInstance"] == INSTANCE and entry["authKey"] == GOOD_KEY and entry["latency"] >= 0
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00", entry["reqTime"])


def test_failing_post_processing_still_answers_200(served):
    proxy, session, client = served
    body = ask(client, b"abc", apply_insight_rules="true").json()
    assert body["insight_rules_applied"] is True
    assert body["insight_rules_result"]["status"] == "insight_rules_failed"
    assert body["result"] == {"length": 3, "threshold": None, "model": "tiny-model"}


def test_model_failure_answers_500_with_the_interface_text(served):
    proxy, session, client = served
    reply = ask(client, b"boom")
    assert (reply.status_code, reply.json()) == (500, {"detail": "Model inference failed"})

