"""Helpers for the pipeline-management tests: a REST double that sees exactly the
keywords each call was given, recording doubles for the two registries, and records."""
from taloma_inference.deployment import serving_pipeline as sp


def ok(data=None, message="OK"):
    return {"success": True, "data": data, "message": message}


def refused(message="refused"):
    return {"success": False, "data": None, "message": message}


class KwRpc:
    """Backend REST client double: records (method, positional args, keywords) and
    answers the scripted replies in order (an exception is raised), then `default`."""

    def __init__(self, *replies):
        self.calls = []
        self.replies = list(replies)
        self.default = ok()

    def _call(self, method, args, kwargs):
        self.calls.append((method, args, kwargs))
        reply = self.replies.pop(0) if self.replies else self.default
        if isinstance(reply, BaseException):
            raise reply
        return reply

    def get(self, *args, **kwargs):
        return self._call("GET", args, kwargs)

    def post(self, *args, **kwargs):
        return self._call("POST", args, kwargs)

    def put(self, *args, **kwargs):
        return self._call("PUT", args, kwargs)


def app(app_id="app1", version="v1", deployment_id=None):
    return sp.ApplicationDeployment(app_id, version, deployment_id)


def config(name="pipe", apps=None, **kw):
    return sp.InferencePipelineConfig(name, "desc", [app()] if apps is None else apps, **kw)


class RegistryLog:
    """What the registry doubles were built with and asked, and what they answer."""

    def __init__(self):
        self.built = []   # (class name, session, kwargs)
        self.calls = []   # (class name, operation, args, kwargs)
        self.answer = ("result", None, "message")
        self.fail_build = None  # exception raised when a StreamingGateway record is built


def _double(log, class_name):
    class Double:
        def __init__(self, session, **kwargs):
            if class_name == "StreamingGateway" and log.fail_build is not None:
                raise log.fail_build
            log.built.append((class_name, session, kwargs))
            self.service_id = kwargs.get("service_id")

        def __getattr__(self, operation):
            def call(*args, **kwargs):
                log.calls.append((class_name, operation, args, kwargs))
                if isinstance(log.answer, BaseException):
                    raise log.answer
                return log.answer
            return call

    Double.__name__ = class_name
    return Double


def install_registry_doubles(monkeypatch):
    log = RegistryLog()
    for name in ("CameraManager", "StreamingGatewayManager", "StreamingGateway"):
        monkeypatch.setattr(sp, name, _double(log, name))
    return log
