"""The gateway's page in a real browser (headless Chromium), against the real vk37-smsd and the
real module emulator on loopback: the token prompt, sending from the form to the exact frames on
the module's side, the inbox's live updates, SMS text shown as text and nothing run, retry and
cancel, and the lamp.

Skipped, saying why, when Chromium, its driver or Selenium is missing, unless
VK37_REQUIRE_BROWSER=1 (the test command sets it: there a missing browser is a failure).
"""

import json
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import page_rig  # noqa: E402
from page_rig import Browser, Emulator, Gateway, send_frame  # noqa: E402

Missing = page_rig.browser_missing()
if Missing and os.environ.get("VK37_REQUIRE_BROWSER") == "1":
    raise SystemExit(f"the browser tests must run here, but {Missing}")

if not Missing:
    from selenium.common.exceptions import TimeoutException
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import WebDriverWait

# The window's texts, which the page shows as they are.
LampOn = "网络状态：已连接"
LampOff = "网络状态：未连接"
MessageTooLong = "短信内容超过700字，无法发送！"
TooManyParts = "短信内容需要超过10条才能发出（每条最多70个字符，换行算2个），无法发送。"
WrongToken = "令牌不正确，请重新输入。"

Number = "13800138000"


def window_line_breaks(text):
    return re.sub(r"\r\n|\r|\n|\u2028|\u2029", "\r\n", text)


def split_parts(text):
    """The parts as the gateway cuts a text (line breaks CR LF already), in UTF-16 code units;
    None beyond ten."""
    units = text.encode("utf-16-le", "surrogatepass")
    units = [units[i:i + 2] for i in range(0, len(units), 2)]
    parts, start = [], 0
    while True:
        length = min(70, len(units) - start)
        end = start + length
        if end < len(units):
            last = int.from_bytes(units[end - 1], "little")
            after = int.from_bytes(units[end], "little")
            if 0xD800 <= last <= 0xDBFF and 0xDC00 <= after <= 0xDFFF:
                length -= 1
        if len(parts) == 10:
            return None
        parts.append(b"".join(units[start:start + length]).decode("utf-16-le", "surrogatepass"))
        start += length
        if start >= len(units):
            return parts


