"""Stand-in for the platform's shared helpers."""
import importlib


def handle_response(response, success_message, failure_message):
    """Turns a backend reply into (result, error, message)."""
    if isinstance(response, dict) and response.get("success"):
        return response.get("data"), None, success_message
    error = response.get("message") if isinstance(response, dict) else None
    return None, error or failure_message, failure_message


def _module_of(spec):
    # "tritonclient[http]" is loaded as tritonclient.http
    name, _, extra = spec.partition("[")
    extra = extra.rstrip("]")
    return f"{name}.{extra}" if extra else name


def dependencies_check(specs):
    """Returns once every named package can be loaded; ImportError otherwise.

    The platform installs what is missing; here nothing is installed at run time.
    """
    for spec in [specs] if isinstance(specs, str) else list(specs):
        importlib.import_module(_module_of(spec))
