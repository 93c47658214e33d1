"""What every module's initialisation adds to nanobind's: the leak report at exit only
on request."""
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
