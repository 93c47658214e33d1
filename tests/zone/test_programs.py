"""The examples module and the two launchers, in a temporary working folder."""
import builtins
import os
import subprocess
import sys

import pytest

from zone_support import PACKAGE, run_program, run_programs, write_picture, write_video
from taloma_inference.deploy.utils.zone_canvas import zone_examples, zone_tool
from taloma_inference.deploy.utils.zone_canvas.usage import zone_launcher, zone_quicklaunch

INTEGRATION = [
    "", "# 1. Customer Service Processor",
    "from taloma_inference.deploy.utils.insight_rules import CustomerServiceProcessor", "",
    "processor = CustomerServiceProcessor(", '    customer_areas=zones["queue"],', '    staff_areas=zones["staff"],',
    '    service_areas=zones.get("service", {})', ")", "", "# 2. Advanced Tracking with Entry/Exit",
    "from taloma_inference.deploy.utils.insight_rules import AdvancedTrackingProcessor",
    "from taloma_inference.deploy.utils.insight_rules.config import AdvancedTrackingConfig", "",
    "config = AdvancedTrackingConfig(", "    boundary_config={", '        "points": zones["entry"],',
    '        "type": "line"', "    }", ")", "tracker = AdvancedTrackingProcessor(config)", "",
    "# 3. Count objects in zones", "from taloma_inference.deploy.utils.insight_rules import CountingProcessor", "",
    "counter = CountingProcessor(your_config)", "results = counter.count_in_zones(detection_results, zones=zones)",
    "    "]
WORKFLOW = [
    "", "📋 Complete Boundary Drawing Workflow:", "", "1. 📹 Start with your video/image:",
    "   tool = EasyBoundaryTool()", '   html_path = tool.create_from_video("security_camera.mp4")', "",
    "2. 🎨 Use the interactive tool to draw zones:", "   - Select zone types (queue, staff, entry, etc.)",
    "   - Click on image to add points", "   - Complete zones with right-click or Enter",
    "   - Generate and copy the Python code", "", "3. 📝 Use generated zones in your application:",
    "   # Paste the generated code", "   zones = {", '       "queue": [[x1, y1], [x2, y2], ...],',
    '       "staff": [[x1, y1], [x2, y2], ...]', "   }", "", "4. 🔧 Integrate with post-processing:",
    "   processor = CustomerServiceProcessor(", '       customer_areas=zones["queue"],',
    '       staff_areas=zones["staff"]', "   )", "", "5. 🚀 Process your data:",
    "   results = processor.process_detections(detection_data)", "    "]


def heading(title, first=False):
    return ([] if first else [""]) + [title, "=" * 50]


def examples_without_samples():
    return [
        "🎯 Easy Boundary Drawing Tool - Usage Examples", "=" * 60,
        *heading("📹 Example 1: Quick video boundary tool", first=True),
        "⚠️  Video file not found: example_video.mp4", "Replace 'example_video.mp4' with your actual video file path",
        *heading("🖼️  Example 2: Image boundary tool"),
        "⚠️  Image file not found: example_frame.jpg", "Replace 'example_frame.jpg' with your actual image file path",
        *heading("🔧 Example 3: Class-based usage with more control"),
        "⚠️  File not found: your_file.mp4", "Replace 'your_file.mp4' with your actual file path",
        *heading("📎 Example 4: Standalone drag & drop tool"),
        "🎯 Standalone boundary drawing tool created: my_boundary_tool.html",
        "🌐 Standalone tool opened in your browser", "", "💡 With the standalone tool you can:",
        "- Drag & drop any video or image file", "- Create multiple zone configurations",
        "- Save and load configurations", "- Generate code for different projects",
        "✅ Standalone tool created: my_boundary_tool.html",
        "🎯 You can now drag & drop any video or image file into the tool!",
        *heading("🔗 Example 5: Integration with post-processing"), "📝 Example integration code:", *INTEGRATION,
        *heading("🔄 Example 6: Complete workflow"), *WORKFLOW,
        "", "=" * 60, "💡 Tips:", "- Replace example file paths with your actual files",
        "- The tool supports MP4, AVI, MOV, JPG, PNG, and more",
        "- Generated zones work directly with Taloma post-processing", "- Save configurations as JSON for reuse",
        "- Use custom zone names for specific use cases"]


