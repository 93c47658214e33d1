"""The zone drawing page in headless Chromium: drawing, code, zone files, clipboard."""
import ast
import json
import os
import shutil
import time
from pathlib import Path

import cv2
import numpy as np
import pytest

from taloma_inference.deploy.utils.zone_canvas import zone_tool
from taloma_inference.deploy.utils.zone_canvas.zone_canvas import BoundaryDrawingTool

webdriver = pytest.importorskip("selenium.webdriver")
from selenium.common.exceptions import NoAlertPresentException  # noqa: E402
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support import expected_conditions as EC  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
DRIVER = shutil.which("chromedriver")
pytestmark = pytest.mark.skipif(not (CHROMIUM and DRIVER), reason="Debian's chromium and chromium-driver are needed")


@pytest.fixture(scope="module")
def downloads(tmp_path_factory):
    return tmp_path_factory.mktemp("downloads")


@pytest.fixture(scope="module")
def driver(downloads):
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--window-size=1280,900",
                "--disable-gpu"):
        options.add_argument(arg)
    options.add_experimental_option("prefs", {"download.default_directory": str(downloads),
                                              "download.prompt_for_download": False})
    browser = webdriver.Chrome(service=Service(DRIVER), options=options)
    yield browser
    browser.quit()


@pytest.fixture(scope="module")
def pages(tmp_path_factory):
    """Page files: a large picture (shown scaled down) and one with an awkward name."""
    folder = tmp_path_factory.mktemp("pages")
    made = {}
    for key, name, size in [("main", "lobby.png", (1600, 1000)), ("odd", "it's \"<b>&\\x.png", (300, 200))]:
        rng = np.random.default_rng(1)
        cv2.imwrite(str(folder / name), rng.integers(0, 255, (size[1], size[0], 3), dtype=np.uint8))
        made[key] = BoundaryDrawingTool().create_interactive_html(str(folder / name), str(folder / f"{key}.html"))
    return made


def load(driver, path):
    driver.get("file://" + os.path.abspath(path))
    WebDriverWait(driver, 10).until(lambda d: d.execute_script("return canvas.width === image.naturalWidth && "
                                                               "image.naturalWidth > 0"))


@pytest.fixture
def page(driver, pages):
    load(driver, pages["main"])
    return driver


def js(driver, script, *args):
    return driver.execute_script(script, *args)


def alert_text(driver, accept=True):
    alert = WebDriverWait(driver, 5).until(EC.alert_is_present())
    text = alert.text
    alert.accept() if accept else alert.dismiss()
    return text


def no_alert(driver):
    try:
        driver.switch_to.alert.text
    except NoAlertPresentException:
        return True
    return False


def expected_point(driver, cx, cy):
    r = js(driver, "const r = canvas.getBoundingClientRect(); return [r.left, r.top, r.width, r.height,"
                   " canvas.width, canvas.height]")
    half_up = lambda v: int(np.floor(v + 0.5))  # noqa: E731
    return [half_up((cx - r[0]) * r[4] / r[2]), half_up((cy - r[1]) * r[5] / r[3])]


def pointer(driver, kind, cx, cy, button=0):
    js(driver, "canvas.dispatchEvent(new MouseEvent(arguments[0], {clientX: arguments[1], clientY: arguments[2],"
               " button: arguments[3], bubbles: true, cancelable: true}))", kind, cx, cy, button)


def click(driver, cx, cy):
    pointer(driver, "mousemove", cx, cy)
    pointer(driver, "click", cx, cy)
    return expected_point(driver, cx, cy)


def keys(driver, *sequence, ctrl=False, shift=False):
    chain = ActionChains(driver)
    if ctrl:
        chain.key_down(Keys.CONTROL)
    if shift:
        chain.key_down(Keys.SHIFT)
    chain.send_keys(*sequence)
    if shift:
        chain.key_up(Keys.SHIFT)
    if ctrl:
        chain.key_up(Keys.CONTROL)
    chain.perform()


