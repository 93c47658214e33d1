"""BoundaryDrawingTool: input images, the page file and the one-call run."""
import base64
import html
import os
import re

import cv2
import numpy as np
import pytest

from zone_support import write_picture, write_video
from taloma_inference.deploy.utils.zone_canvas import zone_canvas
from taloma_inference.deploy.utils.zone_canvas.zone_canvas import BoundaryDrawingTool


@pytest.fixture
def tool():
    return BoundaryDrawingTool()


@pytest.mark.parametrize("path, kind", [
    ("clip.MP4", "video"), ("a.b.webm", "video"), ("movie.Mkv", "video"), ("/no/such/x.wmv", "video"),
    ("still.JPeG", "image"), ("scan.TIF", "image"), ("map.bmp", "image"),
    ("anim.gif", "unknown"), ("clip", "unknown"), ("clip.", "unknown"), (".mp4", "unknown"),
    ("videos.mp4/frame", "unknown"), ("", "unknown"),
])
def test_file_type_by_final_suffix(tool, path, kind):
    assert tool.get_file_type(path) == kind


def test_supported_formats_read_at_every_call(tool):
    assert tool.supported_formats == {
        "video": [".mp4", ".avi", ".mov", ".mkv", ".wmv", ".flv", ".webm"],
        "image": [".jpg", ".jpeg", ".png", ".bmp", ".tiff", ".tif"],
    }
    assert BoundaryDrawingTool().supported_formats is not tool.supported_formats
    tool.supported_formats["image"].append(".gif")
    assert tool.get_file_type("anim.GIF") == "image"
    tool.supported_formats = {"video": [], "image": []}
    assert tool.get_file_type("clip.mp4") == "unknown"


class Text(str):
    pass


@pytest.mark.parametrize("call, arg", [
    (lambda t: t.get_file_type(None), "file_path"),
    (lambda t: t.get_file_type(Text("a.mp4")), "file_path"),
    (lambda t: t.extract_first_frame(b"a.mp4"), "video_path"),
    (lambda t: t.extract_first_frame("a.mp4", output_path=3), "output_path"),
    (lambda t: t.create_grid_reference_image("a.png", grid_step=True), "grid_step"),
    (lambda t: t.create_grid_reference_image("a.png", grid_step=50.0), "grid_step"),
    (lambda t: t.create_grid_reference_image(__import__("pathlib").Path("a.png")), "frame_path"),
    (lambda t: t.image_to_base64(None), "image_path"),
    (lambda t: t.create_interactive_html("a.png", output_html=1), "output_html"),
    (lambda t: t._generate_html_template("src", None), "image_name"),
    (lambda t: t.open_in_browser(None), "html_path"),
    (lambda t: t.process_input_file("a.mp4", grid_step=None), "grid_step"),
    (lambda t: t.process_input_file("a.mp4", output_dir=b"x"), "output_dir"),
])
def test_wrong_kinds_refused_before_anything(tool, workdir, capsys, call, arg):
    with pytest.raises(TypeError, match=arg):
        call(tool)
    assert os.listdir(workdir) == [] and capsys.readouterr().out == ""


def test_process_input_file_argument_shape(tool):
    for call in (lambda: tool.process_input_file(), lambda: tool.process_input_file("a", None, 50, True, True, 1),
                 lambda: tool.process_input_file("a", colour=1)):
        with pytest.raises(TypeError):
            call()


# -- first frame ---------------------------------------------------------------------

def test_first_frame_default_name_in_working_folder(tool, workdir, tmp_path_factory, capsys):
    src = tmp_path_factory.mktemp("in") / "cam1.avi"
    write_video(src)
    assert tool.extract_first_frame(str(src)) == "cam1_first_frame.jpg"
    assert capsys.readouterr().out == "First frame extracted and saved to: cam1_first_frame.jpg\n"
    frame = cv2.imread("cam1_first_frame.jpg")
    assert frame.shape == (48, 64, 3)