def no_input(prompt=""):
    raise AssertionError("no question expected")


def test_examples_without_samples(workdir, data_root, opened, monkeypatch, capsys):
    monkeypatch.setattr(builtins, "input", no_input)
    before = set(os.listdir(data_root)) if os.path.isdir(data_root) else set()
    assert zone_examples.main() is None
    assert capsys.readouterr().out.splitlines() == examples_without_samples()
    assert os.listdir(workdir) == ["my_boundary_tool.html"]
    assert opened == ["file://" + os.path.join(str(workdir), "my_boundary_tool.html")]
    assert (set(os.listdir(data_root)) if os.path.isdir(data_root) else set()) == before


def test_examples_module_surface():
    assert zone_examples.main.__doc__ == "main()\n\nRun all examples."
    assert zone_examples.EasyBoundaryTool is zone_tool.EasyBoundaryTool
    assert zone_examples.create_standalone_tool is zone_tool.create_standalone_tool
    assert zone_examples.get_usage_template is zone_tool.get_usage_template


def test_examples_with_samples(workdir, data_root, opened, monkeypatch, capsys):
    write_video("example_video.mp4")
    write_video("your_file.mp4")
    prompts = []
    monkeypatch.setattr(builtins, "input", lambda prompt="": prompts.append(prompt) or "y")
    before = set(os.listdir(data_root)) if os.path.isdir(data_root) else set()
    zone_examples.main()
    out = capsys.readouterr().out
    assert len(prompts) == 1  # example 3's clean-up, the run's only question
    made = set(os.listdir(data_root)) - before
    assert len(made) == 1  # example 1's folder stays, example 3's was removed
    assert f"✅ Tool created: {os.path.join(data_root, made.pop())}" in out
    assert "✅ Tool created (browser not opened): " in out
    code = zone_tool.EasyBoundaryTool().get_template_code(["customer_area", "service_desk"])
    assert len(code) > 300
    assert "📝 Template code for using your zones:\n" + code[:300] + "...\n" in out
    assert len(opened) == 2  # example 1 and the standalone page; example 3 opens nothing


def test_examples_stop_without_standalone_page(workdir, opened, browser_recorder, monkeypatch, capsys):
    """A host's call raises; the program ends with one "Error: " line and status 1."""
    env, urls = browser_recorder
    path = os.path.join(os.path.dirname(zone_tool.__file__), "boundary_tool_template.html")
    os.rename(path, path + ".away")
    try:
        with pytest.raises(FileNotFoundError, match="Template HTML file not found"):
            zone_examples.main()
        folder = workdir / "run"
        folder.mkdir()
        done = run_program("zone_examples", cwd=folder, env=env)
    finally:
        os.rename(path + ".away", path)
    out = capsys.readouterr().out.splitlines()
    assert out[-2:] == ["📎 Example 4: Standalone drag & drop tool", "=" * 50]
    assert (done.returncode, done.stderr) == (1, "Error: Template HTML file not found\n")
    assert done.stdout.splitlines() == out
    assert os.listdir(folder) == [] and urls() == [] and opened == []


def test_examples_program(workdir, browser_recorder):
    env, urls = browser_recorder
    done = run_program("zone_examples", cwd=workdir, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == examples_without_samples()
    assert urls() == ["file://" + os.path.join(str(workdir), "my_boundary_tool.html")]


# -- zone_launcher ---------------------------------------------------------------------

LAUNCH_HEAD = ["🎯 Security Checkpoint Boundary Drawing Tool", "=" * 50, "📹 Video: videos/security_camera.mp4"]


def test_launcher_path_setup():
    here = os.path.dirname(os.path.abspath(zone_launcher.__file__))
    assert zone_launcher.current_dir == here
    src = here
    for _ in range(5):
        src = os.path.dirname(src)
    assert zone_launcher.src_path == src == zone_quicklaunch.src_path
    assert zone_launcher.taloma_path == os.path.join(src, "taloma")
    assert src in sys.path


def test_quicklaunch_import_binds_no_program_names(tmp_path):
    # A fresh process (main() binds these names in the tests below), away from the
    # source tree, which holds no built modules.
    import taloma_inference
    root = os.path.dirname(os.path.dirname(os.path.abspath(taloma_inference.__file__)))
    code = (f"import {PACKAGE}.usage.zone_quicklaunch as q\n"
            "print([n for n in ('VIDEO_PATH', 'SECURITY_ZONES', 'result') if hasattr(q, n)])")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [root, os.environ.get("PYTHONPATH")])))
    done = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, env=env,
                          cwd=tmp_path, timeout=60)
    assert (done.returncode, done.stdout) == (0, "[]\n"), done.stderr


