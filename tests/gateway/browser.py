"""Headless Chromium driven over the DevTools protocol, for the tests of
huxgate's status page: one page, kept open, read with JavaScript.

Commands, one a line on stdin; one answer a line on stdout:
  open URL                 -> ok
  eval EXPRESSION          -> ok VALUE (JSON)
  wait SECONDS EXPRESSION  -> ok VALUE once the expression is truthy, else timeout VALUE
  quit
The browser talks over a pipe (--remote-debugging-pipe): no port is opened.
"""
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time


class Browser:
    def __init__(self):
        self.profile = tempfile.mkdtemp(prefix="huxgate_browser_")
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()

        def fds():
            # Through fds above 4 first, so that neither end is overwritten by
            # the other, and 3 and 4 stay open across exec.
            os.dup2(to_browser_r, 100)
            os.dup2(from_browser_w, 101)
            os.dup2(100, 3)
            os.dup2(101, 4)

        self.proc = subprocess.Popen(
            ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
             "--no-first-run", "--remote-debugging-pipe", "--user-data-dir=" + self.profile,
             "--window-size=1280,900", "about:blank"],
            preexec_fn=fds, close_fds=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.buffer = b""
        self.next_id = 0
        self.session = None

    def call(self, method, params=None, session=True, timeout=20):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            message["sessionId"] = self.session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            while b"\0" in self.buffer:
                raw, self.buffer = self.buffer.split(b"\0", 1)
                answer = json.loads(raw)
                if answer.get("id") == self.next_id:
                    if "error" in answer:
                        raise RuntimeError(json.dumps(answer["error"]))
                    return answer.get("result", {})
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.from_browser], [], [], left)[0]:
                raise RuntimeError("no answer to " + method)
            chunk = os.read(self.from_browser, 65536)
            if not chunk:
                raise RuntimeError("the browser ended")
            self.buffer += chunk

    def open(self, url):
        target = self.call("Target.createTarget", {"url": url}, session=False)["targetId"]
        self.session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True},
                                 session=False)["sessionId"]

    def eval(self, expression):
        try:
            result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                    "awaitPromise": True})
        except RuntimeError as e:
            if "execution context" in str(e):
                return None  # the page is still loading
            raise
        if "exceptionDetails" in result:
            return None
        return result["result"].get("value")

    def close(self):
        try:
            self.call("Browser.close", session=False, timeout=5)
        except RuntimeError:
            pass
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.profile, ignore_errors=True)


def main():
    browser = Browser()
    try:
        for line in sys.stdin:
            command, _, rest = line.rstrip("\n").partition(" ")
            if command == "quit":
                break
            try:
                if command == "open":
                    browser.open(rest)
                    print("ok", flush=True)
                elif command == "eval":
                    print("ok", json.dumps(browser.eval(rest)), flush=True)
                elif command == "wait":
                    seconds, _, expression = rest.partition(" ")
                    deadline = time.monotonic() + float(seconds)
                    value = browser.eval(expression)
                    while not value and time.monotonic() < deadline:
                        time.sleep(0.1)
                        value = browser.eval(expression)
                    print("ok" if value else "timeout", json.dumps(value), flush=True)
                else:
                    print("error unknown command", flush=True)
            except RuntimeError as e:
                print("error", str(e).replace("\n", " "), flush=True)
    finally:
        browser.close()


if __name__ == "__main__":
    main()