def button(driver, label):
    return driver.find_element(By.XPATH, f"//button[normalize-space()={json.dumps(label, ensure_ascii=False)}]")


def text_of(driver, element_id):
    return driver.find_element(By.ID, element_id).text


def zones(driver):
    return js(driver, "return completedZones")


def state(driver):
    return js(driver, "return [currentPoints, isDrawing, currentZoneType, currentDrawingMode]")


def test_empty_start_and_canvas_over_image(page):
    assert text_of(page, "modeIndicator") == "Select a zone type to start"
    assert js(page, "return codeOutput.textContent") == "# No zones defined yet\nzones = {}"
    assert text_of(page, "zonesList") == "No zones defined yet"
    assert text_of(page, "mouseTracker") == "x: 0, y: 0" and text_of(page, "currentCoords") == "Move mouse over image"
    assert js(page, "return [canvas.width, canvas.height]") == [1600, 1000]
    image, canvas = js(page, "const a = image.getBoundingClientRect(), b = canvas.getBoundingClientRect();"
                             "return [[a.left, a.top, a.width, a.height], [b.left, b.top, b.width, b.height]]")
    assert image[2] < 1600  # shown scaled down to its column
    assert all(abs(a - b) < 0.5 for a, b in zip(image, canvas))
    assert js(page, "const r = image.getBoundingClientRect();"
                    "return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2).id") == "drawingCanvas"
    assert js(page, "return document.querySelectorAll('.zone-btn.active, #polygonBtn.primary, #lineBtn.primary')"
                    ".length") == 0
    assert js(page, "return getComputedStyle(canvas).cursor") == "crosshair"


def test_click_before_type_only_alerts(page):
    ActionChains(page).move_to_element(page.find_element(By.ID, "drawingCanvas")).click().perform()
    assert alert_text(page) == "Please select a zone type first!"
    assert state(page)[:2] == [[], False]


def test_polygon_and_line_zones(page):
    button(page, "🏃 Queue Area").click()
    assert js(page, "return [...document.querySelectorAll('.zone-btn.active')].map(b => b.dataset.type)") == ["queue"]
    assert text_of(page, "modeIndicator") == 'Drawing polygon for "queue" zone'
    left, top = js(page, "const r = canvas.getBoundingClientRect(); return [Math.ceil(r.left), Math.ceil(r.top)]")
    pointer(page, "mousemove", left + 101, top + 57)
    where = expected_point(page, left + 101, top + 57)
    assert text_of(page, "currentCoords") == f"x: {where[0]}, y: {where[1]}" == text_of(page, "mouseTracker")

    # A real pointer click lands on the drawing surface.
    ActionChains(page).move_to_element_with_offset(page.find_element(By.ID, "drawingCanvas"), -200, -100).click().perform()
    real = state(page)[0][0]
    p2 = click(page, left + 300, top + 40)
    assert text_of(page, "modeIndicator") == 'Drawing polygon for "queue" zone (2 points, need 1 more)'
    keys(page, Keys.ENTER)
    assert alert_text(page) == "Need at least 3 points for a polygon!"
    assert state(page)[0] == [real, p2]
    p3 = click(page, left + 250, top + 200)
    keys(page, Keys.ENTER)
    assert state(page)[:2] == [[], False]

    page.find_element(By.ID, "lineBtn").click()
    field = page.find_element(By.ID, "customTagInput")
    field.send_keys("  dock  ")
    button(page, "Add").click()
    assert field.get_attribute("value") == "" and text_of(page, "modeIndicator") == 'Drawing line for "dock" zone'
    assert js(page, "return document.querySelectorAll('.zone-btn.active').length") == 0
    q1 = click(page, left + 20, top + 300)
    assert text_of(page, "modeIndicator") == 'Drawing line for "dock" zone (1 points, need 1 more)'
    q2 = click(page, left + 400, top + 301)  # the second point completes the line
    got = zones(page)
    assert [(z["type"], z["mode"], z["points"], z["color"]) for z in got] == [
        ("queue", "polygon", [real, p2, p3], "#28a745"), ("dock", "line", [q1, q2], "#333333")]
    assert js(page, "return Object.keys(completedZones[0])") == ["type", "mode", "points", "color", "id"]
    assert got[0]["id"].startswith("zone_")
    rows = page.find_elements(By.CSS_SELECTOR, "#zonesList .zone-row")
    assert [r.text.split("\n") for r in rows] == [["queue", "polygon (3 points)", "Delete"],
                                                  ["dock", "line (2 points)", "Delete"]]
    code = js(page, "return codeOutput.textContent")
    assert code == "\n".join([
        "# Generated boundary definitions", "# Copy this code for use in your applications", "", "zones = {",
        f'    "queue": {json.dumps([real, p2, p3], separators=(",", ":"))},',
        f'    "dock": {json.dumps([q1, q2], separators=(",", ":"))},', "}", "", "# Usage examples:",
        "# For post-processing configuration:", '# config.customer_service.customer_areas = zones["queue"]',
        '# config.advanced_tracking.boundary_config = { "points": zones["entry"] }', "",
        "# Individual zone coordinates:", "# queue polygon (3 points):",
        f'queue_1 = {json.dumps([real, p2, p3], separators=(",", ":"))}', "# dock line (2 points):",
        f'dock_2 = {json.dumps([q1, q2], separators=(",", ":"))}', ""])
    rows[0].find_element(By.TAG_NAME, "button").click()
    assert [z["type"] for z in zones(page)] == ["dock"]