@pytest.mark.parametrize("make, error, text", [
    (lambda: "missing.avi", FileNotFoundError, "Video file not found: missing.avi"),
    (lambda: open("junk.mp4", "wb").write(b"not a video" * 20) and "junk.mp4", ValueError,
     "Cannot open video file: junk.mp4"),
    (lambda: write_video("empty.avi", frames=0) and "empty.avi", ValueError,
     "Cannot read first frame from video: empty.avi"),
    (lambda: write_video("ok.avi") and "ok.avi", ValueError, "Cannot write image file: no/such/dir/f.jpg"),
])
def test_first_frame_failures(tool, workdir, capsys, make, error, text):
    path = make()
    before = set(os.listdir(workdir))
    with pytest.raises(error) as info:
        tool.extract_first_frame(path, "no/such/dir/f.jpg" if path == "ok.avi" else None)
    assert str(info.value) == text
    assert set(os.listdir(workdir)) == before and capsys.readouterr().out == ""


# -- grid ------------------------------------------------------------------------------

def reference_grid(image, step):
    grid = image.copy()
    h, w = grid.shape[:2]
    for x in range(0, w, step):
        cv2.line(grid, (x, 0), (x, h), (255, 255, 255), 1)
        if x % 100 == 0:
            cv2.putText(grid, str(x), (x + 2, 20), cv2.FONT_HERSHEY_SIMPLEX, 0.5, (255, 255, 255), 1)
    for y in range(0, h, step):
        cv2.line(grid, (0, y), (w, y), (255, 255, 255), 1)
        if y % 100 == 0:
            cv2.putText(grid, str(y), (5, y - 5), cv2.FONT_HERSHEY_SIMPLEX, 0.5, (255, 255, 255), 1)
    return grid


@pytest.mark.parametrize("size, step", [((640, 480), 50), ((640, 480), 30), ((333, 250), 7), ((640, 480), 100),
                                        ((120, 90), 1000), ((1001, 205), 40), ((50, 40), 10 ** 30)])
def test_grid_matches_opencv_drawing(tool, workdir, capsys, size, step):
    write_picture("frame.png", *size)
    out = tool.create_grid_reference_image("frame.png", "grid.png", step)
    assert out == "grid.png"
    assert capsys.readouterr().out == "Grid reference image saved to: grid.png\n"
    expected = reference_grid(cv2.imread("frame.png"), min(step, max(size)))
    assert np.array_equal(cv2.imread("grid.png"), expected)


@pytest.mark.parametrize("channels", [1, 4])
def test_grid_of_grey_and_transparent_input_is_colour(tool, workdir, channels):
    raw = np.full((60, 80, channels), 90, np.uint8) if channels == 4 else np.full((60, 80), 90, np.uint8)
    cv2.imwrite("in.png", raw)
    tool.create_grid_reference_image("in.png", "out.png")
    out = cv2.imread("out.png", cv2.IMREAD_UNCHANGED)
    assert out.shape == (60, 80, 3)
    assert np.array_equal(out, reference_grid(cv2.imread("in.png"), 50))


def test_grid_default_name_and_jpeg(tool, workdir, tmp_path_factory):
    folder = tmp_path_factory.mktemp("frames")
    write_picture(folder / "cam1_first_frame.jpg")
    assert tool.create_grid_reference_image(str(folder / "cam1_first_frame.jpg")) == "cam1_first_frame_grid_reference.jpg"
    assert cv2.imread("cam1_first_frame_grid_reference.jpg").shape == (48, 64, 3)


@pytest.mark.parametrize("frame, out, step, error, text", [
    ("missing.png", None, 50, ValueError, "Cannot read image file: missing.png"),
    ("junk.png", None, 50, ValueError, "Cannot read image file: junk.png"),
    ("frame.png", None, 0, ValueError, "grid_step must be a positive integer, not 0"),
    ("missing.png", None, -5, ValueError, "grid_step must be a positive integer, not -5"),
    ("frame.png", "no/dir/grid.png", 50, ValueError, "Cannot write image file: no/dir/grid.png"),
])
def test_grid_failures_write_and_print_nothing(tool, workdir, capsys, frame, out, step, error, text):
    write_picture("frame.png")
    (workdir / "junk.png").write_bytes(b"\x89PNG broken")
    before = set(os.listdir(workdir))
    with pytest.raises(error) as info:
        tool.create_grid_reference_image(frame, out, step)
    assert str(info.value) == text
    assert set(os.listdir(workdir)) == before and capsys.readouterr().out == ""


# -- data URLs -------------------------------------------------------------------------

