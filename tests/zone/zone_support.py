"""Helpers of the zone tool's tests: pictures, videos and program runs."""
import os
import subprocess
import sys
import textwrap

import cv2
import numpy as np

PACKAGE = "taloma_inference.deploy.utils.zone_canvas"


def picture(width=64, height=48, seed=0):
    rng = np.random.default_rng(seed)
    return rng.integers(0, 200, (height, width, 3), dtype=np.uint8)


def write_picture(path, width=64, height=48):
    assert cv2.imwrite(str(path), picture(width, height))
    return str(path)


def write_video(path, frames=3, width=64, height=48):
    """An MJPG .avi made with OpenCV; frames=0 gives a container with no frame."""
    writer = cv2.VideoWriter(str(path), cv2.VideoWriter_fourcc(*"MJPG"), 5, (width, height))
    assert writer.isOpened()
    for i in range(frames):
        writer.write(picture(width, height, seed=i))
    writer.release()
    return str(path)


def new_runs(root, before):
    return sorted(set(os.listdir(root)) - before) if os.path.isdir(root) else []


def program_command(name, args=(), env=None, prelude=""):
    """The command and environment that run a console script: the installed one when
    present, otherwise its entry point called as the generated script calls it. An
    environment value of None removes that variable."""
    entry = {
        "zone_canvas": f"{PACKAGE}.zone_canvas",
        "zone_examples": f"{PACKAGE}.zone_examples",
        "zone_launcher": f"{PACKAGE}.usage.zone_launcher",
        "zone_quicklaunch": f"{PACKAGE}.usage.zone_quicklaunch",
    }[name]
    script = os.path.join(os.path.dirname(sys.executable), name)
    if os.path.exists(script) and not prelude:
        cmd = [script, *args]
    else:
        code = textwrap.dedent(prelude) + f"\nimport sys\nfrom {entry} import main\nsys.argv[0] = {name!r}\nsys.exit(main())\n"
        cmd = [sys.executable, "-c", code, *args]
    import taloma_inference
    root = os.path.dirname(os.path.dirname(os.path.abspath(taloma_inference.__file__)))
    search = os.pathsep.join([root, *filter(None, os.environ.get("PYTHONPATH", "").split(os.pathsep))])
    full_env = dict(os.environ, PYTHONIOENCODING="utf-8", PYTHONPATH=search)
    for key, value in (env or {}).items():
        if value is None:
            full_env.pop(key, None)
        else:
            full_env[key] = value
    return cmd, full_env


def run_program(name, args=(), cwd=None, env=None, stdin=None, prelude=""):
    cmd, full_env = program_command(name, args, env, prelude)
    return subprocess.run(cmd, cwd=cwd, env=full_env, input=stdin, capture_output=True, text=True,
                          encoding="utf-8", timeout=60)


def run_programs(runs):
    """Runs several programs at once, each a dict of run_program's keywords and
    optionally close_stdout (its standard output a pipe whose reader has gone). Answers
    CompletedProcess records in the order given."""
    started = []
    try:
        for run in runs:
            cmd, full_env = program_command(run["name"], run.get("args", ()), run.get("env"), run.get("prelude", ""))
            proc = subprocess.Popen(cmd, cwd=run.get("cwd"), env=full_env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, encoding="utf-8")
            started.append(proc)
            if run.get("close_stdout"):
                proc.stdout.close()
                proc.stdout = None
        done = []
        for proc in started:
            out, err = proc.communicate(timeout=60)
            done.append(subprocess.CompletedProcess(proc.args, proc.returncode, out or "", err))
        return done
    finally:
        for proc in started:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
