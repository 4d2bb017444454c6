"""A headless Chromium driven over the DevTools protocol, for the dashboard's tests.

One browser per test process; each test opens its own tab (`Browser.open`). The browser only
reaches 127.0.0.1: every host name resolves to nothing, and its background services are off.
"""
import base64
import itertools
import json
import os
import shutil
import subprocess
import tempfile
import time

import websocket  # Debian's python3-websocket

CHROMIUM = os.environ.get("BRENVIK_CHROMIUM") or shutil.which("chromium") or "/usr/bin/chromium"


class PageError(AssertionError):
    pass


class Browser:
    def __init__(self, language="en-US", width=1280, height=800):
        self.dir = tempfile.mkdtemp(prefix="brenvik-chromium-")
        languages = language + ("," + language.split("-")[0] if "-" in language else "")
        args = [
            CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--use-mock-keychain",
            "--remote-debugging-port=0", "--remote-debugging-address=127.0.0.1",
            "--user-data-dir=" + self.dir,
            "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--disable-extensions", "--disable-default-apps",
            "--disable-domain-reliability", "--disable-client-side-phishing-detection", "--metrics-recording-only",
            "--disable-features=Translate,MediaRouter,OptimizationHints,AutofillServerCommunication",
            "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
            "--lang=" + language, "--accept-lang=" + languages,
            "--window-size=%d,%d" % (width, height), "--hide-scrollbars",
            "about:blank",
        ]
        self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=self._log_file())
        port_file = os.path.join(self.dir, "DevToolsActivePort")
        deadline = time.monotonic() + 30
        lines = []
        while len(lines) < 2 or not lines[1]:
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("chromium did not start: " + self.log()[-2000:])
            time.sleep(0.05)
            if os.path.exists(port_file):
                with open(port_file) as f:
                    lines = f.read().split("\n")
        port, path = lines[:2]
        self.ws = websocket.create_connection("ws://127.0.0.1:%s%s" % (port, path), timeout=30, suppress_origin=True)
        self.ids = itertools.count(1)
        self.events = []

    def _log_file(self):
        self.log_file = open(os.path.join(self.dir, "stderr.log"), "wb")
        return self.log_file

    def log(self):
        with open(os.path.join(self.dir, "stderr.log"), errors="replace") as f:
            return f.read()

    def call(self, method, params=None, session=None, timeout=30):
        message_id = next(self.ids)
        message = {"id": message_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        self.ws.send(json.dumps(message))
        deadline = time.monotonic() + timeout
        while True:
            self.ws.settimeout(max(0.1, deadline - time.monotonic()))
            reply = json.loads(self.ws.recv())
            if reply.get("id") == message_id:
                if "error" in reply:
                    raise PageError("%s: %s" % (method, reply["error"]))
                return reply.get("result", {})
            if "method" in reply:
                self.events.append(reply)
            if time.monotonic() > deadline:
                raise PageError(method + ": no answer")

    def open(self, url, width=1280, height=800, mobile=False):
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        return Tab(self, target, session, url, width, height, mobile)

    def close(self):
        try:
            self.call("Browser.close", timeout=5)
        except Exception:
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        try:
            self.ws.close()
        except Exception:
            pass
        self.log_file.close()
        shutil.rmtree(self.dir, ignore_errors=True)


# Run in every document before its own scripts: what the page's security policy refused and
# what threw, for the tests to read.
WATCH_PAGE = """
window.__violations = [];
window.__errors = [];
document.addEventListener('securitypolicyviolation', e => window.__violations.push(e.violatedDirective + ' ' + e.blockedURI));
window.addEventListener('error', e => window.__errors.push(String(e.message)));
window.addEventListener('unhandledrejection', e => window.__errors.push(String(e.reason)));
"""


class Tab:
    def __init__(self, browser, target, session, url, width, height, mobile):
        self.browser, self.target, self.session = browser, target, session
        self.call("Page.enable")
        self.call("Runtime.enable")
        self.call("Page.addScriptToEvaluateOnNewDocument", {"source": WATCH_PAGE})
        self.resize(width, height, mobile)
        self.navigate(url)

    def navigate(self, url):
        """Loads `url` and waits until its document has loaded."""
        self.js("window.__left = true")
        self.call("Page.navigate", {"url": url})
        self.wait("!window.__left && document.readyState === 'complete' && document.body !== null")

    def call(self, method, params=None, timeout=30):
        return self.browser.call(method, params, self.session, timeout)

    def resize(self, width, height, mobile=False):
        self.call("Emulation.setDeviceMetricsOverride",
                  {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": mobile})

    def js(self, expression):
        """The value of a JavaScript expression in the page (a promise is awaited)."""
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True, "awaitPromise": True})
        if "exceptionDetails" in result:
            raise PageError("%s: %s" % (expression, result["exceptionDetails"].get("exception", {}).get("description")))
        return result["result"].get("value")

    def wait(self, expression, timeout=10.0, what=None):
        """Waits until the expression is true in the page; its last value otherwise fails."""
        deadline = time.monotonic() + timeout
        while True:
            value = self.js(expression)
            if value:
                return value
            if time.monotonic() > deadline:
                raise PageError("waited %.0f s for %s" % (timeout, what or expression))
            time.sleep(0.05)

    def centre(self, selector):
        box = self.js("""(() => { const e = document.querySelector(%s); if (!e) return null;
                          e.scrollIntoView({block: 'center'}); const r = e.getBoundingClientRect();
                          return {x: r.left + r.width / 2, y: r.top + r.height / 2, w: r.width, h: r.height}; })()"""
                      % json.dumps(selector))
        if not box or box["w"] == 0 or box["h"] == 0:
            raise PageError("nothing to click: " + selector)
        return box

    def click(self, selector):
        """A real click: the mouse pressed and released at the element's centre."""
        box = self.centre(selector)
        for kind in ("mouseMoved", "mousePressed", "mouseReleased"):
            self.call("Input.dispatchMouseEvent", {"type": kind, "x": box["x"], "y": box["y"], "button": "left",
                                                   "buttons": 1 if kind == "mousePressed" else 0, "clickCount": 1})

    def type(self, text, enter=True):
        """Typed into whatever has the focus, as a barcode scanner does: the text, then Enter."""
        self.call("Input.insertText", {"text": text})
        if enter:
            for kind in ("keyDown", "keyUp"):
                self.call("Input.dispatchKeyEvent", {"type": kind, "key": "Enter", "code": "Enter",
                                                     "windowsVirtualKeyCode": 13, "text": "\r" if kind == "keyDown" else ""})

    def screenshot(self, path, full=True):
        params = {"format": "png"}
        if full:
            size = self.js("({w: document.documentElement.scrollWidth, h: document.documentElement.scrollHeight})")
            params["clip"] = {"x": 0, "y": 0, "width": size["w"], "height": size["h"], "scale": 1}
            params["captureBeyondViewport"] = True
        data = self.call("Page.captureScreenshot", params)["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def problems(self):
        """What the page's policy refused and what threw, since the page was loaded."""
        return self.js("[...window.__violations, ...window.__errors]")

    def close(self):
        try:
            self.browser.call("Target.closeTarget", {"targetId": self.target})
        except Exception:
            pass