@pytest.mark.parametrize("name, media", [("x.JPG", "image/jpeg"), ("x.jpeg", "image/jpeg"), ("x.png", "image/png"),
                                         ("x.tif", "image/tif"), ("x.gif", "image/gif"), ("x", "image/"),
                                         ("x.PNG", "image/png")])
def test_data_url(tool, workdir, name, media):
    content = bytes(range(256)) * 3
    (workdir / name).write_bytes(content)
    assert tool.image_to_base64(name) == f"data:{media};base64,{base64.b64encode(content).decode()}"


def test_data_url_empty_and_missing(tool, workdir):
    (workdir / "e.png").write_bytes(b"")
    assert tool.image_to_base64("e.png") == "data:image/png;base64,"
    with pytest.raises(FileNotFoundError):
        tool.image_to_base64("missing.png")


# -- page file -------------------------------------------------------------------------

def title_of(page):
    return html.unescape(re.search(r"<title>(.*?)</title>", page, re.S).group(1))


def src_of(page):
    return html.unescape(re.search(r'<img id="referenceImage" src="([^"]*)"', page).group(1))


def test_page_default_name_and_embedding_by_truth(tool, workdir, tmp_path_factory, capsys):
    folder = tmp_path_factory.mktemp("cam")
    image = write_picture(folder / "lobby.png")
    for embed, expect_src in [(True, tool.image_to_base64(image)), ("yes", tool.image_to_base64(image)),
                              (0, "lobby.png"), (None, "lobby.png")]:
        assert tool.create_interactive_html(image, embed_image=embed) == "lobby_boundary_tool.html"
        page = (workdir / "lobby_boundary_tool.html").read_text(encoding="utf-8")
        assert title_of(page) == "Boundary Drawing Tool - lobby.png"
        assert src_of(page) == expect_src
        assert "let imageName = 'lobby.png';" in page
    assert capsys.readouterr().out == "Interactive HTML boundary tool created: lobby_boundary_tool.html\n" * 4


@pytest.mark.parametrize("name", ["it's.png", 'say "hi".png', "back\\slash.png", "a&b.png", "<b>x</b>.png",
                                  "</title><script>alert(1)<!--.png", "line\nbreak.png", "é\u2028.png"])
def test_page_inserts_odd_names_as_data(tool, name):
    page = tool._generate_html_template(f"{name}", name)
    assert title_of(page) == f"Boundary Drawing Tool - {name}"
    assert src_of(page) == name
    script = page[page.index("<script>"):]
    literal = re.search(r"let imageName = '((?:[^'\\\n]|\\.)*)';", script).group(1)
    assert "<" not in literal and "\n" not in literal
    # The single-quoted script string reads back as the name.
    import json
    assert json.loads('"' + literal.replace("\\'", "'").replace('"', '\\"').replace('\\\\"', '\\"') + '"') == name
    assert page.count("<script>") == 1 and page.count("</script>") == 1


def test_page_missing_image_and_unwritable_page(tool, workdir, capsys):
    with pytest.raises(FileNotFoundError, match="^Image file not found: gone.png$"):
        tool.create_interactive_html("gone.png")
    image = write_picture("p.png")
    with pytest.raises(FileNotFoundError):
        tool.create_interactive_html(image, "no/dir/page.html")
    assert sorted(os.listdir(workdir)) == ["p.png"] and capsys.readouterr().out == ""


def test_open_in_browser(tool, workdir, opened, capsys, monkeypatch):
    assert tool.open_in_browser("page.html") is None
    assert opened == ["file://" + os.path.join(str(workdir), "page.html")]
    assert capsys.readouterr().out == "Opened boundary tool in browser: page.html\n"

    def refuse(url, *a, **k):
        raise OSError("no display")

    monkeypatch.setattr("webbrowser.open", refuse)
    tool.open_in_browser("page.html")
    assert capsys.readouterr().out == "Could not open browser: no display\nPlease manually open: page.html\n"


