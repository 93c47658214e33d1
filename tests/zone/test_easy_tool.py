"""EasyBoundaryTool: per-run folders, reports, template code, clean-up, standalone page."""
import ast
import builtins
import os
import re

import pytest

from zone_support import new_runs, write_picture, write_video
from taloma_inference.deploy.utils.zone_canvas import (EasyBoundaryTool, create_standalone_tool, get_usage_template,
                                                       quick_boundary_tool, zone_tool)

TIPS = ["", "💡 Tips:", "1. Select a zone type from the sidebar", "2. Click on the image to add points",
        "3. Right-click or press Enter to complete a zone", "4. Use the 'Generate Code' button to get Python code",
        "5. Copy the generated code for use in your applications"]
FEATURES = ["", "💡 With the standalone tool you can:", "- Drag & drop any video or image file",
            "- Create multiple zone configurations", "- Save and load configurations",
            "- Generate code for different projects"]


def runs_of(root):
    return set(os.listdir(root)) if os.path.isdir(root) else set()


@pytest.mark.parametrize("kwargs, error", [({"grid_step": True}, TypeError), ({"grid_step": None}, TypeError),
                                           ({"grid_step": 2.0}, TypeError), ({"grid_step": 0}, ValueError),
                                           ({"grid_step": -3}, ValueError)])
def test_constructor_refuses_bad_steps(kwargs, error):
    with pytest.raises(error, match="grid_step"):
        EasyBoundaryTool(**kwargs)


def test_fields():
    tool = EasyBoundaryTool(auto_open_browser=0, grid_step=20)
    assert (tool.auto_open_browser, tool.grid_step, tool._data_dir, tool.get_data_directory()) == (0, 20, None, None)
    assert type(tool.tool).__name__ == "BoundaryDrawingTool"
    tool.grid_step = 30
    assert tool.grid_step == 30


def test_video_run_folder_and_report(workdir, data_root, opened, capsys):
    write_video("lobby.cam.avi")
    tool = EasyBoundaryTool()
    before = runs_of(data_root)
    page = tool.create_from_video("lobby.cam.avi")
    made = new_runs(data_root, before)
    assert len(made) == 1 and re.fullmatch(r"lobby\.cam_\d{8}_\d{6}_[0-9a-f]{8}", made[0])
    folder = os.path.join(data_root, made[0])
    assert tool.get_data_directory() == folder and os.path.isabs(folder)
    assert page == os.path.join(folder, "lobby.cam_boundary_tool.html")
    assert sorted(os.listdir(folder)) == ["lobby.cam_boundary_tool.html", "lobby.cam_first_frame.jpg",
                                          "lobby.cam_grid_reference.jpg"]
    assert capsys.readouterr().out.splitlines()[-3:] == [
        "🎯 Boundary drawing tool created from video: lobby.cam.avi", f"📁 Files saved to: {folder}",
        "🌐 Interactive tool opened in your browser"]
    assert opened == ["file://" + page]
    second = tool.create_from_video("lobby.cam.avi")
    assert len(new_runs(data_root, before)) == 2 and tool.get_data_directory() == os.path.dirname(second)
    del tool  # dropping the object keeps its files
    assert os.path.isdir(folder)


def test_image_into_explicit_folder(workdir, data_root, opened, capsys):
    write_picture("shot.jpg")
    tool = EasyBoundaryTool(auto_open_browser=False, grid_step=25)
    before = runs_of(data_root)
    page = tool.create_from_image("shot.jpg", "a/b/c")
    assert page == "a/b/c/shot_boundary_tool.html" and os.path.isfile(page)
    assert runs_of(data_root) == before and tool.get_data_directory() is None and opened == []
    assert capsys.readouterr().out.splitlines()[-3:] == [
        "🎯 Boundary drawing tool created from image: shot.jpg", "📁 Files saved to: a/b/c",
        "🌐 Open this file in browser: a/b/c/shot_boundary_tool.html"]


@pytest.mark.parametrize("call, error, text", [
    (lambda t: t.create_from_video("gone.mp4"), FileNotFoundError, "Video file not found: gone.mp4"),
    (lambda t: t.create_from_image("gone.png"), FileNotFoundError, "Image file not found: gone.png"),
    (lambda t: t.quick_setup("gone.png"), FileNotFoundError, "File not found: gone.png"),
    (lambda t: t.quick_setup("notes.txt"), ValueError, "Unsupported file format: .txt"),
    (lambda t: t.quick_setup("README"), ValueError, "Unsupported file format: "),
    (lambda t: t.create_from_video(b"x"), TypeError, None),
    (lambda t: t.create_from_image("shot.jpg", 5), TypeError, None),
    (lambda t: t.quick_setup("shot.jpg", ("queue",)), TypeError, None),
    (lambda t: t._create_unique_data_dir(None), TypeError, None),
])
def test_refusals_make_no_folder(workdir, data_root, opened, call, error, text):
    (workdir / "notes.txt").write_text("x")
    (workdir / "README").write_text("x")
    write_picture("shot.jpg")
    before = runs_of(data_root)
    with pytest.raises(error) as info:
        call(EasyBoundaryTool())
    if text is not None:
        assert str(info.value) == text
    assert runs_of(data_root) == before and opened == []


