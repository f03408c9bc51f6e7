"""The viewer's page in a real browser (headless Chromium): it shows the run live, its buttons,
sliders and scene choice drive the server's run, and a reset shows the demo's first frame
byte for byte. Screenshots of each step are kept under the test's temporary folder."""

import pathlib
import time

import pytest
from oracles import require, required
from view_harness import chromium, rendered_frames, viewer

from quorix_engine.demo import scene_class
from quorix_engine.demo.png import decode_png

W, H, COUNT = 320, 180, 2000

webdriver = require("selenium.webdriver")
for program in ("/usr/bin/chromium", "/usr/bin/chromedriver"):
    if not pathlib.Path(program).exists():
        message = f"{program} is not installed (Debian's chromium and chromium-driver)"
        if required():
            pytest.fail(message + ", and this run requires it (QX_REQUIRE_ORACLES=1)", pytrace=False)
        pytest.skip(message, allow_module_level=True)


@pytest.fixture(scope="module")
def shots(tmp_path_factory):
    folder = tmp_path_factory.mktemp("view_screenshots")
    print(f"\nviewer screenshots: {folder}")
    return folder


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    folder = tmp_path_factory.mktemp("view_checkpoints")
    with viewer("--size", f"{W}x{H}", "--count", str(COUNT), "--checkpoints", str(folder)) as v:
        yield v


@pytest.fixture(scope="module")
def page(server, tmp_path_factory):
    downloads = tmp_path_factory.mktemp("view_downloads")
    driver = chromium(webdriver, downloads)
    driver.downloads = downloads
    try:
        driver.get(server.url)
        yield driver
    finally:
        driver.quit()


def stats(page):
    return page.execute_script("return window.qxStats")


def wait_for(page, predicate, what, timeout=60.0):
    end = time.monotonic() + timeout
    while True:
        s = stats(page)
        if s and predicate(s):
            return s
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}; page stats {s}")
        time.sleep(0.05)


def canvas_rgb(page):
    """The canvas' pixels as RGB bytes (alpha dropped; the page draws opaque pixels)."""
    data = page.execute_script("""
        const c = document.getElementById('frame');
        const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        let s = '';
        for (let i = 0; i < d.length; i += 4) s += String.fromCharCode(d[i], d[i + 1], d[i + 2]);
        return btoa(s);""")
    import base64
    return base64.b64decode(data)


def click(page, element_id):
    page.find_element("id", element_id).click()


def paused(page, server):
    """Pauses the run; returns the frame number it stopped at, once the page shows that frame."""
    if server.status()["playing"]:
        click(page, "play")
    s = server.wait(lambda s: not s["playing"], what="pause")
    wait_for(page, lambda p: p["frame"] == s["frame"], f"frame {s['frame']} on the page")
    return s["frame"]


def demo_frames(name, frames, **kwargs):
    return rendered_frames(scene_class(name)(W, H, **kwargs), frames)


def test_page_shows_the_run_live_and_pause_and_step_control_it(server, page, shots):
    assert page.title == "quorix_engine viewer"
    first = wait_for(page, lambda s: s["drawn"] >= 2, "two frames drawn")
    before = canvas_rgb(page)
    wait_for(page, lambda s: s["frame"] >= first["frame"] + 3, "three more frames")
    assert canvas_rgb(page) != before              # the picture moves while playing
    page.save_screenshot(str(shots / "01_playing.png"))
    assert len(page.find_elements("css selector", "#stages td.ms")) >= 5  # the stage split is shown

    stopped = paused(page, server)
    assert page.find_element("id", "play").text == "Play"
    time.sleep(1.0)
    assert server.status()["frame"] == stopped and stats(page)["frame"] == stopped
    page.save_screenshot(str(shots / "02_paused.png"))

    for expected in (stopped + 1, stopped + 2):
        click(page, "step")
        wait_for(page, lambda s: s["frame"] == expected, f"frame {expected}")
        time.sleep(0.5)
        status = server.status()
        assert status["frame"] == expected and not status["playing"]
    assert stats(page)["errors"] == []


def test_reset_shows_the_demo_first_frame_byte_for_byte(server, page, shots):
    frames = demo_frames("dam_break", 2, particles=COUNT)
    paused(page, server)
    click(page, "reset")
    wait_for(page, lambda s: s["frame"] == 1 and s["state"]["frame"] == 1, "the first frame after the reset")
    assert canvas_rgb(page) == frames[0]
    headers, png = server.get("frame.png")
    assert headers["X-Frame-Number"] == "1"
    assert decode_png(png) == (W, H, frames[0])
    click(page, "step")
    wait_for(page, lambda s: s["frame"] == 2, "the second frame")
    assert canvas_rgb(page) == frames[1]
    page.save_screenshot(str(shots / "03_reset_step.png"))

    # Save PNG downloads the frame the server shows, losslessly
    click(page, "save")
    target = page.downloads / "dam_break_frame_0002.png"
    end = time.monotonic() + 30
    while not target.exists() and time.monotonic() < end:
        time.sleep(0.1)
    assert decode_png(target.read_bytes()) == (W, H, frames[1])