def test_browser_urls_name_the_page_in_any_folder(tool, workdir, opened):
    from urllib.parse import urlsplit
    from urllib.request import url2pathname

    from taloma_inference.deploy.utils.zone_canvas import create_standalone_tool

    folders = ["run#1", "what?", "100%25", "a b;c", "é"]
    for folder in folders:
        os.mkdir(folder)
        tool.open_in_browser(os.path.join(folder, "page.html"))
        create_standalone_tool(os.path.join(folder, "alone.html"))
    expected = [os.path.join(str(workdir), folder, name) for folder in folders for name in ("page.html", "alone.html")]
    parts = [urlsplit(url) for url in opened]
    assert [(p.scheme, p.netloc, p.query, p.fragment) for p in parts] == [("file", "", "", "")] * len(expected)
    assert [url2pathname(p.path) for p in parts] == expected


# -- one-call run ----------------------------------------------------------------------

def test_run_on_image_bare_name(tool, workdir, opened, capsys):
    write_picture("shop.PNG")
    out = tool.process_input_file("shop.PNG")
    assert out == {"frame": "shop.PNG", "grid_reference": "./shop_grid_reference.jpg",
                   "html_tool": "./shop_boundary_tool.html"}
    assert list(out) == ["frame", "grid_reference", "html_tool"]
    assert opened == ["file://" + os.path.join(str(workdir), "shop_boundary_tool.html")]
    assert capsys.readouterr().out.splitlines() == [
        "Grid reference image saved to: ./shop_grid_reference.jpg",
        "Interactive HTML boundary tool created: ./shop_boundary_tool.html",
        "Opened boundary tool in browser: ./shop_boundary_tool.html"]
    assert not os.path.exists("shop_first_frame.jpg")


def test_run_on_video_into_nested_folder(tool, workdir, opened, capsys):
    write_video("a.b.avi")
    out = tool.process_input_file("a.b.avi", output_dir="x/y/z", grid_step=25, open_browser=0, embed_image=False)
    assert out == {"frame": "x/y/z/a.b_first_frame.jpg", "grid_reference": "x/y/z/a.b_grid_reference.jpg",
                   "html_tool": "x/y/z/a.b_boundary_tool.html"}
    assert all(os.path.isfile(p) for p in out.values()) and opened == []
    page = (workdir / "x/y/z/a.b_boundary_tool.html").read_text(encoding="utf-8")
    assert src_of(page) == "a.b_grid_reference.jpg"
    assert not capsys.readouterr().out.count("Opened")


@pytest.mark.parametrize("path, kwargs, error, text", [
    ("missing.txt", {}, FileNotFoundError, "Input file not found: missing.txt"),
    ("notes.TXT", {}, ValueError, "Unsupported file format: .TXT"),
    ("README", {}, ValueError, "Unsupported file format: "),
    ("in.png", {"grid_step": 0, "output_dir": "made"}, ValueError, "grid_step must be a positive integer, not 0"),
    ("in.png", {"grid_step": -1, "output_dir": "made"}, ValueError, "grid_step must be a positive integer, not -1"),
    ("in.png", {"output_dir": ""}, FileNotFoundError, None),
])
def test_run_refusals_make_nothing(tool, workdir, opened, capsys, path, kwargs, error, text):
    for name in ("notes.TXT", "README"):
        (workdir / name).write_text("x")
    write_picture("in.png")
    before = set(os.listdir(workdir))
    with pytest.raises(error) as info:
        tool.process_input_file(path, **kwargs)
    if text is not None:
        assert str(info.value) == text
    assert set(os.listdir(workdir)) == before and opened == [] and capsys.readouterr().out == ""


def test_run_failure_after_frame_keeps_frame(tool, workdir, opened, monkeypatch):
    write_video("cam.avi")

    def broken(*args):
        raise ValueError("Cannot read image file: boom")

    monkeypatch.setattr(tool, "create_grid_reference_image", broken, raising=False)
    with pytest.raises(ValueError, match="boom"):
        tool.process_input_file("cam.avi", output_dir="out")
    assert os.listdir("out") == ["cam_first_frame.jpg"] and opened == []


def test_run_survives_browser_failure(tool, workdir, monkeypatch, capsys):
    monkeypatch.setattr("webbrowser.open", lambda *a, **k: (_ for _ in ()).throw(RuntimeError("no browser")))
    write_picture("in.png")
    assert tool.process_input_file("in.png")["html_tool"] == "./in_boundary_tool.html"
    assert capsys.readouterr().out.splitlines()[-2:] == ["Could not open browser: no browser",
                                                         "Please manually open: ./in_boundary_tool.html"]