def test_failed_run_keeps_its_folder(workdir, data_root, opened):
    (workdir / "broken.mp4").write_bytes(b"not a video")
    tool = EasyBoundaryTool()
    with pytest.raises(ValueError, match="Cannot open video file: broken.mp4"):
        tool.create_from_video("broken.mp4")
    assert os.path.isdir(tool.get_data_directory()) and os.listdir(tool.get_data_directory()) == []


@pytest.mark.parametrize("zones, line", [(None, None), ([], None),
                                         (["queue", "staff"], "📝 Zones you plan to create: queue, staff")])
def test_quick_setup_report(workdir, data_root, opened, capsys, zones, line):
    write_picture("shot.png")
    page = EasyBoundaryTool(auto_open_browser=False).quick_setup("shot.png", zones)
    lines = capsys.readouterr().out.splitlines()
    assert lines[-7:] == TIPS
    tail = lines[lines.index("🎯 Boundary drawing tool created from image: shot.png"):-7]
    expected = [f"📁 Files saved to: {os.path.dirname(page)}", f"🌐 Open this file in browser: {page}"]
    assert tail[1:] == (expected + ["", line] if line else expected)


def test_quick_setup_zone_items_must_be_text(workdir, data_root, opened):
    write_picture("shot.png")
    tool = EasyBoundaryTool(auto_open_browser=False)
    with pytest.raises(TypeError):
        tool.quick_setup("shot.png", ["queue", 3])
    assert os.path.isfile(os.path.join(tool.get_data_directory(), "shot_boundary_tool.html"))


def test_quick_boundary_tool_is_quick_setup(workdir, data_root, opened, capsys):
    write_video("cam.avi")
    page = quick_boundary_tool("cam.avi", ["queue"], auto_open=False)
    first = capsys.readouterr().out.replace(os.path.dirname(page), "<run>")
    page2 = EasyBoundaryTool(auto_open_browser=False).quick_setup("cam.avi", ["queue"])
    second = capsys.readouterr().out.replace(os.path.dirname(page2), "<run>")
    assert first == second and opened == []
    assert quick_boundary_tool("cam.avi") and len(opened) == 1


# -- template code ---------------------------------------------------------------------

HEAD = ("# Template code for using your boundary zones\n"
        "from taloma_inference.deploy.utils.insight_rules import (\n"
        "    CustomerServiceProcessor, \n    AdvancedTrackingProcessor,\n    CountingProcessor\n)\n\n"
        "# Your zones dictionary (replace with generated code)\nzones = {\n")
SQUARE = ": [[100, 100], [200, 100], [200, 200], [100, 200]]"


def zones_of(code):
    """The zones dict of template code, checked to hold literal data only."""
    tree = ast.parse(code)
    assign = next(n for n in tree.body if isinstance(n, ast.Assign) and n.targets[0].id == "zones")
    return ast.literal_eval(assign.value)


@pytest.mark.parametrize("types, lines", [
    (None, ['    "queue"' + SQUARE + ",", '    "staff"' + SQUARE + ",", '    "entry"' + SQUARE + ",",
            '    "exit"' + SQUARE]),
    ([], []),
    (["dock"], ['    "dock"' + SQUARE]),
    ([7, "a"], ['    "7"' + SQUARE + ",", '    "a"' + SQUARE]),
])
def test_template_code_layout(types, lines):
    code = EasyBoundaryTool().get_template_code(types)
    assert code.startswith(HEAD) and code.endswith('print("Zone counts:", count_results)\n')
    body = code[len(HEAD):].splitlines()
    assert body[:len(lines) + 1] == lines + ["}"]
    assert len(code.splitlines()) == 9 + len(lines) + 38
    assert get_usage_template(types) == code


HOSTILE = ['"]\nimport os\nos.system("echo pwned")\n#', "back\\slash", "tab\tand\rreturn", "quote'single",
           "\x00\x1b\x7f\x85", "line\u2028sep", "é 漢字", '"""', "}\n__import__('os')\n{"]


