#!/usr/bin/env python3
"""Loads an HTML report of kov in headless Chromium and checks it as a reader sees it.

Usage: report_check.py REPORT.html REPORT.json SCREENSHOT.png [--tiles DIR]

Chromium is driven through its DevTools protocol on a pipe (--remote-debugging-pipe), so that console messages and
uncaught errors arrive as events and the screenshot covers the whole page. The check fails (exit 1) on:
- any console message, uncaught exception or browser log entry of the page;
- a graph of the JSON results missing from the page, or the page's graphs in another order;
- a BY group whose graphs are not in the documented order, or that lacks a family the example asks for;
- a graph drawn without an SVG, or an SVG narrower than 300 pixels.
The full-page screenshot is written in any case; --tiles also writes the page in 1280 x 1600 pieces (for looking).
"""
import base64
import json
import os
import subprocess
import sys
import tempfile
import time

CHROMIUM = "/usr/bin/chromium"
WIDTH = 1280

# The documented order of the graphs of a BY group (docs/output.md): the group a graph is sent in, or its own name
# when it is sent in no group.
ORDER = ["FitDiagnosticsPlots", "LeverageInfluencePlots", "ResidualPlots", "FitPlot", "ContourFitPlot",
         "ProfiletPlots", "ConfidenceCurves", "AbsRelPerDiffPlots", "BootstrapHistPlots", "BootstrapScatterPlots"]
# What examples/puromycin_graphs.kov asks for in each BY group (one regressor: a fit plot, no contour plot).
EXPECTED = [f for f in ORDER if f != "ContourFitPlot"]


class Browser:
    """Headless Chromium on the DevTools pipe: fd 3 carries commands in, fd 4 answers and events out."""

    def __init__(self, profile):
        to_r, self.to_w = os.pipe()
        self.from_r, from_w = os.pipe()

        def fds():
            a, b = os.dup(to_r), os.dup(from_w)
            os.dup2(a, 3)
            os.dup2(b, 4)

        self.proc = subprocess.Popen(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--remote-debugging-pipe", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync", "--hide-scrollbars",
             "--user-data-dir=" + profile, "about:blank"],
            preexec_fn=fds, pass_fds=(3, 4), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_r)
        os.close(from_w)
        self.buffer = b""
        self.next_id = 0
        self.events = []
        self.session = None

    def _read(self, deadline):
        while b"\0" not in self.buffer:
            if time.time() > deadline:
                raise TimeoutError("no answer from Chromium")
            chunk = os.read(self.from_r, 1 << 20)
            if not chunk:
                raise RuntimeError("Chromium closed its pipe")
            self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params=None, session=True, timeout=120):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            message["sessionId"] = self.session
        os.write(self.to_w, json.dumps(message).encode() + b"\0")
        deadline = time.time() + timeout
        while True:
            m = self._read(deadline)
            if m.get("id") == self.next_id:
                if "error" in m:
                    raise RuntimeError(f"{method}: {m['error']}")
                return m.get("result", {})
            self.events.append(m)

    def wait_for(self, event, timeout=120):
        deadline = time.time() + timeout
        for i, m in enumerate(self.events):
            if m.get("method") == event:
                return self.events.pop(i)
        while True:
            m = self._read(deadline)
            if m.get("method") == event:
                return m
            self.events.append(m)

    def drain(self, seconds):
        """Events that arrive within `seconds` (late console messages)."""
        end = time.time() + seconds
        while time.time() < end:
            self.call("Runtime.evaluate", {"expression": "1"})
            time.sleep(0.1)

    def close(self):
        try:
            self.call("Browser.close", session=False, timeout=10)
        except Exception:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def page_problems(events):
    out = []
    for m in events:
        method, p = m.get("method"), m.get("params", {})
        if method == "Runtime.consoleAPICalled":
            text = " ".join(str(a.get("value", a.get("description", ""))) for a in p.get("args", []))
            out.append(f"console.{p.get('type')}: {text}")
        elif method == "Runtime.exceptionThrown":
            out.append("uncaught: " + p.get("exceptionDetails", {}).get("text", ""))
        elif method == "Log.entryAdded":
            e = p.get("entry", {})
            out.append(f"log {e.get('level')} ({e.get('source')}): {e.get('text')}")
    return out