def test_launcher_missing_video(workdir, opened, capsys):
    assert zone_launcher.main() is None
    assert capsys.readouterr().out.splitlines() == LAUNCH_HEAD + [
        "❌ Video file not found: videos/security_camera.mp4", "",
        "Please check that the file exists and the path is correct."]
    assert opened == []


def test_launcher_first_road(workdir, data_root, opened, capsys):
    os.mkdir("videos")
    write_video("videos/security_camera.mp4")
    zone_launcher.main()
    lines = capsys.readouterr().out.splitlines()
    assert lines[:6] == LAUNCH_HEAD + ["✅ Video file found!", "", "🚀 Launching boundary drawing tool..."]
    assert "📝 Zones you plan to create: entry_zone, security_checkpoint, waiting_area, restricted_area, " \
           "exit_zone, monitoring_zone" in lines
    start = lines.index("✅ Boundary drawing tool launched!")
    assert lines[start + 1].startswith("🌐 Tool URL: " + data_root)
    assert lines[start + 2:] == [
        "", "📋 Instructions:", "1. The tool should open in your default browser",
        "2. Select a zone type from the dropdown", "3. Click on the video frame to create boundary points",
        "4. Right-click or press Enter to complete a zone", "5. Generate Python code when finished",
        "6. Copy the generated code for use in your application", "", "💡 Suggested zones for security checkpoint:",
        "- entry_zone: Area where people enter", "- security_checkpoint: X-ray and metal detector area",
        "- waiting_area: Queue or waiting zones", "- restricted_area: Staff-only or secure areas",
        "- exit_zone: Exit doors and pathways", "- monitoring_zone: Areas under special surveillance"]
    assert len(opened) == 1


def raiser(text):
    def fail(*args, **kwargs):
        raise RuntimeError(text)
    return fail


def test_launcher_fallback_roads(workdir, data_root, opened, monkeypatch, capsys):
    os.mkdir("videos")
    write_video("videos/security_camera.mp4")
    monkeypatch.setattr(zone_launcher, "quick_boundary_tool", raiser("first"))
    zone_launcher.main()
    lines = capsys.readouterr().out.splitlines()
    at = lines.index("❌ Error launching tool: first")
    assert lines[at + 1:at + 3] == ["", "Trying alternative method..."]
    assert lines[-2] == "✅ Alternative launch successful!" and lines[-1].startswith("🌐 Tool URL: " + data_root)

    class Broken:
        def __init__(self, **kwargs):
            raise RuntimeError("second")

    monkeypatch.setattr(zone_launcher, "EasyBoundaryTool", Broken)
    zone_launcher.main()
    assert capsys.readouterr().out.splitlines()[-6:] == [
        "🚀 Launching boundary drawing tool...", "❌ Error launching tool: first", "", "Trying alternative method...",
        "❌ Alternative method also failed: second", "Please check the taloma installation and try again."]


# The zone package without its initialiser: its modules load, its names are absent.
FAKE_PACKAGE = f"""
import importlib.util, sys, types
spec = importlib.util.find_spec({PACKAGE!r})
package = types.ModuleType({PACKAGE!r})
package.__path__ = list(spec.submodule_search_locations)
sys.modules[{PACKAGE!r}] = package
"""


# -- zone_quicklaunch ------------------------------------------------------------------