def test_keys_and_right_click(page):
    button(page, "🚪 Entry Zone").click()
    left, top = js(page, "const r = canvas.getBoundingClientRect(); return [Math.ceil(r.left), Math.ceil(r.top)]")
    pointer(page, "contextmenu", left + 5, top + 5, button=2)  # no points: nothing
    keys(page, Keys.ENTER)
    assert no_alert(page) and zones(page) == []
    click(page, left + 10, top + 10)
    click(page, left + 30, top + 10)
    keys(page, "Z", ctrl=True, shift=True)
    assert len(state(page)[0]) == 2
    keys(page, "z", ctrl=True)
    keys(page, "z", ctrl=True)
    assert state(page)[:2] == [[], True]
    assert text_of(page, "modeIndicator") == 'Drawing polygon for "entry" zone (0 points, need 3 more)'
    for x in (10, 60, 60):
        click(page, left + x, top + (10 if x == 10 else 50 + len(state(page)[0])))
    keys(page, Keys.ESCAPE)
    assert state(page)[:2] == [[], False] and text_of(page, "modeIndicator") == 'Drawing polygon for "entry" zone'
    for x, y in ((10, 10), (60, 10), (60, 60)):
        click(page, left + x, top + y)
    was_default = js(page, "const e = new MouseEvent('contextmenu', {clientX: arguments[0], clientY: arguments[1],"
                           " button: 2, bubbles: true, cancelable: true}); return canvas.dispatchEvent(e)",
                     left + 5, top + 5)
    assert was_default is False and len(zones(page)) == 1
    # Enter in the tag field completes the zone in progress and leaves the tag alone.
    click(page, left + 100, top + 100)
    field = page.find_element(By.ID, "customTagInput")
    field.send_keys("gate", Keys.ENTER)
    assert alert_text(page) == "Need at least 3 points for a polygon!"
    assert js(page, "return currentZoneType") == "entry" and field.get_attribute("value") == "gate"


def add_zone(driver, type_, points, mode="polygon"):
    js(driver, "currentZoneType = arguments[0]; setDrawingMode(arguments[1]); currentPoints = arguments[2];"
               " isDrawing = true; completeCurrentZone();", type_, mode, points)