@unittest.skipIf(Missing, Missing or "")
class GatewayPage(unittest.TestCase):
    browser = None

    @classmethod
    def setUpClass(cls):
        cls.browser = Browser()
        cls.driver = cls.browser.driver

    @classmethod
    def tearDownClass(cls):
        if cls.browser:
            cls.browser.close()

    def setUp(self):
        self.emulator = None
        self.gateway = None
        self.browser.console()  # what an earlier test left is not this one's

    def tearDown(self):
        # The page goes before its gateway, so that its calls to a gateway gone are not on the
        # next test's console.
        self.driver.get("about:blank")
        if self.gateway:
            self.gateway.stop()
        if self.emulator:
            self.emulator.stop()

    # ---- the rig ------------------------------------------------------------------------

    def start(self, emulator_arguments=(), gateway_arguments=()):
        self.emulator = Emulator(emulator_arguments)
        self.gateway = Gateway(self.emulator.port, gateway_arguments)
        self.gateway.wait_for_link("up")

    def wait(self, condition, timeout=10, what="the page to change"):
        try:
            return WebDriverWait(self.driver, timeout, poll_frequency=0.05).until(
                lambda driver: condition())
        except TimeoutException:
            self.fail(f"waited {timeout} s for {what}")

    def find(self, css):
        return self.driver.find_element(By.CSS_SELECTOR, css)

    def text_of(self, css):
        return self.driver.execute_script(
            "return document.querySelector(arguments[0]).textContent", css)

    def open_page(self):
        self.driver.get(self.gateway.url + "/")
        self.wait(lambda: self.driver.execute_script("return document.readyState") == "complete")

    def log_in(self, token=None):
        self.open_page()
        self.wait(lambda: self.find("#token").is_displayed(), what="the token prompt")
        self.find("#token").send_keys((token or Gateway.Token) + Keys.ENTER)
        self.wait(lambda: self.find("#board").is_displayed(), what="the board")

    def set_text(self, text):
        """The message's text as if typed (any code unit, which send_keys cannot give)."""
        units = text.encode("utf-16-le", "surrogatepass")
        units = [int.from_bytes(units[i:i + 2], "little") for i in range(0, len(units), 2)]
        # As code units: WebDriver's JSON would not carry a lone surrogate.
        self.driver.execute_script(
            "const t = document.getElementById('text');"
            "t.value = String.fromCharCode(...arguments[0]);"
            "t.dispatchEvent(new Event('input', {bubbles: true}));", units)

    def row(self, id):
        return self.find(f'#outbox-rows tr[data-id="{id}"]')

    def row_state(self, id):
        return self.driver.execute_script(
            "const r = document.querySelector(`#outbox-rows tr[data-id=\"${arguments[0]}\"]`);"
            "return r ? r.dataset.state : null;", id)

    def wait_row_state(self, id, state, timeout=10):
        self.wait(lambda: self.row_state(id) == state, timeout, f"message {id} shown {state}")

    def confirm(self, yes):
        self.wait(lambda: self.driver.execute_script(
            "return document.getElementById('confirm').open"), what="the confirmation")
        self.assertEqual(self.driver.switch_to.active_element.get_attribute("id"), "confirm-no")
        self.find("#confirm-yes" if yes else "#confirm-no").click()
        self.wait(lambda: not self.driver.execute_script(
            "return document.getElementById('confirm').open"), what="the confirmation to close")

    def messages(self):
        return self.gateway.request("GET", "/v1/messages?order=asc")[1]["messages"]

    def assert_console_clean(self, allowed=()):
        """Nothing on the console: no error, no warning, no refusal of the content policy."""
        entries = [e for e in self.browser.console()
                   if not e["message"].startswith("chrome://")  # the browser's own pages
                   and not any(re.search(pattern, e["message"]) for pattern in allowed)]
        self.assertEqual(entries, [])

    # ---- the tests ----------------------------------------------------------------------

    def test_token_prompt(self):
        self.start()
        self.open_page()
        self.wait(lambda: self.find("#token").is_displayed(), what="the token prompt")
        self.assertFalse(self.find("#board").is_displayed())
        self.assertEqual(self.driver.switch_to.active_element.get_attribute("id"), "token")

        # A wrong token, typed and sent with Enter: refused, said so, asked again, not kept.
        self.find("#token").send_keys("not-the-token" + Keys.ENTER)
        self.wait(lambda: self.text_of("#token-error") == WrongToken, what="the refusal")
        self.assertTrue(self.find("#token").is_displayed())
        self.assertEqual(self.find("#token").get_attribute("value"), "")
        self.assertEqual(self.find("#token").get_attribute("aria-invalid"), "true")
        self.assertIsNone(self.driver.execute_script(
            "return sessionStorage.getItem('vk37-smsd.token')"))
        self.assertFalse(self.find("#board").is_displayed())

        # The right one: the board, the token kept in the tab's session storage, never in the
        # address.
        self.find("#token").send_keys(Gateway.Token + Keys.ENTER)
        self.wait(lambda: self.find("#board").is_displayed(), what="the board")
        self.assertEqual(self.driver.execute_script(
            "return sessionStorage.getItem('vk37-smsd.token')"), Gateway.Token)
        self.assertNotIn(Gateway.Token, self.driver.current_url)
        self.assertEqual(self.text_of("#token-error"), "")

        # A reload asks no more.
        self.driver.refresh()
        self.wait(lambda: self.find("#board").is_displayed(), what="the board after a reload")
        self.assertFalse(self.find("#token").is_displayed())

        # Forget: the token goes, and what the board showed with it.
        self.find("#forget").click()
        self.wait(lambda: self.find("#token").is_displayed(), what="the prompt after forget")
        self.assertIsNone(self.driver.execute_script(
            "return sessionStorage.getItem('vk37-smsd.token')"))
        self.assertFalse(self.find("#board").is_displayed())
        self.assertEqual(self.text_of("#token-error"), "")

        # A token withdrawn from the file while the page runs: the next call is refused and the
        # page asks again.
        self.find("#token").send_keys(Gateway.Token + Keys.ENTER)
        self.wait(lambda: self.find("#board").is_displayed(), what="the board")
        with open(self.gateway.token_file, "w") as f:
            f.write("another-token-" + "0" * 32 + " send,read\n")
        self.gateway.process.send_signal(page_rig.signal.SIGHUP)
        self.wait(lambda: self.find("#token").is_displayed(), what="the prompt after a refusal")
        self.assertEqual(self.text_of("#token-error"), WrongToken)

        self.assertFalse(any(Gateway.Token in line for line in self.gateway.log.all()))
        # The browser reports each refused call (401) as a failed resource; nothing else.
        self.assert_console_clean(allowed=[r"status of 401"])

    def test_send_form_to_the_module(self):
        self.start()
        self.log_in()
        # Every control has a name a screen reader says.
        for control in self.driver.find_elements(
                By.CSS_SELECTOR, "#board input, #board textarea, #board select, #board button"):
            if control.is_displayed():
                self.assertNotEqual(control.accessible_name.strip(), "",
                                    control.get_attribute("outerHTML"))
        self.assertEqual(self.find("#lamp").accessible_name, LampOn)

        # Three parts: a surrogate pair where the first cut would fall opens the second part;
        # a line break counts two.
        text = "x" * 69 + "\U0001F600" + "告警：服务器磁盘空间不足，" * 5 + "\n" + \
            "请尽快处理。详见监控页面。" * 2
        outgoing = window_line_breaks(text)
        parts = split_parts(outgoing)
        units = len(outgoing.encode("utf-16-le", "surrogatepass")) // 2
        self.assertTrue(141 <= units <= 210 and len(parts) == 3, (units, len(parts)))

        self.find("#to").send_keys(Number)
        self.set_text(text)
        self.assertEqual(self.text_of("#count"), str(units))
        self.assertEqual(self.text_of("#parts"), "共3条")
        self.find("#send-button").click()

        frames = self.emulator.wait_for_parts(3)
        self.assertEqual(frames, [send_frame(Number, part) for part in parts])
        [message] = self.messages()
        self.wait_row_state(message["id"], "sent")
        row = self.row(message["id"])
        self.assertEqual(row.find_element(By.CSS_SELECTOR, "td.parts").text, "3/3")
        self.assertEqual(row.find_element(By.CSS_SELECTOR, "td.state").text, "已发送")
        self.assertEqual(self.text_of("#text"), "")
        self.assertEqual(self.text_of("#count"), "0")
        self.wait(lambda: self.text_of('#queue [data-state="sent"] .count') == "1",
                  what="the queue's count of sent messages")
        self.assert_console_clean()

    def test_send_form_by_keyboard(self):
        self.start()
        self.log_in()
        self.find("#to").send_keys(Number + Keys.TAB)
        self.assertEqual(self.driver.switch_to.active_element.get_attribute("id"), "text")
        # Enter in the text is a line break, which counts two.
        self.driver.switch_to.active_element.send_keys("第一行" + Keys.ENTER + "第二行")
        self.assertEqual(self.text_of("#count"), "8")
        self.driver.switch_to.active_element.send_keys(Keys.TAB)
        self.assertEqual(self.driver.switch_to.active_element.get_attribute("id"), "priority")
        self.driver.switch_to.active_element.send_keys(Keys.TAB)
        self.assertEqual(self.driver.switch_to.active_element.get_attribute("id"), "expiry")
        self.driver.switch_to.active_element.send_keys(Keys.TAB)
        self.assertEqual(self.driver.switch_to.active_element.get_attribute("id"), "send-button")
        self.driver.switch_to.active_element.send_keys(Keys.ENTER)
        self.assertEqual(self.emulator.wait_for_parts(1), [send_frame(Number, "第一行\r\n第二行")])
        [message] = self.messages()
        self.wait_row_state(message["id"], "sent")
        self.assert_console_clean()

    def test_send_form_rules(self):
        # What the page refuses before sending, as the gateway would; what it lets through, the
        # gateway takes, with the parts the page counted.
        pair = "\U0001F600"
        cases = [
            # (what, number, text, shown count, shown parts, refusal or None)
            ("empty number", "", "hello", "5", "共1条", "对方号码必须是1到20位数字，可以“+”开头。"),
            ("a letter in the number", "1380013800a", "hello", "5", "共1条",
             "对方号码必须是1到20位数字，可以“+”开头。"),
            ("twenty-one digits", "1" * 21, "hello", "5", "共1条",
             "对方号码必须是1到20位数字，可以“+”开头。"),
            ("a plus alone", "+", "hello", "5", "共1条", "对方号码必须是1到20位数字，可以“+”开头。"),
            ("empty text", Number, "", "0", "共0条", "短信内容不能为空。"),
            ("701 code units", Number, "x" * 701, "701", "超过10条", MessageTooLong),
            # Within 700 code units, but eleven parts: said as the gateway says it.
            ("700 with a pair at the first cut: eleven parts", Number,
             "x" * 69 + pair + "x" * 629, "700", "超过10条", TooManyParts),
            ("a line break making 701", Number, "x" * 350 + "\n" + "x" * 349, "701", "超过10条",
             MessageTooLong),
            ("CR and CR LF count two as LF does", Number, "a\rb\r\nc\nd", "10", "共1条", None),
            ("a line break making 700: ten parts", Number, "x" * 349 + "\n" + "x" * 349, "700",
             "共10条", None),
            ("a plus and twenty digits, seventy code units", "+" + "1" * 20, "y" * 70, "70",
             "共1条", None),
            ("seventy-one code units", Number, "y" * 71, "71", "共2条", None),
            ("a pair at the cut", Number, "z" * 69 + pair + "z", "72", "共2条", None),
            ("a lone surrogate", Number, "a\ud800b", "3", "共1条", None),
        ]
        self.start()
        self.log_in()
        for what, number, text, count, parts, refusal in cases:
            with self.subTest(what):
                before = len(self.messages())
                self.driver.execute_script(
                    "document.getElementById('send-error').textContent = ''")
                to = self.find("#to")
                to.clear()
                to.send_keys(number)
                self.set_text(text)
                self.assertEqual(self.text_of("#count"), count)
                self.assertEqual(self.text_of("#parts"), parts)
                self.find("#send-button").click()
                if refusal:
                    self.wait(lambda: self.text_of("#send-error") == refusal, what=refusal)
                    field = "to" if "号码" in refusal else "text"
                    self.assertEqual(self.find("#" + field).get_attribute("aria-invalid"), "true")
                    # A later barrier: a message that is let through arrives alone.
                    continue
                self.wait(lambda: self.text_of("#send-result").startswith("已提交"),
                          what="the submission's answer")
                after = self.messages()
                self.assertEqual(len(after), before + 1)
                self.assertEqual(after[-1]["to"], number)
                self.assertEqual(after[-1]["text"], window_line_breaks(text))
                self.assertEqual(f"共{after[-1]['parts']}条", parts)
        # Only the messages let through reached the gateway.
        self.assertEqual(len(self.messages()), sum(1 for case in cases if case[5] is None))
        self.assert_console_clean()

    def test_counter_cuts_as_the_gateway(self):
        # The count as the text is typed, against the cases the gateway's own cut is tested with.
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gateway",
                               "text_parts.json"), encoding="utf-8") as table:
            cases = json.load(table)["cases"]
        self.start()
        self.log_in()
        for case in cases:
            with self.subTest(case["what"]):
                self.set_text("".join(piece * times for piece, times in case["text"]))
                ends = case["ends"]
                self.assertEqual(self.text_of("#parts"),
                                 "超过10条" if ends is None else f"共{len(ends)}条")
        self.assert_console_clean()

    def test_inbox_updates_without_reload(self):
        self.start()
        self.log_in()
        self.wait(lambda: self.find("#inbox-empty").is_displayed(), what="the empty inbox")
        self.driver.execute_script("window.__notReloaded = true")
        for n, text in enumerate(["你好，这是第一条测试短信", "第二条"], 1):
            typed = time.monotonic()
            self.emulator.type(f"sms 10086 {text}")
            self.wait(lambda: len(self.driver.find_elements(By.CSS_SELECTOR, "#inbox-list li")) == n,
                      timeout=5, what=f"inbox entry {n}")
            print(f"inbox entry {n} shown {time.monotonic() - typed:.3f} s after it was typed",
                  file=sys.stderr)
            newest = self.find("#inbox-list li")
            self.assertEqual(newest.find_element(By.CSS_SELECTOR, ".sms").text, text)
            self.assertEqual(newest.find_element(By.CSS_SELECTOR, ".from").text, "10086")
        self.assertTrue(self.driver.execute_script("return window.__notReloaded === true"))
        self.assertFalse(self.find("#inbox-empty").is_displayed())
        self.assert_console_clean()

    def test_hidden_tab(self):
        # A hidden tab reads the inbox without waiting on it (and then sleeps); shown again, it
        # asks at once, and the long poll is back.
        self.start()
        self.log_in()
        self.wait(lambda: self.find("#inbox-empty").is_displayed(), what="the empty inbox")
        reads = ("return performance.getEntriesByType('resource').map(e => e.name)"
                 ".filter(n => n.includes(arguments[0]))")
        self.driver.execute_script(
            "window.__visibility = 'hidden';"
            "Object.defineProperty(document, 'visibilityState',"
            "                      {configurable: true, get: () => window.__visibility});"
            "document.dispatchEvent(new Event('visibilitychange'));"
            "performance.clearResourceTimings();")
        # The long poll under way when the tab was hidden answers with the SMS; the next read,
        # hidden, does not wait.
        self.emulator.type("sms 10086 while hidden")
        self.wait(lambda: len(self.driver.find_elements(By.CSS_SELECTOR, "#inbox-list li")) == 1,
                  what="the SMS that ended the long poll")
        self.wait(lambda: any("wait=0" in n for n in self.driver.execute_script(reads, "/v1/inbox")),
                  what="a hidden tab's read of the inbox")
        # The status and the outbox read once more, hidden: then the hidden tab's long pause.
        self.wait(lambda: self.driver.execute_script(reads, "/v1/messages?"),
                  what="a hidden tab's read of the outbox")

        # Shown again: the status at once, not after the pause, and an SMS appears at once too.
        self.driver.execute_script(
            "performance.clearResourceTimings(); window.__visibility = 'visible';"
            "document.dispatchEvent(new Event('visibilitychange'));")
        self.wait(lambda: self.driver.execute_script(reads, "/v1/status"), timeout=5,
                  what="the status read when the tab is shown")
        self.emulator.type("sms 10086 shown again")
        self.wait(lambda: len(self.driver.find_elements(By.CSS_SELECTOR, "#inbox-list li")) == 2,
                  timeout=5, what="the SMS after the tab is shown")
        self.assert_console_clean()

    def test_markup_shown_as_text(self):
        self.start()
        self.log_in()
        title = self.driver.title
        markup = ('<script>window.__canary="script";document.title="x"</script>'
                  '<img src=x onerror="window.__canary=\'img\';document.title=\'x\'">'
                  '<b>bold</b> &amp; &lt;')
        # As an SMS from the module, with a line break in it ...
        self.emulator.type("sms 10086 " + markup.replace("\\", "\\\\") + "\\r\\nsecond line")
        # ... and as a message in the outbox.
        sent = self.gateway.submit(Number, markup + "\nsecond line")
        self.wait(lambda: self.driver.find_elements(By.CSS_SELECTOR, "#inbox-list li"),
                  what="the SMS in the inbox")
        self.wait(lambda: self.row_state(sent["id"]) is not None, what="the message in the outbox")

        [entry] = self.gateway.request("GET", "/v1/inbox")[1]["messages"]
        self.assertEqual(entry["text"], markup + "\r\nsecond line")
        for css, expected in [("#inbox-list li .sms", entry["text"]),
                              (f'#outbox-rows tr[data-id="{sent["id"]}"] td.sms', sent["text"])]:
            shown = self.find(css)
            self.assertEqual(self.text_of(css), expected)
            self.assertEqual(shown.find_elements(By.CSS_SELECTOR, "*"), [])  # no element in it
            self.assertEqual(shown.value_of_css_property("white-space"), "pre-wrap")
            # Rendered on two lines.
            self.assertEqual(shown.text, markup + "\nsecond line")
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, "main img, main script, main b"), [])
        # Nothing ran: give an image's error time to fire, then look at the canary.
        self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1]; setTimeout(done, 300);")
        self.assertIsNone(self.driver.execute_script("return window.__canary ?? null"))
        self.assertEqual(self.driver.title, title)
        self.assert_console_clean()

    def test_retry_uncertain(self):
        # The module never answers by itself; the answer comes from its operator's "ack".
        self.start(["--silent"], ["--ack-timeout", "0.5"])
        self.log_in()
        self.find("#to").send_keys(Number)
        self.set_text("重启数据库")
        self.find("#send-button").click()
        self.emulator.wait_for_parts(1)
        [message] = self.messages()
        id = message["id"]
        self.wait_row_state(id, "uncertain")
        row = self.row(id)
        retry = row.find_element(By.CSS_SELECTOR, "button.retry")
        self.assertTrue(retry.is_displayed())
        self.assertFalse(row.find_element(By.CSS_SELECTOR, "button.cancel").is_displayed())

        # Asked once; turned down, nothing happens.
        retry.click()
        self.assertIn("可能已经发出", self.text_of("#confirm-note"))
        self.confirm(False)
        self.assertEqual(self.gateway.message(id)["state"], "uncertain")

        # Confirmed: queued again, the same part goes out once more (after the link's quiet
        # time), and the module's answer makes it sent.
        row.find_element(By.CSS_SELECTOR, "button.retry").click()
        self.confirm(True)
        frames = self.emulator.wait_for_parts(2, timeout=20)
        self.assertEqual(frames, [send_frame(Number, "重启数据库")] * 2)
        self.emulator.type("ack")
        self.wait_row_state(id, "sent", timeout=10)
        self.assertEqual(self.gateway.message(id)["state"], "sent")
        self.assertEqual(len(self.emulator.parts()), 2)
        self.assert_console_clean()

    def test_cancel_queued(self):
        # The first message waits for an answer that never comes; the second, to the same
        # number, stays queued behind it.
        self.start(["--silent"], ["--ack-timeout", "60"])
        first = self.gateway.submit(Number, "第一条")
        self.emulator.wait_for_parts(1)
        second = self.gateway.submit(Number, "第二条")
        self.log_in()
        self.wait_row_state(second["id"], "queued")
        self.assertEqual(self.row_state(first["id"]), "sending")
        row = self.row(second["id"])
        self.assertFalse(row.find_element(By.CSS_SELECTOR, "button.retry").is_displayed())

        # By keyboard alone: Enter on 取消 asks, Escape turns it down ...
        cancel = row.find_element(By.CSS_SELECTOR, "button.cancel")
        cancel.send_keys(Keys.ENTER)
        self.wait(lambda: self.driver.execute_script(
            "return document.getElementById('confirm').open"), what="the confirmation")
        self.assertEqual(self.driver.switch_to.active_element.get_attribute("id"), "confirm-no")
        self.driver.switch_to.active_element.send_keys(Keys.ESCAPE)
        self.wait(lambda: not self.driver.execute_script(
            "return document.getElementById('confirm').open"), what="the confirmation to close")
        self.assertEqual(self.gateway.message(second["id"])["state"], "queued")
        # ... and Tab to 确定, then Enter, cancels.
        cancel.send_keys(Keys.ENTER)
        self.wait(lambda: self.driver.execute_script(
            "return document.getElementById('confirm').open"), what="the confirmation")
        self.driver.switch_to.active_element.send_keys(Keys.TAB)
        self.assertEqual(self.driver.switch_to.active_element.get_attribute("id"), "confirm-yes")
        self.driver.switch_to.active_element.send_keys(Keys.ENTER)
        self.wait_row_state(second["id"], "cancelled")
        self.assertEqual(self.gateway.message(second["id"])["state"], "cancelled")
        self.assertFalse(row.find_element(By.CSS_SELECTOR, "button.cancel").is_displayed())
        self.assertEqual(self.row_state(first["id"]), "sending")
        self.assert_console_clean()

    def test_lamp_follows_the_link(self):
        self.start()
        self.log_in()
        lamp = self.find("#lamp")
        self.wait(lambda: lamp.get_attribute("alt") == LampOn, what="the lamp on")
        self.assertTrue(lamp.get_attribute("src").endswith("/lamp_on.svg"))
        self.assertEqual(self.driver.execute_script("return arguments[0].naturalWidth", lamp), 16)
        self.emulator.stop()
        self.wait(lambda: lamp.get_attribute("src").endswith("/lamp_off.svg"), timeout=10,
                  what="the lamp off")
        self.assertIn(lamp.get_attribute("alt"), [LampOff, "网络状态：正在连接"])
        self.wait(lambda: self.driver.execute_script(
            "return arguments[0].complete && arguments[0].naturalWidth", lamp) == 16,
            what="the picture loaded")
        self.assert_console_clean()

    def test_pool_lamps_and_rows(self):
        # Two modules: a lamp and a row each; an admin pauses one; a module gone turns its lamp off.
        self.emulator = Emulator()
        second = Emulator()
        try:
            self.gateway = Gateway(None, [
                "--module", f"cm1=127.0.0.1:{self.emulator.port},limit=5/h",
                "--module", f"cm2=127.0.0.1:{second.port}"])
            deadline = time.monotonic() + 15
            while any(m["link"] != "up" for m in self.gateway.request("GET", "/v1/modules")[1]["modules"]):
                self.assertLess(time.monotonic(), deadline, "the modules' links did not come up")
                time.sleep(0.1)
            sent = self.gateway.submit("13800138000", "through the pool")
            self.assertEqual(self.gateway.message(sent["id"], wait=10)["state"], "sent")
            self.log_in()
            self.wait(lambda: self.find("#modules").is_displayed(), what="the modules")
            rows = lambda: self.driver.execute_script(
                "return [...document.querySelectorAll('#module-rows tr')].map((r) => ["
                "r.dataset.module, r.dataset.state, r.querySelector('.module-lamp').getAttribute('src'),"
                "r.querySelector('.module-lamp').alt, r.children[4].textContent])")
            self.wait(lambda: [r[0] for r in rows()] == ["cm1", "cm2"], what="a row per module")
            self.assertEqual([r[2] for r in rows()], ["/lamp_on.svg", "/lamp_on.svg"])
            self.assertEqual(rows()[0][3], "模块cm1：已连接")
            self.assertEqual(rows()[0][4], "每小时 1/5")  # cm1, idle longest, sent it
            self.assertEqual(rows()[1][4], "不限")

            self.find('#module-rows tr[data-module="cm1"] button.module-pause').click()
            self.wait(lambda: rows()[0][1] == "paused", what="cm1 shown paused")
            self.assertEqual(self.gateway.request("GET", "/v1/modules")[1]["modules"][0]["state"], "paused")
            self.assertEqual(self.text_of('#module-rows tr[data-module="cm1"] td:nth-child(2)'), "已暂停")
            self.find('#module-rows tr[data-module="cm1"] button.module-resume').click()
            self.wait(lambda: rows()[0][1] == "idle", what="cm1 shown resumed")

            second.stop()
            self.wait(lambda: rows()[1][2] == "/lamp_off.svg", timeout=15, what="cm2's lamp off")
            self.assertEqual(rows()[0][2], "/lamp_on.svg")
            self.assert_console_clean()
        finally:
            second.stop()


if __name__ == "__main__":
    if Missing:
        print(f"skipped: {Missing}", file=sys.stderr)
        sys.exit(77)  # CTest's SKIP_RETURN_CODE: shown as skipped, not as passed
    unittest.main(verbosity=2)
