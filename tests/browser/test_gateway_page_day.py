"""The gateway's page through an operator's day, in a real browser (headless Chromium) against the
real vk37-smsd and the real module emulator on loopback: what a sender wrote kept in its own
direction, no site data allowed, an idle tab's conditional reads, the token line, the layout on a
wide screen, a phone and at 200 %, what a screen reader is told, where the focus goes, what a
token may do, forgetting in every tab, a lost link, and the outbox's pages, filters, detail,
export, expiry, rates and reply.

Skipped, saying why, when Chromium, its driver or Selenium is missing, unless
VK37_REQUIRE_BROWSER=1 (the test command sets it: there a missing browser is a failure). The
axe-core check runs where VK37_AXE_CORE names axe.min.js (Debian has no package of it).
"""

import csv
import io
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import page_rig  # noqa: E402
from page_rig import Browser, Emulator, Gateway  # noqa: E402

Missing = page_rig.browser_missing()
if Missing and os.environ.get("VK37_REQUIRE_BROWSER") == "1":
    raise SystemExit(f"the browser tests must run here, but {Missing}")

if not Missing:
    from selenium.common.exceptions import TimeoutException
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import WebDriverWait

Number = "13800138000"
RightToLeft = "\u202e"
Token = Gateway.Token
ReadToken = "page-read-" + "1" * 40
SendToken = "page-send-" + "2" * 40
AdminToken = "page-admin-" + "3" * 40
Tokens = (f"{Token} send,read,admin,metrics\n{ReadToken} read\n{SendToken} read,send\n"
          f"{AdminToken} read,admin\n")


def cdp(driver, command, params=None):
    """A command of the browser's DevTools protocol, through chromedriver."""
    driver.command_executor._commands.setdefault(
        "executeCdpCommand", ("POST", "/session/$sessionId/goog/cdp/execute"))
    return driver.execute("executeCdpCommand", {"cmd": command, "params": params or {}})["value"]