def test_code_groups_types(page):
    square = [[1, 1], [5, 1], [5, 5]]
    add_zone(page, "queue", square)
    add_zone(page, "entry", [[0, 0], [9, 9]], "line")
    add_zone(page, "queue", [[2, 2], [3, 3], [4, 2]])
    lines = js(page, "return codeOutput.textContent").splitlines()
    assert lines[4:11] == ['    "queue": {', '        "queue_1": [[1,1],[5,1],[5,5]],',
                           '        "queue_2": [[2,2],[3,3],[4,2]],', "    },", '    "entry": [[0,0],[9,9]],', "}", ""]
    assert [l.split(" = ")[0] for l in lines if " = [" in l] == ["queue_1", "entry_2", "queue_3"]


def downloaded(downloads, name="boundary_config.json"):
    target = downloads / name
    for _ in range(100):
        if target.exists() and not list(downloads.glob("*.crdownload")):
            return target.read_text(encoding="utf-8")
        time.sleep(0.05)
    raise AssertionError("no download")


def choose_file(driver, element_id, path):
    js(driver, "document.getElementById(arguments[0]).style.display = 'block'", element_id)
    driver.find_element(By.ID, element_id).send_keys(str(path))


def test_save_clear_and_load(page, downloads, tmp_path):
    for old in downloads.iterdir():
        old.unlink()
    button(page, "💾 Save Config").click()
    empty = json.loads(downloaded(downloads))
    assert empty["zones"] == [] and list(empty) == ["zones", "metadata"]
    (downloads / "boundary_config.json").unlink()

    add_zone(page, "queue", [[1, 2], [30, 2], [30, 40]])
    add_zone(page, "dock", [[5, 5], [50, 50]], "line")
    button(page, "💾 Save Config").click()
    text = downloaded(downloads)
    saved = json.loads(text)
    assert text == json.dumps(saved, indent=2, ensure_ascii=False)
    assert list(saved["metadata"]) == ["created", "image", "tool_version"]
    assert saved["metadata"]["image"] == "lobby.png" and saved["metadata"]["tool_version"] == "1.0"
    assert saved["metadata"]["created"].endswith("Z") and len(saved["metadata"]["created"]) == 24
    assert saved["zones"] == zones(page)
    assert [list(z) for z in saved["zones"]] == [["type", "mode", "points", "color", "id"]] * 2

    button(page, "🗑️ Clear All").click()
    assert alert_text(page, accept=False) == "Clear all zones? This cannot be undone."
    assert len(zones(page)) == 2
    button(page, "🗑️ Clear All").click()
    alert_text(page)
    assert zones(page) == [] and text_of(page, "zonesList") == "No zones defined yet"

    add_zone(page, "staff", [[9, 9], [19, 9], [19, 19]])
    choose_file(page, "fileInput", downloads / "boundary_config.json")
    assert alert_text(page) == "Configuration loaded successfully!"
    assert zones(page) == saved["zones"]  # replaced, not merged


@pytest.mark.parametrize("content, message", [
    ('{"zones": {"a": 1}}', "Invalid configuration file format."),
    ('{"metadata": {}}', "Invalid configuration file format."),
    ("[1, 2]", "Invalid configuration file format."),
    ("not json", "Error reading configuration file: "),
    ('{"zones": [{"type": "q", "mode": "polygon", "color": "#fff"}]}', "Error reading configuration file: zone 1: "),
    ('{"zones": [{"type": "q", "mode": "line", "color": "#fff", "points": [[1, "2"]]}]}',
     "Error reading configuration file: zone 1: "),
    ('{"zones": [{"type": 3, "mode": "line", "color": "#fff", "points": [[1, 2]]}]}',
     "Error reading configuration file: zone 1: "),
])
def test_bad_zone_files_change_nothing(page, tmp_path, content, message):
    add_zone(page, "queue", [[1, 2], [30, 2], [30, 40]])
    before = zones(page)
    bad = tmp_path / "bad.json"
    bad.write_text(content)
    choose_file(page, "fileInput", bad)
    assert alert_text(page).startswith(message)
    assert zones(page) == before
    add_zone(page, "queue", [[1, 1], [2, 2]], "line")  # the page stays usable
    assert len(zones(page)) == 2


