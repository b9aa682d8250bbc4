"""What an idle tab of the gateway's page costs: requests and bytes received a minute, with the
outbox full of long texts (50 messages of 700 code units), the tab seen and hidden, beside the
same page with its conditional requests turned off (its reads sent without If-None-Match), in the
same run. The real vk37-smsd and module emulator on loopback, headless Chromium; figures from the
browser's own resource timings (bytes received: headers and body as they came).

  /usr/bin/python3 bench/page_idle_bench.py [--seconds S] [--build DIR]

S seconds for each of the three rounds (default 60); DIR the build folder (default
build/default). Every process is ended by its PID at the end.
"""

import argparse
import os
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "browser"))
import page_rig  # noqa: E402
from page_rig import Browser, Emulator, Gateway  # noqa: E402

Hide = ("window.__visibility = 'hidden';"
        "Object.defineProperty(document, 'visibilityState',"
        "                      {configurable: true, get: () => window.__visibility});"
        "document.dispatchEvent(new Event('visibilitychange'));")
# The reference: every read asks for the whole answer.
Unconditional = ("const fetched = window.fetch; window.fetch = (path, init) => {"
                 " if (init && init.headers) delete init.headers['If-None-Match'];"
                 " return fetched(path, init); };")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--build", default="build/default")
    options = parser.parse_args()
    os.environ.setdefault("VK37_SMSD", os.path.join(options.build, "src", "gateway", "vk37-smsd"))
    os.environ.setdefault("VK37_EMULATOR", os.path.join(
        options.build, "tools", "module-emulator", "vk37-module-emulator"))
    missing = page_rig.browser_missing()
    if missing:
        sys.exit(f"page_idle_bench: {missing}")
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import WebDriverWait

    emulator = gateway = browser = None
    try:
        emulator = Emulator()
        gateway = Gateway(emulator.port)
        gateway.wait_for_link("up")
        for n in range(50):
            gateway.submit("13800138000", f"{n:03d}" + "长" * 697)
        browser = Browser(1280, 800)
        driver = browser.driver
        # The messages are sent by now: the tab is idle from the start of each round.
        for n in range(50):
            gateway.message(n + 1, wait=10)

        def round(name, before_login="", hide=False):
            driver.get(gateway.url + "/")
            driver.execute_script("sessionStorage.clear()")  # the round before's token
            driver.refresh()
            wait = WebDriverWait(driver, 15, poll_frequency=0.05)
            wait.until(lambda d: d.find_element(By.ID, "token").is_displayed())
            if before_login:
                driver.execute_script(before_login)
            driver.find_element(By.ID, "token").send_keys(Gateway.Token + Keys.ENTER)
            wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#outbox-rows tr")) == 50)
            if hide:
                driver.execute_script(Hide)
            time.sleep(1)
            driver.execute_script("performance.setResourceTimingBufferSize(100000);"
                                  "performance.clearResourceTimings()")
            time.sleep(options.seconds)
            entries = driver.execute_script(
                "return performance.getEntriesByType('resource')"
                ".filter(e => e.name.includes('/v1/')).map(e => e.transferSize)")
            minutes = options.seconds / 60
            print(f"{name:<34} {len(entries) / minutes:8.1f} requests/min "
                  f"{sum(entries) / minutes / 1024:10.1f} KB/min")
            return sum(entries) / minutes

        print(f"an idle tab, 50 texts of 700 code units in the outbox, {options.seconds:g} s a round")
        seen = round("seen, conditional")
        hidden = round("hidden, conditional", hide=True)
        reference = round("seen, reference (unconditional)", Unconditional)
        if seen:
            print(f"reference / conditional (seen): {reference / seen:.1f} times the bytes")
        print(f"hidden / seen: {hidden / seen if seen else 0:.2f} of the bytes")
    finally:
        if browser:
            browser.close()
        if gateway:
            gateway.stop()
        if emulator:
            emulator.stop()


if __name__ == "__main__":
    main()
