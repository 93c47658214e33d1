import os
import shutil
import sys

import pytest

# The helpers shared by this folder's tests (pytest runs in importlib mode).
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture
def opened(monkeypatch):
    """URLs handed to the browser facility; nothing is started."""
    import webbrowser

    urls = []
    monkeypatch.setattr(webbrowser, "open", lambda url, *a, **k: urls.append(url) or True)
    return urls


@pytest.fixture
def data_root():
    """The installed package's per-run data folder; run folders made by a test go away."""
    from taloma_inference.deploy.utils.zone_canvas import zone_tool

    root = os.path.join(os.path.dirname(os.path.abspath(zone_tool.__file__)), "data")
    before = set(os.listdir(root)) if os.path.isdir(root) else set()
    yield root
    if os.path.isdir(root):
        for name in set(os.listdir(root)) - before:
            shutil.rmtree(os.path.join(root, name), ignore_errors=True)


@pytest.fixture
def browser_recorder(tmp_path):
    """A BROWSER command that records the URLs it is asked to open."""
    log = tmp_path / "opened.txt"
    script = tmp_path / "record_browser.py"
    script.write_text(f"import sys\nopen({str(log)!r}, 'a').write(sys.argv[1] + '\\n')\n")
    env = {"BROWSER": f"{sys.executable} {script} %s"}

    def urls():
        return log.read_text().splitlines() if log.exists() else []

    return env, urls
