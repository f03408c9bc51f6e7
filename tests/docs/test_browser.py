"""The built site in a real browser: Debian's Chromium, driven through selenium and Debian's
version-matched chromedriver, loads the pages from a server on the loopback address, finds their
headings, searches for a kernel by name and sees it among the results. Screenshots of every step
go to docs/_build/screenshots/.

Without Chromium these tests skip, unless QX_REQUIRE_ORACLES=1 (scripts/docs.sh sets it), where
they fail: a site no browser has opened is not checked."""

import functools
import http.server
import os
import pathlib
import shutil
import tempfile
import threading

import pytest

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"


def unavailable(reason):
    if os.environ.get("QX_REQUIRE_ORACLES") == "1":
        pytest.fail(f"{reason}, and this run requires the browser check (QX_REQUIRE_ORACLES=1)")
    pytest.skip(reason)


@pytest.fixture(scope="module")
def site(build):
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=str(build / "html"))
    handler.log_message = lambda *args: None
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    server.server_close()


@pytest.fixture(scope="module")
def browser():
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError as error:
        unavailable(f"selenium cannot be imported ({error})")
    for program in (CHROMIUM, CHROMEDRIVER):
        if not os.access(program, os.X_OK):
            unavailable(f"{program} is not installed (Debian: apt-get install chromium chromium-driver)")
    profile = tempfile.mkdtemp(prefix="qx-docs-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", "--window-size=1280,900", f"--user-data-dir={profile}"):
        options.add_argument(flag)
    driver = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=options)
    driver.set_page_load_timeout(60)
    yield driver
    driver.quit()
    shutil.rmtree(profile, ignore_errors=True)


@pytest.fixture(scope="module")
def screenshots(build) -> pathlib.Path:
    folder = build / "screenshots"
    folder.mkdir(parents=True, exist_ok=True)
    return folder


def heading(driver):
    from selenium.webdriver.common.by import By
    return driver.find_element(By.CSS_SELECTOR, "article h1").text.rstrip("¶# \n")


@pytest.mark.parametrize("page, shot, title", [
    ("index.html", "index.png", "quorix_engine"),
    ("api/quorix_engine/_core/index.html", "api_core.png", "quorix_engine._core"),
    ("guide/fluid.html", "guide_fluid.png", "Particle fluid"),
])
def test_pages_show_their_headings(browser, site, screenshots, page, shot, title):
    from selenium.webdriver.common.by import By
    browser.get(f"{site}/{page}")
    assert heading(browser) == title
    assert browser.save_screenshot(str(screenshots / shot))
    # Every picture on the page loaded (a broken image has no natural width).
    for image in browser.find_elements(By.CSS_SELECTOR, "article img"):
        assert browser.execute_script("return arguments[0].complete && arguments[0].naturalWidth > 0", image), \
            image.get_attribute("src")


def test_search_box_finds_a_kernel(browser, site, screenshots):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support import expected_conditions as ready
    from selenium.webdriver.support.ui import WebDriverWait

    browser.get(f"{site}/index.html")
    box = browser.find_element(By.CSS_SELECTOR, "form.sidebar-search-container input[name=q]")
    box.send_keys("pbf_step_full", Keys.ENTER)
    WebDriverWait(browser, 60).until(ready.url_contains("search.html"))
    results = WebDriverWait(browser, 60).until(
        ready.presence_of_element_located((By.CSS_SELECTOR, "#search-results ul.search li a")))
    links = [a.get_attribute("href") for a in browser.find_elements(By.CSS_SELECTOR, "#search-results ul.search li a")]
    browser.save_screenshot(str(screenshots / "search_pbf_step_full.png"))
    assert results.is_displayed()
    assert any("quorix_engine._core.pbf_step_full" in link for link in links), links
    # The result leads to the entry.
    target = next(link for link in links if "quorix_engine._core.pbf_step_full" in link)
    browser.get(target)
    entry = browser.find_element(By.ID, "quorix_engine._core.pbf_step_full")
    # The page highlights the search term after it loads, which moves the layout: scroll until
    # the entry stays at the top.
    WebDriverWait(browser, 30).until(lambda driver: abs(driver.execute_script(
        "arguments[0].scrollIntoView({block: 'start'}); return arguments[0].getBoundingClientRect().top",
        entry)) < 80)
    assert entry.is_displayed() and "pbf_step_full" in entry.text
    browser.save_screenshot(str(screenshots / "api_pbf_step_full.png"))
