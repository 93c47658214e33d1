"""Stand-in for the platform's session object and its backend REST client.

`RecordingRpc` records every call and answers scripted replies, so tests can assert on
what the product sent to the backend and steer what it gets back.
"""
import threading


def ok(data=None, message="OK"):
    return {"success": True, "data": data, "message": message}


def failed(message="Request failed", data=None):
    return {"success": False, "data": data, "message": message}


class RecordingRpc:
    """Backend REST client: get/post/put answer maps with success, data and message."""

    def __init__(self):
        self._lock = threading.Lock()
        self.calls = []
        self._scripts = []  # (method, path prefix, reply or callable or exception)

    def script(self, method, path_prefix, reply):
        """Answer calls of `method` whose path starts with `path_prefix`.

        `reply` is a map, a callable taking (method, path, kwargs), or an exception to
        raise. The newest matching script wins.
        """
        with self._lock:
            self._scripts.append((method.upper(), path_prefix, reply))

    def calls_to(self, method, path_prefix=""):
        with self._lock:
            return [c for c in self.calls if c[0] == method.upper() and c[1].startswith(path_prefix)]

    def _answer(self, method, path, kwargs):
        with self._lock:
            self.calls.append((method, path, kwargs))
            scripts = list(self._scripts)
        for m, prefix, reply in reversed(scripts):
            if m == method and path.startswith(prefix):
                if isinstance(reply, BaseException):
                    raise reply
                return reply(method, path, kwargs) if callable(reply) else reply
        return ok()

    def get(self, path, params=None, headers=None, timeout=None, raise_exception=None):
        kwargs = {"params": params, "headers": headers, "timeout": timeout}
        if raise_exception is not None:  # recorded only when the caller chose
            kwargs["raise_exception"] = raise_exception
        return self._answer("GET", path, kwargs)

    def post(self, path, headers=None, payload=None, params=None, timeout=None):
        return self._answer("POST", path, {"headers": headers, "payload": payload, "params": params,
                                           "timeout": timeout})

    def put(self, path, headers=None, payload=None, params=None, timeout=None):
        return self._answer("PUT", path, {"headers": headers, "payload": payload, "params": params,
                                          "timeout": timeout})


class Session:
    """The host's session: carries `rpc` and, optionally, `project_id`."""

    def __init__(self, rpc=None, project_id=None):
        self.rpc = rpc if rpc is not None else RecordingRpc()
        self.project_id = project_id
