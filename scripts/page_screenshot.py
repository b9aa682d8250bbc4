"""Takes the picture of the gateway's page for the README: the real vk37-smsd beside the real
module emulator on loopback, a few messages brought into different states by answering (or not)
at the emulator's prompt, two SMS in the inbox, and the page in headless Chromium.

  /usr/bin/python3 scripts/page_screenshot.py OUTPUT.png BUILD_FOLDER

Run by scripts/screenshot.sh --gateway-page. Every process is ended by its PID at the end.
"""

import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "browser"))
import page_rig  # noqa: E402
from page_rig import Browser, Emulator, Gateway  # noqa: E402


def main(output, build):
    os.environ.setdefault("VK37_SMSD", os.path.join(build, "src", "gateway", "vk37-smsd"))
    os.environ.setdefault("VK37_EMULATOR",
                          os.path.join(build, "tools", "module-emulator", "vk37-module-emulator"))
    missing = page_rig.browser_missing()
    if missing:
        sys.exit(f"page_screenshot: {missing}")

    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import WebDriverWait

    emulator = gateway = browser = None
    try:
        browser = Browser()
        driver = browser.driver
        # The picture's size exactly: the window as much taller as its frame takes.
        frame = driver.execute_script("return [outerWidth - innerWidth, outerHeight - innerHeight]")
        driver.set_window_size(1400 + frame[0], 840 + frame[1])
        # The module answers only when told to, at its prompt.
        emulator = Emulator(["--silent"])
        gateway = Gateway(emulator.port, ["--ack-timeout", "6"])
        gateway.wait_for_link("up")
        parts = 0

        def answer(command, count=1):
            nonlocal parts
            for _ in range(count):
                parts += 1
                emulator.wait_for_parts(parts, timeout=20)
                if command:
                    emulator.type(command)

        sent = gateway.submit("13800138000", "服务器 db-01 磁盘使用率 91%，请尽快处理。")
        answer("ack")
        gateway.message(sent["id"], wait=5)
        long = gateway.submit(
            "13912345678",
            "【巡检日报】12月24日：全部 48 台服务器在线；备份任务 36 项成功；"
            "证书 3 张将在 30 天内到期（mail、vpn、api），请安排更新。\n详情见运维平台。")
        answer("ack", 2)
        gateway.message(long["id"], wait=5)
        failed = gateway.submit("13700000000", "机房温度 31℃，空调 2 号机组告警。")
        answer("fail 0")
        gateway.message(failed["id"], wait=5)
        uncertain = gateway.submit("13600000000", "数据库主从切换完成，请确认业务正常。")
        answer(None)
        gateway.message(uncertain["id"], wait=10)  # no answer: uncertain when the time is up
        gateway.submit("13800138000", "db-01 磁盘使用率已降至 72%。")
        gateway.submit("13800138000", "今晚 22:00 例行维护，预计 30 分钟。")
        emulator.type("sms 10086 您的话费余额为 35.20 元。")
        emulator.type("sms 13800138000 收到，正在处理。\\r\\n——值班 张工")
        answer(None)  # after the quiet time, the next message goes out and waits
        gateway.wait_for_link("up")

        driver.get(gateway.url + "/")
        wait = WebDriverWait(driver, 15, poll_frequency=0.05)
        wait.until(lambda d: d.find_element(By.ID, "token").is_displayed())
        driver.find_element(By.ID, "token").send_keys(Gateway.Token + Keys.ENTER)
        wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#outbox-rows tr")) == 6)
        wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#inbox-list li")) == 2)
        wait.until(lambda d: d.find_element(By.ID, "lamp").get_attribute("alt") == "网络状态：已连接")
        driver.find_element(By.ID, "to").send_keys("13800138000")
        driver.find_element(By.ID, "text").send_keys("今晚维护已完成，服务恢复正常。")
        driver.execute_script("document.activeElement.blur()")
        os.makedirs(os.path.dirname(os.path.abspath(output)), exist_ok=True)
        driver.save_screenshot(output)
        print(f"{output}: the gateway's page, 1400 x 840")
    finally:
        if browser:
            browser.close()
        if gateway:
            gateway.stop()
        if emulator:
            emulator.stop()


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: page_screenshot.py OUTPUT.png BUILD_FOLDER")
    main(sys.argv[1], sys.argv[2])