HOSTILE = ['<img src=x onerror="window.pwned=1">', '"]\nimport os\nos.system("echo pwned")\n#',
           "</script><script>window.pwned=2</script>", "back\\slash\ttab", "a\u2028b", "9lives",
           "\"\"\"\n__import__('os')", "\U0001f6aadoor"]


def test_hostile_zone_file_runs_nothing_and_codes_data(page, tmp_path):
    records = [{"type": name, "mode": "polygon\n# x", "points": [[1, 2], [3, 4], [5, 6]],
                "color": "red;background:url(javascript:alert(1))", "id": f"zone_{i}"}
               for i, name in enumerate(HOSTILE)]
    file = tmp_path / "hostile.json"
    file.write_text(json.dumps({"zones": records}))
    choose_file(page, "fileInput", file)
    assert alert_text(page) == "Configuration loaded successfully!"
    time.sleep(0.2)
    assert js(page, "return window.pwned") is None
    assert js(page, "return document.querySelectorAll('#zonesList img, #zonesList script').length") == 0
    chips = [c.get_attribute("textContent") for c in page.find_elements(By.CSS_SELECTOR, "#zonesList .chip")]
    assert chips == HOSTILE
    code = js(page, "return codeOutput.textContent")
    tree = ast.parse(code)
    assert all(isinstance(node, ast.Assign) for node in tree.body)
    values = {node.targets[0].id: ast.literal_eval(node.value) for node in tree.body}
    assert list(values["zones"]) == HOSTILE
    assert all(v == [[1, 2], [3, 4], [5, 6]] for v in values["zones"].values())
    assert "_lives_6" not in values and "_9lives_6" in values
    assert "_door_8" in values  # one character outside ASCII gives one "_"
    assert no_alert(page)


def deep_zone_file(path, levels):
    """A zone file nested `levels` deep: the file, its zones, one zone, then arrays."""
    arrays = levels - 3
    path.write_text('{"zones": [{"type": "q", "mode": "polygon", "color": "#fff", "points": [[1, 2], [30, 2], [30, 40]],'
                    ' "extra": ' + "[" * arrays + "0" + "]" * arrays + "}]}")
    return path


def test_zone_file_nesting_is_bounded_by_what_a_save_writes(page, tmp_path, downloads):
    add_zone(page, "queue", [[1, 2], [30, 2], [30, 40]])
    before = zones(page)
    choose_file(page, "fileInput", deep_zone_file(tmp_path / "over.json", 1001))
    assert alert_text(page) == "Error reading configuration file: zones nested deeper than 1000 levels"
    assert zones(page) == before

    choose_file(page, "fileInput", deep_zone_file(tmp_path / "limit.json", 1000))
    assert alert_text(page) == "Configuration loaded successfully!"
    for old in downloads.iterdir():
        old.unlink()
    button(page, "💾 Save Config").click()
    assert no_alert(page)
    compact = "".join(downloaded(downloads).split())
    assert '"extra":' + "[" * 997 + "0" + "]" * 997 + "}]" in compact
    choose_file(page, "fileInput", downloads / "boundary_config.json")
    assert alert_text(page) == "Configuration loaded successfully!"


def test_failed_save_alerts(page, downloads):
    for old in downloads.iterdir():
        old.unlink()
    add_zone(page, "queue", [[1, 2], [30, 2], [30, 40]])
    js(page, "let v = 0; for (let i = 0; i < 20000; i++) v = [v]; completedZones[0].extra = v;")
    button(page, "💾 Save Config").click()
    assert alert_text(page).startswith("Error saving configuration file: ")
    js(page, "delete completedZones[0].extra")
    button(page, "💾 Save Config").click()
    assert json.loads(downloaded(downloads))["zones"] == zones(page)
    assert [p.name for p in downloads.iterdir()] == ["boundary_config.json"]  # the failed save wrote nothing