@pytest.mark.parametrize("path, zones, lines", [
    ("far/away/cam.mp4", None, ["🎯 Launching boundary tool for: cam.mp4", "📍 Zones to create: zone1, zone2, zone3, zone4",
                                "❌ File not found: far/away/cam.mp4"]),
    ("cam.mp4", [], ["🎯 Launching boundary tool for: cam.mp4", "📍 Zones to create: ", "❌ File not found: cam.mp4"]),
])
def test_quicklaunch_missing_video(workdir, opened, capsys, path, zones, lines):
    assert zone_quicklaunch.launch_boundary_tool(path, zones) is None
    assert capsys.readouterr().out.splitlines() == lines and opened == []


def test_quicklaunch_success_and_failure(workdir, data_root, opened, capsys, monkeypatch):
    write_video("cam.mp4")
    page = zone_quicklaunch.launch_boundary_tool("cam.mp4", [])
    assert page and page.startswith(data_root)
    lines = capsys.readouterr().out.splitlines()
    assert lines[-3:] == ["✅ Tool created successfully!", "🌐 Browser should open automatically",
                          f"📄 Tool file: {page}"]
    assert "📝 Zones you plan to create: " not in "\n".join(lines) and len(opened) == 1
    (workdir / "bad.mp4").write_bytes(b"junk")
    assert zone_quicklaunch.launch_boundary_tool("bad.mp4") is None
    assert capsys.readouterr().out.splitlines()[-1] == "❌ Error creating tool: Cannot open video file: bad.mp4"
    with pytest.raises(TypeError):
        zone_quicklaunch.launch_boundary_tool("cam.mp4", ["a", 1])


def test_quicklaunch_grid_step_20(workdir, data_root, opened, monkeypatch):
    seen = {}

    class Recorder:
        def __init__(self, **kwargs):
            seen.update(kwargs)

        def quick_setup(self, path, zones_needed=None):
            return "page.html"

    import taloma_inference.deploy.utils.zone_canvas as package
    monkeypatch.setattr(package, "EasyBoundaryTool", Recorder)
    write_video("cam.mp4")
    assert zone_quicklaunch.launch_boundary_tool("cam.mp4") == "page.html"
    assert seen == {"auto_open_browser": True, "grid_step": 20}


def test_quicklaunch_main(workdir, data_root, opened, capsys):
    os.mkdir("videos")
    write_video("videos/security_camera.mp4")
    zone_quicklaunch.main()
    lines = capsys.readouterr().out.splitlines()
    assert lines[:4] == ["🔒 Security Checkpoint Boundary Drawing Tool", "=" * 45,
                         "🎯 Launching boundary tool for: security_camera.mp4",
                         "📍 Zones to create: entry_door, security_line, checkpoint, waiting_area, restricted_zone, "
                         "exit_door"]
    assert lines[-16:] == [
        "", "✨ Success! The boundary drawing tool is now open.", "", "📋 How to use:",
        "1. Select a zone type from the dropdown menu", "2. Click points on the video frame to draw boundaries",
        "3. Complete each zone by right-clicking or pressing Enter", "4. Click 'Generate Code' when finished",
        "5. Copy the generated Python code for your application", "", "💾 The generated code will look like:",
        "zones = {", '    "entry_door": [[x1, y1], [x2, y2], ...],', '    "security_line": [[x1, y1], [x2, y2], ...],',
        "    ...", "}"]
    assert zone_quicklaunch.result.startswith(data_root)