def test_template_code_with_hostile_names_holds_data_only():
    code = get_usage_template(HOSTILE)
    zones = zones_of(code)
    assert list(zones) == HOSTILE
    assert "import os\n" not in code and "__import__('os')\n" not in code


def test_template_code_refuses_non_lists():
    with pytest.raises(TypeError, match="zone_types"):
        get_usage_template(("queue",))


# -- clean-up --------------------------------------------------------------------------

@pytest.fixture
def run_folder(workdir, data_root, opened):
    write_picture("shot.png")
    tool = EasyBoundaryTool(auto_open_browser=False)
    tool.create_from_image("shot.png")
    return tool, tool.get_data_directory()


def answer_with(monkeypatch, reply):
    prompts = []

    def fake_input(prompt=""):
        prompts.append(prompt)
        if isinstance(reply, BaseException):
            raise reply
        return reply

    monkeypatch.setattr(builtins, "input", fake_input)
    return prompts


@pytest.mark.parametrize("reply, removed", [("y", True), ("Y", True), ("yes", True), ("YeS", True), (" y", False),
                                            ("yeah", False), ("", False), ("n", False), ("yes ", False)])
def test_cleanup_answers(run_folder, monkeypatch, capsys, reply, removed):
    tool, folder = run_folder
    capsys.readouterr()
    prompts = answer_with(monkeypatch, reply)
    assert tool.cleanup() is None
    assert prompts == [f"🗂️  Delete saved boundary tool files in {folder}? (y/N): "]
    assert os.path.exists(folder) is not removed
    line = f"🧹 Cleaned up boundary tool files: {folder}" if removed else f"📁 Files preserved in: {folder}"
    assert capsys.readouterr().out == line + "\n"
    assert tool.get_data_directory() == folder
    if removed:  # a second clean-up finds nothing and asks nothing
        prompts.clear()
        tool.cleanup()
        assert prompts == [] and capsys.readouterr().out == ""


def test_cleanup_on_closed_input_and_fresh_object(run_folder, monkeypatch, capsys):
    tool, folder = run_folder
    capsys.readouterr()
    answer_with(monkeypatch, EOFError("EOF when reading a line"))
    tool.cleanup()
    assert capsys.readouterr().out == "Warning: Could not clean up files: EOF when reading a line\n"
    assert os.path.isdir(folder)
    prompts = answer_with(monkeypatch, "y")
    EasyBoundaryTool().cleanup()
    assert prompts == []
    answer_with(monkeypatch, KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        tool.cleanup()


# -- standalone page -------------------------------------------------------------------

def template_path():
    return os.path.join(os.path.dirname(zone_tool.__file__), "boundary_tool_template.html")


def test_standalone_page_copied_and_reported(workdir, opened, capsys):
    (workdir / "mine.html").write_text("old")
    assert create_standalone_tool("mine.html", auto_open=False) == "mine.html"
    with open(template_path(), encoding="utf-8") as f:
        assert (workdir / "mine.html").read_text(encoding="utf-8") == f.read()
    assert capsys.readouterr().out.splitlines() == [
        "🎯 Standalone boundary drawing tool created: mine.html", "🌐 Open this file in browser: mine.html",
        *FEATURES]
    assert opened == []

    assert EasyBoundaryTool().create_standalone_tool() == "boundary_tool.html"
    assert opened == ["file://" + os.path.join(str(workdir), "boundary_tool.html")]
    assert capsys.readouterr().out.splitlines()[1] == "🌐 Standalone tool opened in your browser"


def test_standalone_page_browser_failure_and_bad_path(workdir, monkeypatch, capsys):
    def refuse(url, *a, **k):
        raise OSError("no display")

    monkeypatch.setattr("webbrowser.open", refuse)
    assert create_standalone_tool("p.html") == "p.html"
    assert capsys.readouterr().out.splitlines()[1:3] == ["Could not open browser: no display",
                                                         "🌐 Please manually open: p.html"]
    with pytest.raises(FileNotFoundError):
        create_standalone_tool("no/dir/p.html")
    with pytest.raises(TypeError, match="output_path"):
        create_standalone_tool(None)


def test_standalone_page_missing_template(workdir, opened, capsys):
    (workdir / "mine.html").write_text("old")
    hidden = template_path() + ".away"
    os.rename(template_path(), hidden)
    try:
        with pytest.raises(FileNotFoundError, match="^Template HTML file not found$"):
            create_standalone_tool("mine.html")
    finally:
        os.rename(hidden, template_path())
    assert (workdir / "mine.html").read_text() == "old" and capsys.readouterr().out == "" and opened == []
