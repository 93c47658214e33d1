"""zone_canvas's command line: in process with argv patched, and as a program."""
import os
import sys

import pytest

from zone_support import run_program, write_picture, write_video
from taloma_inference.deploy.utils.zone_canvas import zone_canvas

RULE = "=" * 60
INSTRUCTIONS = [
    "📝 Instructions:",
    "1. Use the interactive HTML tool to draw zones",
    "2. Select zone types (queue, staff, entry, exit, etc.)",
    "3. Click on the image to add points",
    "4. Right-click or press Enter to complete a zone",
    "5. Copy the generated code for use in your applications",
]


def run_main(monkeypatch, *args):
    monkeypatch.setattr(sys, "argv", ["zone_canvas", *args])
    return zone_canvas.main()


def test_summary_with_short_options(workdir, opened, monkeypatch, capsys):
    write_video("cam.avi")
    assert run_main(monkeypatch, "-i", "cam.avi", "-o", "out", "--grid-step", "25") is None
    lines = capsys.readouterr().out.splitlines()
    assert lines[:4] == ["First frame extracted and saved to: out/cam_first_frame.jpg",
                         "Grid reference image saved to: out/cam_grid_reference.jpg",
                         "Interactive HTML boundary tool created: out/cam_boundary_tool.html",
                         "Opened boundary tool in browser: out/cam_boundary_tool.html"]
    assert lines[4:] == ["", RULE, "🎯 Boundary Drawing Tool - Results", RULE,
                         "Frame: out/cam_first_frame.jpg", "Grid Reference: out/cam_grid_reference.jpg",
                         "Html Tool: out/cam_boundary_tool.html", "", *INSTRUCTIONS, "",
                         "🌐 Tool opened in browser: out/cam_boundary_tool.html"]
    assert len(opened) == 1


def test_no_browser_and_no_embed(workdir, opened, monkeypatch, capsys):
    write_picture("shot.jpg")
    run_main(monkeypatch, "--input", "shot.jpg", "--no-browser", "--no-embed")
    out = capsys.readouterr().out
    assert opened == [] and "Opened boundary tool" not in out
    assert out.splitlines()[-1] == "🌐 Open this file in browser: ./shot_boundary_tool.html"
    assert 'src="shot_grid_reference.jpg"' in (workdir / "shot_boundary_tool.html").read_text(encoding="utf-8")


@pytest.mark.parametrize("args, message", [
    (["-i", "missing.mp4"], "Error: Input file not found: missing.mp4"),
    (["-i", "notes.txt"], "Error: Unsupported file format: .txt"),
    (["-i", "shot.jpg", "--grid-step", "0"], "Error: grid_step must be a positive integer, not 0"),
    (["-i", "shot.jpg", "-o", ""], None),
])
def test_failures_end_with_status_1(workdir, opened, monkeypatch, capsys, args, message):
    write_picture("shot.jpg")
    (workdir / "notes.txt").write_text("x")
    with pytest.raises(SystemExit) as info:
        run_main(monkeypatch, *args)
    assert info.value.code == 1
    captured = capsys.readouterr()
    err = captured.err.splitlines()
    assert len(err) == 1 and err[0].startswith("Error: ")
    if message:
        assert err[0] == message
    assert RULE not in captured.out


@pytest.mark.parametrize("args", [[], ["-i"], ["-i", "x.mp4", "--grid-step", "ten"], ["-i", "x.mp4", "--bogus"]])
def test_malformed_command_lines_status_2(workdir, monkeypatch, capsys, args):
    with pytest.raises(SystemExit) as info:
        run_main(monkeypatch, *args)
    assert info.value.code == 2
    assert "usage:" in capsys.readouterr().err


def test_help_keeps_its_layout(monkeypatch, capsys):
    monkeypatch.setattr(sys, "argv", ["-c", "--help"])  # started some other way: the usage still names the program
    with pytest.raises(SystemExit) as info:
        zone_canvas.main()
    assert info.value.code == 0
    out = capsys.readouterr().out
    assert out.startswith("usage: zone_canvas [-h] --input INPUT")
    assert "Boundary Drawing Tool - Create interactive tools for defining zones and boundaries\n" in out
    assert "--input INPUT, -i INPUT" in out and "--output OUTPUT, -o OUTPUT" in out
    assert "Grid line spacing in pixels (default: 50)" in out
    assert out.endswith(
        "\nExamples:\n"
        "  # Process a video file\n"
        "  zone_canvas --input video.mp4 --output ./boundaries/\n"
        "  \n"
        "  # Process an image file with custom grid spacing\n"
        "  zone_canvas --input frame.jpg --grid-step 25\n"
        "  \n"
        "  # Create tool without opening browser\n"
        "  zone_canvas --input video.mp4 --no-browser\n"
        "  \n"
        "  # Create tool with external image reference (not embedded)\n"
        "  zone_canvas --input video.mp4 --no-embed\n"
        "        \n")


def test_console_script(workdir, browser_recorder):
    env, urls = browser_recorder
    write_picture("shot.png")
    done = run_program("zone_canvas", ["-i", "shot.png"], cwd=workdir, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == "🌐 Tool opened in browser: ./shot_boundary_tool.html"
    assert urls() == ["file://" + os.path.join(str(workdir), "shot_boundary_tool.html")]

    done = run_program("zone_canvas", ["-i", "shot.png", "--no-browser"], cwd=workdir, env=env)
    assert done.returncode == 0 and len(urls()) == 1

    done = run_program("zone_canvas", ["-i", "gone.png"], cwd=workdir, env=env)
    assert (done.returncode, done.stderr) == (1, "Error: Input file not found: gone.png\n")
    assert run_program("zone_canvas", [], cwd=workdir, env=env).returncode == 2