# Names a relative URL would read as a fragment, a query, an escape, a folder or a scheme.
UNEMBEDDED = ["run#1.png", "what?.png", "100%25.png", "50%.png", "back\\slash.png", "ctl\x01\t.png", "a:b.png",
              "sp ace.png", "é.png"]


def test_unembedded_picture_loads_whatever_its_name(driver, tmp_path):
    shown, expected = [], []
    for i, name in enumerate(UNEMBEDDED):
        cv2.imwrite(str(tmp_path / name), np.full((30 + i, 40 + i, 3), 90, np.uint8))
        page = BoundaryDrawingTool().create_interactive_html(str(tmp_path / name), str(tmp_path / f"page{i}.html"),
                                                             embed_image=False)
        driver.get(Path(page).as_uri())
        WebDriverWait(driver, 5).until(lambda d: d.execute_script(
            "return image.complete && (!image.naturalWidth || canvas.width === image.naturalWidth)"))
        shown.append((name, js(driver, "return [image.naturalWidth, canvas.width, canvas.height]")))
        expected.append((name, [40 + i, 40 + i, 30 + i]))
    assert shown == expected


def test_odd_image_name_shown_and_saved(driver, pages, downloads):
    load(driver, pages["odd"])
    name = "it's \"<b>&\\x.png"
    assert driver.title == "Boundary Drawing Tool - " + name
    for old in downloads.iterdir():
        old.unlink()
    button(driver, "💾 Save Config").click()
    assert json.loads(downloaded(downloads))["metadata"]["image"] == name


def test_copy_code_both_outcomes(page):
    page.execute_cdp_cmd("Browser.grantPermissions", {"permissions": ["clipboardReadWrite",
                                                                      "clipboardSanitizedWrite"]})
    add_zone(page, "queue", [[1, 2], [30, 2], [30, 40]])
    copy = page.find_element(By.ID, "copyBtn")
    copy.click()
    WebDriverWait(page, 5).until(lambda d: copy.text == "✅ Copied!")
    copied = page.execute_async_script("navigator.clipboard.readText().then(arguments[0], e => arguments[0]('ERR ' + e))")
    assert copied == js(page, "return codeOutput.textContent")
    time.sleep(1.0)
    copy.click()  # pressed again within the 2000 ms
    WebDriverWait(page, 5).until(lambda d: copy.text == "📋 Copy Code")
    assert js(page, "return copyBtn.style.background") == ""

    js(page, "navigator.clipboard.writeText = () => Promise.reject(new Error('denied'))")
    copy.click()
    assert alert_text(page) == "Failed to copy to clipboard. Please copy manually."
    assert copy.text == "📋 Copy Code"


def test_standalone_page_takes_a_chosen_picture(driver, tmp_path, downloads, workdir):
    zone_tool.create_standalone_tool("standalone.html", auto_open=False)
    picture = tmp_path / "yard.png"
    cv2.imwrite(str(picture), np.full((120, 160, 3), 80, np.uint8))
    driver.get("file://" + str(workdir / "standalone.html"))
    assert driver.find_element(By.ID, "dropZone").is_displayed()
    choose_file(driver, "pictureInput", picture)
    WebDriverWait(driver, 10).until(lambda d: d.execute_script("return canvas.width") == 160)
    assert driver.execute_script("return canvas.height") == 120
    add_zone(driver, "queue", [[1, 1], [50, 1], [50, 50]])
    for old in downloads.iterdir():
        old.unlink()
    button(driver, "💾 Save Config").click()
    assert json.loads(downloaded(downloads))["metadata"]["image"] == "yard.png"