def order_problems(graphs):
    """Graphs of the JSON in BY groups: each group's families in the documented order, and all expected present."""
    out, groups = [], []
    for g in graphs:
        if not groups or groups[-1][0] != g.get("by", ""):
            groups.append((g.get("by", ""), []))
        family = g.get("group") or g["name"]
        groups[-1][1].append(family)
    seen = set()
    for by, families in groups:
        if by in seen:
            out.append(f"the graphs of BY group '{by}' are not together")
        seen.add(by)
        ranks = [ORDER.index(f) if f in ORDER else -1 for f in families]
        for f, r in zip(families, ranks):
            if r < 0:
                out.append(f"'{by}': {f} is not a documented graph family")
        if ranks != sorted(ranks):
            out.append(f"'{by}': graphs out of the documented order: {families}")
        missing = [f for f in EXPECTED if f not in families]
        if missing:
            out.append(f"'{by}': no graph of {', '.join(missing)}")
        print(f"  {by or '(no BY group)'}: {len(families)} graphs: " +
              ", ".join(f"{f} x{families.count(f)}" for f in ORDER if f in families))
    if len(groups) < 2:
        out.append(f"{len(groups)} BY group(s) with graphs, two expected")
    return out


def main():
    args = sys.argv[1:]
    tiles = None
    if "--tiles" in args:
        i = args.index("--tiles")
        tiles = args[i + 1]
        del args[i:i + 2]
    if len(args) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    html, results, screenshot = (os.path.abspath(a) for a in args)
    graphs = [i for step in json.load(open(results)) for i in step["items"] if i["kind"] == "graph"]
    problems = []
    with tempfile.TemporaryDirectory(prefix="kov-report-") as profile:
        b = Browser(profile)
        try:
            target = b.call("Target.createTarget", {"url": "about:blank"}, session=False)["targetId"]
            b.session = b.call("Target.attachToTarget", {"targetId": target, "flatten": True},
                               session=False)["sessionId"]
            for domain in ("Page", "Runtime", "Log"):
                b.call(domain + ".enable")
            b.call("Emulation.setDeviceMetricsOverride",
                   {"width": WIDTH, "height": 900, "deviceScaleFactor": 1, "mobile": False})
            b.call("Page.navigate", {"url": "file://" + html})
            b.wait_for("Page.loadEventFired")
            b.drain(1.0)
            problems += page_problems(b.events)
            checked = len(b.events)
            page = json.loads(b.call("Runtime.evaluate", {"returnByValue": True, "expression": """JSON.stringify({
                height: Math.ceil(document.documentElement.scrollHeight),
                figures: [...document.querySelectorAll('figure.graph')].map(f => ({
                  name: f.dataset.name,
                  svg: f.querySelector('svg') ? f.querySelector('svg').getBoundingClientRect().width : 0}))})"""}
                                    )["result"]["value"])
            names = [f["name"] for f in page["figures"]]
            if names != [g["name"] for g in graphs]:
                problems.append(f"the page shows {len(names)} graphs {names[:6]}..., the results hold {len(graphs)}")
            for k, f in enumerate(page["figures"]):
                if f["svg"] < 300:
                    problems.append(f"graph {k + 1} ({f['name']}) is drawn {f['svg']:.0f} pixels wide")
            print(f"{html}: {len(names)} graphs, page {WIDTH} x {page['height']} pixels")
            problems += order_problems(graphs)
            b.call("Emulation.setDeviceMetricsOverride",
                   {"width": WIDTH, "height": page["height"], "deviceScaleFactor": 1, "mobile": False})
            shot = b.call("Page.captureScreenshot", {"format": "png", "captureBeyondViewport": True})
            with open(screenshot, "wb") as f:
                f.write(base64.b64decode(shot["data"]))
            print(f"screenshot: {screenshot}")
            if tiles:
                os.makedirs(tiles, exist_ok=True)
                for n, y in enumerate(range(0, page["height"], 1600)):
                    clip = {"x": 0, "y": y, "width": WIDTH, "height": min(1600, page["height"] - y), "scale": 1}
                    t = b.call("Page.captureScreenshot", {"format": "png", "clip": clip, "captureBeyondViewport": True})
                    with open(os.path.join(tiles, f"tile-{n:02d}.png"), "wb") as f:
                        f.write(base64.b64decode(t["data"]))
            problems += page_problems(b.events[checked:])
        finally:
            b.close()
    for p in problems:
        print("FAIL: " + p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