def test_launchers_as_programs_report_failure_by_status(workdir, data_root, browser_recorder):
    """Both launchers as programs: status 1 whenever the tool could not be opened."""
    env, urls = browser_recorder
    runs, cases = [], [("missing", ""), ("junk", ""), ("video", ""), ("missing", FAKE_PACKAGE)]
    for name in ("zone_launcher", "zone_quicklaunch"):
        for video, prelude in cases:
            folder = workdir / f"{name}-{video}-{len(prelude)}"
            (folder / "videos").mkdir(parents=True)
            if video == "junk":
                (folder / "videos/security_camera.mp4").write_bytes(b"junk")
            elif video == "video":
                write_video(folder / "videos/security_camera.mp4")
            runs.append({"name": name, "cwd": folder, "env": env, "prelude": prelude})
    results = run_programs(runs)
    (launch_missing, launch_junk, launch_video, launch_fake,
     quick_missing, quick_junk, quick_video, quick_fake) = results

    assert [r.returncode for r in (launch_missing, launch_junk, launch_fake, quick_missing, quick_junk,
                                   quick_fake)] == [1] * 6
    assert (launch_video.returncode, quick_video.returncode) == (0, 0), launch_video.stderr + quick_video.stderr
    assert not any("Traceback" in r.stderr for r in results)  # OpenCV may note the junk video
    assert launch_missing.stdout.splitlines() == LAUNCH_HEAD + [
        "❌ Video file not found: videos/security_camera.mp4", "",
        "Please check that the file exists and the path is correct."]
    assert launch_junk.stdout.splitlines()[-2:] == [
        "❌ Alternative method also failed: Cannot open video file: videos/security_camera.mp4",
        "Please check the taloma installation and try again."]
    assert launch_fake.stdout.splitlines() == [
        f"❌ Error importing taloma modules: cannot import name 'EasyBoundaryTool' from '{PACKAGE}'",
        "Make sure you're running this from the talomaai directory"]
    for done in (quick_missing, quick_junk):
        assert done.stdout.splitlines()[-2:] == ["", "❌ Failed to launch the tool. Please check the error messages above."]
    assert quick_fake.stdout.splitlines() == [
        "🔒 Security Checkpoint Boundary Drawing Tool", "=" * 45,
        f"❌ Error importing taloma modules: cannot import name 'EasyBoundaryTool' from '{PACKAGE}'", "",
        "❌ Failed to launch the tool. Please check the error messages above."]
    assert len(urls()) == 2  # one page from each successful run


# -- all four console programs ---------------------------------------------------------

PROGRAMS = ["zone_canvas", "zone_examples", "zone_launcher", "zone_quicklaunch"]


def test_program_modules_name_their_command():
    from taloma_inference.deploy.utils.zone_canvas import zone_canvas
    for name, module in zip(PROGRAMS, (zone_canvas, zone_examples, zone_launcher, zone_quicklaunch)):
        assert module.__doc__.endswith(f"; also the {name} command."), name


def test_programs_without_options_answer_help_and_refuse_arguments(workdir, browser_recorder):
    env, urls = browser_recorder
    names, folder = PROGRAMS[1:], workdir / "run"
    folder.mkdir()
    runs = [{"name": name, "args": args, "cwd": folder, "env": env}
            for args in (["--help"], ["--input", "x"]) for name in names]
    done = run_programs(runs)
    for name, helped, refused in zip(names, done[:3], done[3:]):
        assert (helped.returncode, helped.stderr) == (0, "")
        assert helped.stdout.startswith(f"usage: {name} [-h]\n\n") and "-h, --help" in helped.stdout
        assert (refused.returncode, refused.stdout) == (2, "")
        assert refused.stderr == f"usage: {name} [-h]\n{name}: error: unrecognized arguments: --input x\n"
    assert os.listdir(folder) == [] and urls() == []  # neither ran the program


def test_programs_end_with_one_line_when_output_cannot_print(workdir, browser_recorder):
    """An output that cannot encode the programs' symbols gives one "Error: " line; a
    reader that went away ends the run quietly (written at once or at exit)."""
    env, _ = browser_recorder
    runs = []
    for case, extra, closed in [("ascii", {"PYTHONIOENCODING": "ascii"}, False),
                                ("pipe", {"PYTHONUNBUFFERED": None}, True),
                                ("unbuffered", {"PYTHONUNBUFFERED": "1"}, True)]:
        for name in PROGRAMS:
            folder = workdir / case / name
            folder.mkdir(parents=True)
            args = ()
            if name == "zone_canvas":
                write_picture(folder / "shot.png")
                args = ("-i", "shot.png", "--no-browser")
            runs.append({"name": name, "args": args, "cwd": folder, "env": dict(env, **extra), "close_stdout": closed})
    done = run_programs(runs)
    for run, result in zip(runs, done):
        assert result.returncode == 1, (run, result.stderr)
        if run["close_stdout"]:
            assert result.stderr == "", run
        else:
            assert result.stderr.startswith("Error: 'ascii' codec can't encode character"), run
            assert result.stderr.count("\n") == 1, result.stderr