def test_checkpoint_buttons(server, page, shots):
    n = paused(page, server)
    click(page, "checkpoint-save")
    name = f"dam_break_frame_{n:04d}.npz"
    wait_for(page, lambda s: name in s["state"]["checkpoints"], "the checkpoint in the list")
    assert page.find_element("id", "notice").text == f"saved frame {n} as {name}"
    for _ in range(2):
        click(page, "step")
    wait_for(page, lambda s: s["frame"] == n + 2, "two more frames")
    shown = canvas_rgb(page)
    page.execute_script("document.getElementById('checkpoint').value = arguments[0]", name)
    click(page, "checkpoint-load")
    wait_for(page, lambda s: s["frame"] == n and s["state"]["notice"].startswith("loaded"), "the loaded frame")
    click(page, "step")
    click(page, "step")
    wait_for(page, lambda s: s["frame"] == n + 2, "the same two frames again")
    assert canvas_rgb(page) == shown
    page.save_screenshot(str(shots / "04_checkpoint.png"))


def set_slider(page, name, value):
    page.execute_script("""
        const input = document.getElementById('param-' + arguments[0]);
        input.value = arguments[1];
        input.dispatchEvent(new Event('change'));""", name, value)


def test_sliders_change_the_running_scene(server, page, shots):
    paused(page, server)
    set_slider(page, "gravity", 3.5)
    set_slider(page, "viscosity", 0.05)
    s = server.wait(lambda s: s["values"]["gravity"] == 3.5 and s["values"]["viscosity"] == 0.05,
                    what="the new values")
    # The run with the new values no longer follows the demo's: the next frame differs.
    n = s["frame"]
    demo = demo_frames("dam_break", n + 1, particles=COUNT)[-1]
    click(page, "step")
    wait_for(page, lambda p: p["frame"] == n + 1, "one more frame")
    assert canvas_rgb(page) != demo
    # A count applies at the reset, with the live values kept.
    set_slider(page, "count", 1000)
    click(page, "reset")
    s = server.wait(lambda s: s["frame"] == 1 and s["values"]["count"] == 1000, what="the reset with 1000 particles")
    assert s["values"]["gravity"] == 3.5 and "1000" in page.find_element("id", "value-count").text
    page.save_screenshot(str(shots / "05_sliders.png"))


@pytest.mark.parametrize("name, control", [("softbodies", "material"), ("sand_heat", "ember_temperature"),
                                           ("dam_break", "cohesion")])
def test_scene_switch(server, page, shots, name, control):
    select = page.find_element("id", "scene")
    select.find_element("css selector", f"option[value={name}]").click()
    s = wait_for(page, lambda s: s["scene"] == name and s["state"]["scene"] == name, f"scene {name}")
    assert page.find_element("id", f"param-{control}")     # the scene's own controls
    status = server.status()
    assert status["scene"] == name and status["values"]["count"] == next(
        p["default"] for p in status["params"] if p["name"] == "count")
    if name == "softbodies":
        page.execute_script("""const s = document.getElementById('param-material');
                               s.value = 'glass'; s.dispatchEvent(new Event('change'));""")
        server.wait(lambda s: s["values"]["material"] == "glass", what="glass bodies")
    page.save_screenshot(str(shots / f"06_{name}.png"))
    assert s["errors"] == []


def test_two_tabs_watch_and_drive_the_same_run(server, page):
    first = page.current_window_handle
    page.switch_to.new_window("tab")
    try:
        page.get(server.url)
        wait_for(page, lambda s: s["drawn"] >= 1 and s["state"] is not None, "the second tab's first frame")
        if not stats(page)["state"]["playing"]:
            click(page, "play")
        wait_for(page, lambda s: s["state"]["playing"], "playing in the second tab")
        n = stats(page)["frame"]
        wait_for(page, lambda s: s["frame"] >= n + 2, "frames in the second tab")
        click(page, "play")                       # pause from the second tab ...
        s = server.wait(lambda s: not s["playing"], what="pause")
        page.switch_to.window(first)              # ... shows in the first, on the same frame
        wait_for(page, lambda p: not p["state"]["playing"] and p["frame"] == s["frame"], "the pause in the first tab")
        assert page.find_element("id", "play").text == "Play"
    finally:
        page.switch_to.window(first)
    assert server.status()["clients"] == 2