@unittest.skipIf(Missing, Missing or "")
class OperatorsDay(unittest.TestCase):
    browser = None

    @classmethod
    def setUpClass(cls):
        cls.browser = Browser(1280, 800)
        cls.driver = cls.browser.driver
        frame = cls.driver.execute_script(
            "return [outerWidth - innerWidth, outerHeight - innerHeight]")
        cls.frame = frame

    @classmethod
    def tearDownClass(cls):
        if cls.browser:
            cls.browser.close()

    def setUp(self):
        self.emulator = None
        self.gateway = None
        self.scripts = []
        self.resize(1280, 800)
        cdp(self.driver, "Emulation.setEmulatedMedia", {"features": []})
        self.browser.console()

    def tearDown(self):
        for script in self.scripts:
            cdp(self.driver, "Page.removeScriptToEvaluateOnNewDocument", {"identifier": script})
        self.driver.get("about:blank")
        # A second window a test opened goes with it.
        for handle in self.driver.window_handles[1:]:
            self.driver.switch_to.window(handle)
            self.driver.close()
        self.driver.switch_to.window(self.driver.window_handles[0])
        if self.gateway:
            self.gateway.stop()
        if self.emulator:
            self.emulator.stop()

    # ---- the rig ------------------------------------------------------------------------

    def resize(self, width, height):
        self.driver.set_window_size(width + self.frame[0], height + self.frame[1])

    def start(self, emulator_arguments=(), gateway_arguments=(), tokens=Tokens):
        self.emulator = Emulator(emulator_arguments)
        self.gateway = Gateway(self.emulator.port, gateway_arguments, tokens=tokens)
        self.gateway.wait_for_link("up")

    def wait(self, condition, timeout=10, what="the page to change"):
        try:
            return WebDriverWait(self.driver, timeout, poll_frequency=0.05).until(
                lambda driver: condition())
        except TimeoutException:
            self.fail(f"waited {timeout} s for {what}")

    def find(self, css):
        return self.driver.find_element(By.CSS_SELECTOR, css)

    def js(self, script, *arguments):
        return self.driver.execute_script(script, *arguments)

    def text_of(self, css):
        return self.js("return document.querySelector(arguments[0]).textContent", css)

    def active_id(self):
        return self.driver.switch_to.active_element.get_attribute("id")

    def open_page(self):
        self.driver.get(self.gateway.url + "/")
        self.wait(lambda: self.js("return document.readyState") == "complete")

    def log_in(self, token=Token, typed=None):
        self.open_page()
        self.wait(lambda: self.find("#token").is_displayed(), what="the token prompt")
        self.find("#token").send_keys((typed or token) + Keys.ENTER)
        self.wait(lambda: self.find("#board").is_displayed(), what="the board")
        self.wait(lambda: self.text_of("#scopes") != "—", what="the token's scopes")

    def row_ids(self):
        return self.js("return Array.from(document.querySelectorAll('#outbox-rows tr'),"
                       " r => Number(r.dataset.id))")

    def row_state(self, id):
        return self.js(
            "const r = document.querySelector(`#outbox-rows tr[data-id=\"${arguments[0]}\"]`);"
            "return r ? r.dataset.state : null;", id)

    def wait_row_state(self, id, state, timeout=10):
        self.wait(lambda: self.row_state(id) == state, timeout, f"message {id} shown {state}")

    def api(self, path):
        status, body = self.gateway.request("GET", path)
        self.assertEqual(status, 200, body)
        return body

    def reads(self, part):
        """The page's requests whose address holds `part`, since the timings were cleared:
        [address, status, bytes on the wire]."""
        return self.js(
            "return performance.getEntriesByType('resource')"
            ".filter(e => e.name.includes(arguments[0]))"
            ".map(e => [e.name, e.responseStatus, e.transferSize])", part)

    def assert_console_clean(self, allowed=()):
        entries = [e for e in self.browser.console()
                   if not e["message"].startswith("chrome://")
                   and not any(re.search(pattern, e["message"]) for pattern in allowed)]
        self.assertEqual(entries, [])

    # ---- what the module or a client wrote -------------------------------------------------

    def test_sender_text_isolated(self):
        # A right-to-left override in a number and in texts mirrors nothing around it.
        self.start()
        sent = self.gateway.submit(Number, RightToLeft + "outgoing text")
        self.log_in()
        self.emulator.type(f'sms-at "2027-01-04 07:55:59" {RightToLeft}10086 {RightToLeft}收到')
        self.wait(lambda: self.js("return document.querySelectorAll('#inbox-list li').length") == 1,
                  what="the SMS")
        self.wait(lambda: self.row_state(sent["id"]) is not None, what="the message")
        for css in ["#inbox-list li .from", "#inbox-list li .when bdi", "#inbox-list li .sms",
                    f'#outbox-rows tr[data-id="{sent["id"]}"] td.number bdi',
                    f'#outbox-rows tr[data-id="{sent["id"]}"] td.sms']:
            with self.subTest(css):
                self.assertEqual(self.find(css).value_of_css_property("unicode-bidi"), "isolate")
        # The header's pieces stay in their order, left to right.
        boxes = self.js("return Array.from(document.querySelectorAll('#inbox-list li .head > *'),"
                        " e => e.getBoundingClientRect()).map(r => [r.left, r.right])")
        self.assertGreaterEqual(len(boxes), 3)
        for before, after in zip(boxes, boxes[1:]):
            self.assertLessEqual(before[1], after[0] + 0.5, boxes)
        self.assertEqual(self.text_of("#inbox-list li .when bdi"), "2027-01-04 07:55:59")
        self.assert_console_clean()

    # ---- the token ----------------------------------------------------------------------

    def test_no_site_data(self):
        # The browser refuses site data: the token lives in memory, and the page says a reload
        # will ask again.
        self.start()
        self.scripts.append(cdp(self.driver, "Page.addScriptToEvaluateOnNewDocument", {
            "source": "Object.defineProperty(window, 'sessionStorage', {configurable: true,"
                      " get() { throw new DOMException('site data is blocked',"
                      " 'SecurityError'); }});"})["identifier"])
        self.open_page()
        self.wait(lambda: self.find("#token").is_displayed(), what="the token prompt")
        self.assertTrue(self.find("#storage-note").is_displayed())
        self.find("#token").send_keys(Token + Keys.ENTER)
        self.wait(lambda: self.find("#board").is_displayed(), what="the board")
        self.wait(lambda: self.text_of('#queue [data-state="queued"] .count') == "0",
                  what="the status")
        self.assertTrue(self.find("#storage-note").is_displayed())
        self.assertIn("重新载入页面后需要再次输入", self.text_of("#storage-note"))
        self.driver.refresh()
        self.wait(lambda: self.find("#token").is_displayed(), what="the prompt after a reload")
        self.assert_console_clean()

    def test_token_line(self):
        cases = [
            # (what is typed, the refusal or None)
            ("# a comment line", "这一行是注释，不是令牌。"),
            (f"{Token} send,read,admin,metrics", None),
            (f"  {Token}\tsend,read   # the operator's", None),
            (Token, None),
        ]
        self.start()
        for typed, refusal in cases:
            with self.subTest(typed):
                self.open_page()
                self.js("try { sessionStorage.clear(); } catch (e) {}")
                self.driver.refresh()
                self.wait(lambda: self.find("#token").is_displayed(), what="the token prompt")
                self.find("#token").send_keys(typed + Keys.ENTER)
                if refusal:
                    self.wait(lambda: self.text_of("#token-error") == refusal, what=refusal)
                    self.assertEqual(self.find("#token").get_attribute("value"), "")
                    continue
                self.wait(lambda: self.find("#board").is_displayed(), what="the board")
                self.assertEqual(self.js("return sessionStorage.getItem('vk37-smsd.token')"),
                                 Token)
                # The field is emptied, and the focus is on the board's first heading.
                self.assertEqual(self.find("#token").get_attribute("value"), "")
                self.assertEqual(self.active_id(), "status-title")
        self.assert_console_clean()

    def test_forget_ends_every_tab(self):
        self.start()
        self.log_in()
        first = self.driver.current_window_handle
        self.js("window.open(location.href)")
        self.wait(lambda: len(self.driver.window_handles) == 2, what="the second window")
        second = [h for h in self.driver.window_handles if h != first][0]
        self.driver.switch_to.window(second)
        self.wait(lambda: self.js("return document.readyState") == "complete")
        self.wait(lambda: self.find("#board").is_displayed(), what="the board in the copy")
        self.driver.switch_to.window(first)
        self.find("#forget").click()
        self.wait(lambda: self.find("#token").is_displayed(), what="the prompt after forget")
        self.driver.switch_to.window(second)
        self.wait(lambda: self.find("#token").is_displayed(), what="the second window's prompt")
        self.assertFalse(self.find("#board").is_displayed())
        self.assertIsNone(self.js("return sessionStorage.getItem('vk37-smsd.token')"))
        self.driver.close()
        self.driver.switch_to.window(first)
        self.assert_console_clean()

    def test_scopes(self):
        cases = [
            # (token, scopes shown, form enabled, retry shown, cancel shown)
            (ReadToken, "读取", False, False, False),
            (SendToken, "发送、读取", True, False, True),
            (AdminToken, "读取、管理", False, True, False),
            (Token, "发送、读取、管理、指标", True, True, True),
        ]
        # One message failed, one waiting for its answer, one queued behind it.
        self.start(["--silent"], ["--ack-timeout", "60", "--max-attempts", "1"])
        failed = self.gateway.submit(Number, "失败的")
        self.emulator.wait_for_parts(1)
        self.emulator.type("fail 0")
        self.assertEqual(self.gateway.message(failed["id"], wait=5)["state"], "failed")
        self.gateway.submit(Number, "等回应的")
        self.emulator.wait_for_parts(2)
        queued = self.gateway.submit(Number, "排队的")
        for token, scopes, form, retry, cancel in cases:
            with self.subTest(scopes):
                self.driver.get("about:blank")
                self.log_in(token)
                self.wait(lambda: self.row_state(queued["id"]) == "queued", what="the rows")
                self.assertEqual(self.text_of("#scopes"), scopes)
                self.assertEqual(self.find("#send-button").is_enabled(), form)
                self.assertEqual(self.find("#to").is_enabled(), form)
                self.assertEqual(self.find("#send-denied").is_displayed(), not form)
                self.assertEqual(self.find(f'tr[data-id="{failed["id"]}"] .retry').is_displayed(),
                                 retry)
                self.assertEqual(self.find(f'tr[data-id="{queued["id"]}"] .cancel').is_displayed(),
                                 cancel)
                self.find("#forget").click()
        self.assert_console_clean()

    # ---- an idle tab ------------------------------------------------------------------------

    def test_idle_tab_reads_only_changes(self):
        # Fifty texts of 700 code units: a read that finds nothing changed is answered 304 in a
        # few bytes, whatever the rows hold.
        self.start(["--silent"], ["--ack-timeout", "60"])
        for n in range(50):
            self.gateway.submit(Number, f"{n:03d}" + "长" * 697)
        self.log_in()
        self.wait(lambda: len(self.row_ids()) == 50, what="fifty rows")
        self.js("performance.clearResourceTimings()")
        began = time.time()
        self.wait(lambda: len(self.reads("/v1/messages?order=desc")) >= 2, timeout=15,
                  what="two more reads of the outbox")
        status_reads = self.reads("/v1/status")
        # The module's use is counted by the minute: when a minute ended meanwhile, the status
        # changed once (the part in flight left the last minute's count).
        if int(began // 60) != int(time.time() // 60):
            changed = [read for read in status_reads if read[1] == 200]
            self.assertLessEqual(len(changed), 1, changed)
            status_reads = [read for read in status_reads if read[1] != 200]
        for address, status, size in self.reads("/v1/messages?order=desc") + status_reads:
            self.assertEqual(status, 304, address)
            self.assertLess(size, 1000, address)
        # A change is read whole at the next look.
        added = self.gateway.submit(Number, "新的一条")
        self.wait(lambda: self.row_ids()[:1] == [added["id"]], timeout=10, what="the new row")
        self.assertIn(200, [status for _, status, _ in self.reads("/v1/messages?order=desc")])
        self.assert_console_clean()

    # ---- the layout ---------------------------------------------------------------------------

    def test_layout(self):
        # Long rows in the outbox, a 99-digit sender and raw frames in the inbox: nothing
        # scrolls sideways but the table in its own box, whose state and action columns stay
        # in sight; the inbox starts where it is seen. 640 × 400 is 1280 × 800 at 200 %.
        self.start()
        for n in range(50):
            self.gateway.submit("1" * 20, "长文本" * 232 + f"{n:02d}")
        # One frame at a time: frames the emulator writes back to back may reach the gateway in
        # one read, and a received SMS runs to the end of its read.
        frames = ["sms " + "9" * 99 + " 来自很长的号码"] + ["raw " + "ab" * 4000] * 4
        for n, frame in enumerate(frames):
            self.emulator.type(frame)
            self.wait(lambda: len(self.api("/v1/inbox?limit=100")["messages"]) == n + 1,
                      what=f"inbox entry {n + 1}")
        self.log_in()
        self.wait(lambda: len(self.row_ids()) == 50, what="fifty rows")
        self.wait(lambda: self.js("return document.querySelectorAll('#inbox-list li').length")
                  >= 2, what="the inbox")
        for width, height, inbox_in_sight in [(1280, 800, True), (375, 812, True),
                                              (640, 400, False)]:
            with self.subTest(f"{width}x{height}"):
                self.resize(width, height)
                self.wait(lambda: self.js("return innerWidth") == width, what="the new size")
                self.js("scrollTo(0, 0)")
                page = self.js("return [document.documentElement.scrollWidth, innerWidth,"
                               " document.documentElement.scrollHeight]")
                self.assertLessEqual(page[0], page[1], "the page scrolls sideways")
                self.assertLess(page[2], 30000, "the page is too tall")
                box = self.js("const b = document.getElementById('outbox-box');"
                              "return [b.scrollWidth, b.clientWidth]")
                self.assertLessEqual(box[1], width)
                # The first row's state and actions are in sight without scrolling the box.
                for css in ["td.state", "td.actions"]:
                    left, right = self.js(
                        "const r = document.querySelector('#outbox-rows tr ' + arguments[0])"
                        ".getBoundingClientRect(); return [r.left, r.right]", css)
                    self.assertGreaterEqual(left, 0, css)
                    self.assertLessEqual(right, width + 0.5, css)
                if inbox_in_sight:
                    top = self.js("return document.getElementById('inbox').getBoundingClientRect().top")
                    self.assertLess(top, height - 100, "the inbox starts below the fold")
                # The header's button stays on one line.
                self.assertLess(self.find("#forget").size["height"], 40)
                # The error column has room for words (on a phone each row is a card).
                if width > 640:
                    self.assertGreater(self.js(
                        "return document.querySelector('#outbox-rows td.error')"
                        ".getBoundingClientRect().width"), 100)
        # Long texts and raw frames are cut in the lists, the rest behind 展开.
        self.resize(1280, 800)
        raw = self.find('#inbox-list li[data-kind="unrecognised"] .raw')
        self.assertLess(len(raw.text), 200)
        more = raw.find_element(By.CSS_SELECTOR, "button.more")
        self.assertEqual(more.get_attribute("aria-expanded"), "false")
        more.click()
        self.assertEqual(more.get_attribute("aria-expanded"), "true")
        self.assertGreater(len(self.text_of('#inbox-list li[data-kind="unrecognised"] .full')),
                           7000)
        self.assert_console_clean()

    def test_dark_scheme(self):
        self.start()
        self.log_in()
        light = self.js("return getComputedStyle(document.body).backgroundColor")
        cdp(self.driver, "Emulation.setEmulatedMedia",
            {"features": [{"name": "prefers-color-scheme", "value": "dark"}]})
        dark = self.js("return getComputedStyle(document.body).backgroundColor")
        self.assertEqual(light, "rgb(244, 245, 247)")
        self.assertEqual(dark, "rgb(21, 24, 29)")
        self.assertEqual(self.js("return getComputedStyle(document.getElementById('status'))"
                                 ".color"), "rgb(230, 232, 235)")

    # ---- what a screen reader hears, and the focus -----------------------------------------

    def live_regions(self):
        """The ids of the elements the accessibility tree holds as live regions."""
        ids = set()
        for node in cdp(self.driver, "Accessibility.getFullAXTree")["nodes"]:
            properties = {p["name"]: p["value"].get("value") for p in node.get("properties", [])}
            if properties.get("live") not in ("polite", "assertive") or \
                    "backendDOMNodeId" not in node:
                continue
            described = cdp(self.driver, "DOM.describeNode",
                            {"backendNodeId": node["backendDOMNodeId"]})["node"]
            attributes = described.get("attributes", [])
            named = dict(zip(attributes[::2], attributes[1::2]))
            if named.get("id"):
                ids.add(named["id"])
        return sorted(ids)

    def test_live_regions(self):
        self.start()
        for n in range(18):
            self.emulator.type(f"sms 10086 旧短信{n}")
            # One at a time: the module sends each SMS by itself.
            self.wait(lambda: len(self.api("/v1/inbox?limit=100")["messages"]) == n + 1,
                      what="the old SMS stored")
        self.log_in()
        self.wait(lambda: self.js("return document.querySelectorAll('#inbox-list li').length")
                  == 18, what="the old SMS shown")
        cdp(self.driver, "DOM.getDocument", {"depth": -1})
        # The announcer alone; the errors' alerts are in the tree only while they say something.
        self.assertEqual(self.live_regions(), ["announcer"])
        # Everything the announcer says from now on.
        self.js("window.__said = []; const a = document.getElementById('announcer');"
                "new MutationObserver(() => { if (a.textContent) __said.push(a.textContent); })"
                ".observe(a, {childList: true, characterData: true, subtree: true});")
        said = lambda: self.js("return window.__said")  # noqa: E731
        # Logging in announced none of the old SMS; typing announces nothing.
        self.assertEqual(self.text_of("#announcer"), "")
        self.find("#to").send_keys(Number)
        self.find("#text").send_keys("二十一个字的一条短信，用来试一试这计数器。")
        self.assertEqual(self.text_of("#count"), "21")
        # A new SMS is announced (a barrier: typing came first), and the message just sent, at
        # each change of its state.
        self.emulator.type("sms 10010 您的验证码是1234")
        self.wait(lambda: said() == ["收到10010的短信：您的验证码是1234"],
                  what="the new SMS announced")
        self.find("#send-button").click()
        self.wait(lambda: said()[-1:] == ["第1号短信已发送。"], what="the message's state announced")
        self.assertEqual(said(), ["收到10010的短信：您的验证码是1234", "已提交，第1号短信，共1条。",
                                  "第1号短信已发送。"])
        # An error is an alert of its own, in the tree while it is shown.
        self.find("#to").send_keys("x")
        self.find("#text").send_keys("y")
        self.find("#send-button").click()
        self.wait(lambda: self.text_of("#send-error") != "", what="the refusal")
        self.assertEqual(self.live_regions(), ["announcer", "send-error"])
        self.assert_console_clean()

    def test_focus_stays_in_the_row(self):
        # The message in front waits for an answer; the focus is on 取消 of the one queued
        # behind it when it begins to send: the focus stays in its row.
        self.start(["--silent"], ["--ack-timeout", "60"])
        self.gateway.submit(Number, "第一条")
        self.emulator.wait_for_parts(1)
        second = self.gateway.submit(Number, "第二条")
        self.log_in()
        self.wait(lambda: self.row_state(second["id"]) == "queued", what="the queued row")
        row = f'#outbox-rows tr[data-id="{second["id"]}"]'
        self.js("document.querySelector(arguments[0] + ' .cancel').focus()", row)
        self.emulator.type("ack")
        self.emulator.wait_for_parts(2)
        self.wait(lambda: self.row_state(second["id"]) == "sending", what="the second sending")
        self.assertFalse(self.find(row + " .cancel").is_displayed())
        self.assertEqual(self.js("return document.activeElement.closest('tr')?.dataset.id"),
                         str(second["id"]))
        self.assertEqual(self.driver.switch_to.active_element.text, "详情")
        self.assert_console_clean()

    def test_blank_text_asks(self):
        self.start()
        self.log_in()
        self.find("#to").send_keys(Number)
        self.find("#text").send_keys("   ")
        self.find("#send-button").click()
        self.wait(lambda: self.js("return document.getElementById('confirm').open"),
                  what="the question")
        self.assertEqual(self.text_of("#confirm-text"), "短信内容只有空白字符，仍要发送吗？")
        self.find("#confirm-no").click()
        self.assertEqual(self.api("/v1/messages")["messages"], [])
        self.find("#send-button").click()
        self.wait(lambda: self.js("return document.getElementById('confirm').open"),
                  what="the question again")
        self.find("#confirm-yes").click()
        self.wait(lambda: len(self.api("/v1/messages")["messages"]) == 1, what="the blank sent")
        self.assertEqual(self.api("/v1/messages")["messages"][0]["text"], "   ")
        self.assert_console_clean()

    # ---- the link -----------------------------------------------------------------------------

    def test_failing_webhook_shown(self):
        # An endpoint nobody answers: an admin sees it failing, with its backlog; a token
        # without admin is shown nothing of it.
        folder = self.enterContext(page_rig.tempfile.TemporaryDirectory(prefix="vk37-page-hook-"))
        config = os.path.join(folder, "vk37-smsd.conf")
        with open(config, "w", encoding="utf-8") as f:
            f.write(f"[webhook billing]\nurl = http://127.0.0.1:{page_rig.free_port()}/in\n"
                    f"events = inbox\nsecret-file = {os.path.join(folder, 'billing.secret')}\n"
                    "timeout = 2\n")
        self.start(gateway_arguments=("--config", config))
        self.emulator.type("sms 10086 推送给计费")
        self.wait(lambda: self.gateway.request("GET", "/v1/webhooks")[1]["webhooks"][0]["failing"],
                  what="the endpoint failing")
        self.log_in(ReadToken)
        self.wait(lambda: self.js("return document.querySelectorAll('#inbox-list li').length")
                  == 1, what="the SMS shown")
        self.assertFalse(self.find("#webhook-alarm").is_displayed())
        self.find("#forget").click()
        self.wait(lambda: self.find("#token").is_displayed(), what="the prompt after forget")
        self.log_in(AdminToken)
        self.wait(lambda: self.find("#webhook-alarm").is_displayed(), what="the webhook alarm")
        self.assertRegex(self.text_of("#webhook-alarm"), r"^推送失败：billing（.+；积压 1 条）$")

    def test_link_down_and_back(self):
        self.start()
        self.log_in()
        port = self.emulator.port
        self.emulator.stop()
        self.wait(lambda: self.find("#link").get_attribute("data-link") != "up", timeout=15,
                  what="the link down")
        self.assertTrue(self.find("#link-alarm").is_displayed())
        self.assertEqual(self.find("#link-text").value_of_css_property("color"),
                         "rgba(168, 7, 26, 1)")
        self.assertTrue(self.text_of("#link-text").startswith("模块未连接"))
        self.wait(lambda: re.search(r"（\d{4}-\d\d-\d\d \d\d:\d\d:\d\d）$",
                                    self.text_of("#last-error")), timeout=10,
                  what="the last error with its time")
        self.assertRegex(self.text_of("#link-since"), r"^(未连接|正在连接)，自 \d{4}-")
        self.emulator = Emulator(tcp_port=port)
        self.wait(lambda: self.find("#link").get_attribute("data-link") == "up", timeout=20,
                  what="the link up again")
        self.wait(lambda: self.text_of("#last-error").endswith("，链路已恢复"), what="the error aged")
        self.assertIn("aged", self.find("#last-error").get_attribute("class"))
        self.assertFalse(self.find("#link-alarm").is_displayed())
        self.assertRegex(self.text_of("#link-since"), r"^已连接，自 \d{4}-")
        self.assert_console_clean(allowed=[r"ERR_CONNECTION"])

    # ---- the outbox beyond the latest fifty ---------------------------------------------------

    def test_pages_and_filters(self):
        self.start(["--silent"], ["--ack-timeout", "60"])
        for n in range(120):
            self.gateway.submit("13900000001" if n % 10 == 0 else Number,
                                f"告警 {n}" if n % 7 == 0 else f"日报 {n}")
        for id in range(100, 110):
            self.assertEqual(self.gateway.request("DELETE", f"/v1/messages/{id}")[0], 200)
        ids = lambda path: [m["id"] for m in self.api(path)["messages"]]  # noqa: E731
        self.log_in()
        latest = ids("/v1/messages?order=desc&limit=50")
        self.wait(lambda: self.row_ids() == latest, what="the latest fifty")
        self.assertTrue(self.find("#newer").get_attribute("disabled"))
        # Older pages, as the API gives them after the last row shown.
        self.find("#older").click()
        second = ids(f"/v1/messages?order=desc&limit=50&after={latest[-1]}")
        self.wait(lambda: self.row_ids() == second, what="the second page")
        self.find("#older").click()
        third = ids(f"/v1/messages?order=desc&limit=50&after={second[-1]}")
        self.assertEqual(len(third), 20)
        self.wait(lambda: self.row_ids() == third, what="the third page")
        self.assertTrue(self.find("#older").get_attribute("disabled"))
        self.find("#newer").click()
        self.wait(lambda: self.row_ids() == second, what="the second page again")
        self.find("#newest").click()
        self.wait(lambda: self.row_ids() == latest, what="the latest again")

        cases = [
            # (state, number, search, the ids expected)
            ("cancelled,expired", "", "", ids("/v1/messages?order=desc&state=cancelled,expired")),
            # A whole number: the API's filter; with * for any digits: among the latest 1000.
            ("", "13900000001", "", ids("/v1/messages?order=desc&limit=50&to=13900000001")),
            ("", "*0001", "",
             [m["id"] for m in self.api("/v1/messages?order=desc&limit=1000")["messages"]
              if m["to"].endswith("0001")]),
            ("", "138*", "", ids("/v1/messages?order=desc&limit=50&to=13800138000")),
            ("", "", "告警",
             [m["id"] for m in self.api("/v1/messages?order=desc&limit=1000")["messages"]
              if "告警" in m["text"]][:50]),
            ("queued,sending", "139*1", "告警",
             [m["id"] for m in self.api("/v1/messages?order=desc&limit=1000")["messages"]
              if m["to"] == "13900000001" and "告警" in m["text"]
              and m["state"] in ("queued", "sending")]),
            ("", "", "", latest),
        ]
        for state, number, search, expected in cases:
            with self.subTest(f"{state}|{number}|{search}"):
                self.assertTrue(expected)
                self.driver.find_element(By.CSS_SELECTOR,
                                         f'#filter-state option[value="{state}"]').click()
                for css, value in [("#filter-to", number), ("#filter-search", search)]:
                    self.find(css).clear()
                    self.find(css).send_keys(value)
                self.find("#filter-to").send_keys(Keys.ENTER)
                self.wait(lambda: self.row_ids() == expected, what="the filtered rows")

        # The list shown as CSV: UTF-8 with a byte order mark, the API's values.
        self.js("window.__csv = null; const made = URL.createObjectURL;"
                "URL.createObjectURL = (blob) => { window.__csv = blob; return made(blob); };")
        self.find("#export").click()
        data = self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "window.__csv.arrayBuffer().then(b => done(Array.from(new Uint8Array(b))));")
        data = bytes(data)
        self.assertTrue(data.startswith(b"\xef\xbb\xbf"))
        rows = list(csv.reader(io.StringIO(data[3:].decode("utf-8"), newline="")))
        self.assertEqual(rows[0][:4], ["编号", "对方号码", "短信内容", "状态"])
        shown = self.api("/v1/messages?order=desc&limit=50")["messages"]
        self.assertEqual([int(r[0]) for r in rows[1:]], [m["id"] for m in shown])
        self.assertEqual([(r[1], r[2], r[4], r[13]) for r in rows[1:]],
                         [(m["to"], m["text"], m["state"], m["expires"]) for m in shown])
        self.assert_console_clean()

    def test_detail_expiry_reply_and_rates(self):
        self.start()
        self.log_in()
        # Sent with an hour's expiry.
        self.find("#to").send_keys(Number)
        self.find("#text").send_keys("x" * 75)
        self.driver.find_element(By.CSS_SELECTOR, '#expiry option[value="3600"]').click()
        before = time.time()
        self.find("#send-button").click()
        self.emulator.wait_for_parts(2)
        self.wait(lambda: self.row_state(1) == "sent", what="the message sent")
        message = self.api("/v1/messages/1")
        expires = time.mktime(time.strptime(message["expires"], "%Y-%m-%dT%H:%M:%SZ")) - \
            time.timezone
        self.assertLess(abs(expires - (before + 3600)), 60)
        # Its detail: every part, the times, the priority and the expiry.
        self.find('#outbox-rows tr[data-id="1"] .detail').click()
        self.wait(lambda: self.js("return document.getElementById('detail').open"),
                  what="the detail")
        self.assertEqual(self.active_id(), "detail-close")
        facts = self.text_of("#detail-facts")
        for word in ["普通", "已确认 2，共 2 条", "有效期至"]:
            self.assertIn(word, facts)
        self.assertEqual(self.js("return Array.from(document.querySelectorAll('#detail-parts li'),"
                                 " li => li.textContent)"),
                         ["已确认：" + "x" * 70, "已确认：" + "x" * 5])
        self.find("#detail-close").click()
        self.assertEqual(self.driver.switch_to.active_element.text, "详情")
        # Rates: the message sent in the last minute, and an SMS received.
        self.emulator.type("sms 10086 回执")
        self.wait(lambda: self.text_of("#sent-minute") == "1" and
                  self.text_of("#received-minute") == "1", timeout=15, what="the rates")
        self.assertRegex(self.text_of("#uptime"), r"^自 \d{4}-.*（\d+(秒|分)")
        # Reply: the sender's number in the form, the focus in the text.
        self.find("#inbox-list li .reply").click()
        self.assertEqual(self.find("#to").get_attribute("value"), "10086")
        self.assertEqual(self.active_id(), "text")
        self.assert_console_clean()

    # ---- axe-core -----------------------------------------------------------------------------

    @unittest.skipUnless(os.environ.get("VK37_AXE_CORE"), "VK37_AXE_CORE names no axe.min.js")
    def test_axe(self):
        with open(os.environ["VK37_AXE_CORE"], encoding="utf-8") as f:
            axe = f.read()

        def violations():
            self.js(axe)
            return self.driver.execute_async_script(
                "const done = arguments[arguments.length - 1];"
                "axe.run(document).then(r => done(r.violations.map(v => [v.id,"
                " v.nodes.map(n => n.target.join(' '))])));")

        self.start(["--silent"], ["--ack-timeout", "0.5"])
        self.gateway.submit(Number, "一条不确定的短信")
        self.emulator.type("sms 10086 你好")
        self.emulator.type("raw " + "ab" * 200)
        self.open_page()
        self.wait(lambda: self.find("#token").is_displayed(), what="the token prompt")
        self.find("#token").send_keys("wrong" + Keys.ENTER)
        self.wait(lambda: self.text_of("#token-error") != "", what="the refusal")
        self.assertEqual(violations(), [], "the token prompt")
        self.find("#token").send_keys(Token + Keys.ENTER)
        self.wait(lambda: self.find("#board").is_displayed(), what="the board")
        self.wait(lambda: self.row_state(1) == "uncertain", what="the row")
        for width, height, scheme in [(1280, 800, "light"), (375, 812, "light"),
                                      (1280, 800, "dark"), (375, 812, "dark")]:
            with self.subTest(f"{width}x{height} {scheme}"):
                self.resize(width, height)
                cdp(self.driver, "Emulation.setEmulatedMedia",
                    {"features": [{"name": "prefers-color-scheme", "value": scheme}]})
                self.assertEqual(violations(), [])
        self.find('#outbox-rows tr[data-id="1"] .detail').click()
        self.wait(lambda: self.js("return document.getElementById('detail').open"),
                  what="the detail")
        self.assertEqual(violations(), [], "the detail")
        self.find("#detail-close").click()
        self.emulator.stop()
        self.wait(lambda: self.find("#link-alarm").is_displayed(), timeout=15,
                  what="the link down")
        self.assertEqual(violations(), [], "the link down")
        cdp(self.driver, "Emulation.setEmulatedMedia", {"features": []})


if __name__ == "__main__":
    if Missing:
        print(f"skipped: {Missing}", file=sys.stderr)
        sys.exit(77)
    unittest.main(verbosity=2)
