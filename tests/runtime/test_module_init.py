"""What every module's initialisation adds to nanobind's: the leak report at exit only
on request, and an import error that names what is missing."""
import json
import os
import subprocess
import sys

LEAK_REPORT = "nanobind: leaked"

# A host whose log handler keeps the record of a model error until exit: the record's
# traceback keeps native objects alive then, which nanobind lists as leaked. With
# `everything`, every extension module is imported first, so none turns the report on.
KEEPING_HOST = """
import importlib, importlib.machinery, logging, pathlib, sys
import taloma_inference

if sys.argv[1] == "everything":
    root = pathlib.Path(taloma_inference.__file__).parent
    for p in sorted(root.rglob("*")):
        if p.name.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)):
            parts = p.relative_to(root).with_name(p.name.split(".")[0]).parts
            importlib.import_module(".".join(("taloma_inference",) + parts))

from taloma_inference.deploy.server.inference.model_pool import ModelManager

class Keeping(logging.Handler):
    records = []

    def emit(self, record):
        self.records.append(record)

logging.getLogger().addHandler(Keeping())

def predict(model, input1):
    raise ValueError("model failed")

manager = ModelManager("m", "REST", 80, "127.0.0.1", lambda *args: object(), predict)
print(manager.inference(b"x"), sum(r.exc_info is not None for r in Keeping.records))
"""


def run_children(args_list):
    """Runs one child per argument list, all at once; answers their outputs in order."""
    children = [subprocess.Popen([sys.executable, "-P", "-c", script, *args], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, env=env)
                for script, args, env in args_list]
    outs = []
    for child in children:
        out, err = child.communicate(timeout=60)
        outs.append((child.returncode, out, err))
    return outs


def test_leak_report_at_exit_only_when_asked_for():
    quiet = {k: v for k, v in os.environ.items() if k != "TALOMA_LEAK_WARNINGS"}
    cases = [(quiet, "everything", False), ({**quiet, "TALOMA_LEAK_WARNINGS": "0"}, "one", False),
             ({**quiet, "TALOMA_LEAK_WARNINGS": "1"}, "one", True)]
    outs = run_children([(KEEPING_HOST, [imports], env) for env, imports, _ in cases])
    for (env, imports, reported), (code, out, err) in zip(cases, outs):
        # The child's stderr holds the report itself: kept out of this test's output,
        # which CI searches for it.
        leaked = LEAK_REPORT in err
        assert code == 0 and out == "(None, False) 1\n", (imports, out, err.replace(LEAK_REPORT, "(leak report)"))
        assert leaked is reported, env.get("TALOMA_LEAK_WARNINGS")


P = "taloma_inference."
STANDINS = ["taloma", "taloma_common"] + [P + m for m in (
    "deploy.stream.kafka_link", "deploy.server.stream.clip_buffer", "deploy.client.client_feed",
    "deploy.optimize.frame_likeness", "deploy.optimize.frame_delta", "deploy.utils.insight_rules",
    "deployment.camera_registry", "deployment.gateway_registry", "deploy.client.feed_gateway")]
# Holds product modules too: without the platform it is a plain namespace package.
STANDIN_INITIALISER = P + "deploy.client.feed_gateway"

# Imports `module` with `hidden` modules refused, as on a machine without them, and
# prints what the import raised.
IMPORTER = """
import importlib, importlib.abc, importlib.machinery, json, sys

module, hidden = sys.argv[1], sys.argv[2:]

class Refuse(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path, target=None):
        if name == {initialiser!r} and name in hidden:
            found = importlib.machinery.PathFinder.find_spec(name, path)
            spec = importlib.machinery.ModuleSpec(name, None, is_package=True)
            spec.submodule_search_locations = list(found.submodule_search_locations)
            return spec
        if any(name == h or name.startswith(h + ".") for h in hidden if h != {initialiser!r}):
            raise ModuleNotFoundError(f"No module named {{name!r}}", name=name)
        return None

sys.meta_path.insert(0, Refuse())
try:
    importlib.import_module(module)
    print(json.dumps(None))
except ImportError as e:
    cause = e.__cause__
    print(json.dumps([type(e).__name__, str(e), e.name, type(cause).__name__, getattr(cause, "name", None)]))
""".format(initialiser=STANDIN_INITIALISER)

PLATFORM = ("{} cannot be imported: the platform module '{}' is missing (the platform provides it; "
            "development builds install stand-ins with -DTALOMA_DEV=ON)")
CASES = [
    # module under import, modules refused, missing module named, expected text
    (P + "deploy.server.stream.kafka_intake", STANDINS, P + "deploy.stream.kafka_link", PLATFORM),
    (P + "deploy.server.stream.kafka_emitter", STANDINS, P + "deploy.stream.kafka_link", PLATFORM),
    (P + "deploy.aggregator.ingestor", STANDINS, P + "deploy.stream.kafka_link", PLATFORM),
    (P + "deploy.aggregator.publisher", STANDINS, P + "deploy.stream.kafka_link", PLATFORM),
    # through kafka_intake, a module of this package that needs it
    (P + "deploy.server.stream.feed_director", STANDINS, P + "deploy.stream.kafka_link", PLATFORM),
    (P + "deploy.server.stream.frame_runner", STANDINS, P + "deploy.optimize.frame_likeness", PLATFORM),
    (P + "deployment.serving_pipeline", STANDINS, P + "deployment.camera_registry", PLATFORM),
    (P + "deploy.client.autofeed.autofeed", STANDINS, P + "deployment.camera_registry", PLATFORM),
    (P + "deploy.client.autofeed.autofeed_support", STANDINS, P + "deployment.camera_registry", PLATFORM),
    (P + "deploy.client.feed_gateway.gateway_setup", STANDINS, P + "deploy.utils.insight_rules", PLATFORM),
    (P + "deploy.client.feed_gateway.result_sink", STANDINS, P + "deploy.utils.insight_rules", PLATFORM),
    # an ordinary dependency, here missing under the Kafka client
    (P + "deploy.server.stream.kafka_intake", ["confluent_kafka"], "confluent_kafka",
     "{} cannot be imported: the module '{}' is not installed (pip install \"taloma_inference[kafka]\")"),
]


def test_a_missing_module_is_named_in_the_import_error():
    outs = run_children([(IMPORTER, [module, *hidden], None) for module, hidden, _, _ in CASES])
    for (module, hidden, missing, text), (code, out, err) in zip(CASES, outs):
        assert code == 0, err
        said = json.loads(out)
        assert said == ["ImportError", text.format(module, missing), module, "ModuleNotFoundError", missing], module
