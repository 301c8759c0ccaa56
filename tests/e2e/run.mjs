// Browser tests of the front end in Debian's Chromium through Playwright.
// Exit codes: 0 passed, 1 failed, 77 skipped (CTest's skip code), with the reason printed.
//
//   HOPWATCH_E2E_CHROMIUM  Chromium binary (default: chromium on PATH)
//   HOPWATCH_E2E_SHOTS     folder for screenshots (default: none taken)
//   HOPWATCH_E2E_SERVE     1 when the target is `hopwatch serve`, which has no window
//   HOPWATCH_E2E_KEEP_GOING  1: run the steps after a failure too (later ones may fail because of it)
// real.sh runs them against the real window in a network namespace; target.mjs tells how to point
// them at another server.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync } from "node:fs";
import { get as httpGet } from "node:http";
import { basename, dirname, resolve } from "node:path";
import { REPO, Skip, credentials, startTarget } from "./target.mjs";
import { addHistorySteps } from "./history_steps.mjs";

const STEP_TIMEOUT = Number(process.env.HOPWATCH_E2E_STEP_TIMEOUT || 20000);
// Destinations that tests trace and ping (three, comma-separated): loopback or netlab hosts.
const HOSTS = (process.env.HOPWATCH_E2E_HOSTS || "127.0.0.1, 127.0.0.2, 127.0.0.3").split(",").map((h) => h.trim());
// An absolute folder on the target computer for the output-folder action.
const FOLDER = process.env.HOPWATCH_E2E_FOLDER || "D:\\Reports";
// The target's output folder when it is on this computer: saved reports are compared with downloads.
const REPORTS = process.env.HOPWATCH_E2E_REPORTS || "";
// A ping host whose probes get no answer (real.sh drops them), for the lost-probe details.
const LOSSY = process.env.HOPWATCH_E2E_LOSSY || "";
// The target runs in the client of tests/netlab: real commands, the router as gateway, the
// server two hops away.
const NETLAB = process.env.HOPWATCH_E2E_NETLAB === "yes";
const NETLAB_ROUTER = "192.0.2.1";
const NETLAB_SERVER = "198.51.100.2";

function findChromium() {
  const wanted = process.env.HOPWATCH_E2E_CHROMIUM;
  if (wanted) return existsSync(wanted) ? wanted : null;
  for (const path of ["/usr/bin/chromium", "/usr/bin/chromium-browser"]) if (existsSync(path)) return path;
  return null;
}

const TRACE_REPORT = [
  "Hopwatch trace report",
  "",
  "> nslookup example.org",
  "Name: example.org",
  "",
  "> tracert -d example.org",
  "  1    1 ms    1 ms    1 ms  192.0.2.1",
  "",
  "> tracetcp example.org:8443",
  "1\t2 ms\t192.0.2.1",
  "",
].join("\r\n");

/** @type {{name: string, run: (t: any) => Promise<void>}[]} */
const steps = [];
const step = (name, run) => steps.push({ name, run });

/**
 * Waits until `check` returns something truthy inside the page, and returns it. Polls with
 * page.evaluate because waitForFunction compiles its predicate with eval, which the page's
 * Content-Security-Policy refuses.
 */
async function until(page, check, arg, message, timeout = STEP_TIMEOUT) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await page.evaluate(check, arg);
    if (value) return value;
    if (Date.now() > deadline) throw new Error(message);
    await new Promise((wake) => setTimeout(wake, 100));
  }
}

async function shot(t, name, options = {}) {
  if (!t.shots) return;
  await t.page.screenshot({ path: resolve(t.shots, `${name}.png`), ...options });
}

async function signIn(page, password = credentials.password) {
  await page.fill("#login-username", credentials.user);
  await page.fill("#login-password", password);
  await page.click("#login-submit");
}

step("the page is served with its security headers and offers sign-in", async (t) => {
  const response = await t.page.goto(t.url);
  const headers = response.headers();
  assert.match(headers["content-security-policy"], /script-src 'self'/);
  assert.equal(headers["x-frame-options"], "DENY");
  await t.page.waitForSelector("#login-form", { state: "visible" });
  assert.equal(await t.page.isVisible("#app-view"), false);
  assert.equal(await t.page.isVisible("#login-warning"), false, "no warning on this computer's own address");
  // The page names its icon, so that the browser does not ask for /favicon.ico on every load.
  const icon = await t.page.request.get(new URL(await t.page.getAttribute("link[rel=icon]", "href"), t.url).href);
  assert.equal(icon.status(), 200);
  assert.equal(icon.headers()["content-type"], "image/svg+xml");
  await shot(t, "signed-out");
});

step("a wrong password is refused next to the form", async (t) => {
  await signIn(t.page, "not the password");
  await until(t.page, () => document.getElementById("login-error")?.textContent, null, "no login error");
  assert.equal(await t.page.textContent("#login-error"), "Incorrect username or password.");
  assert.equal(await t.page.isVisible("#app-view"), false);
});

step("signing in shows the window's controls", async (t) => {
  await signIn(t.page);
  await t.page.waitForSelector("#app-view", { state: "visible" });
  assert.equal(await t.page.isVisible("#login-error"), false);
  for (const id of ["targets", "public_info", "include_local_info", "include_nslookup", "trace_all_ips",
    "enable_tracert", "enable_tracetcp", "port"]) {
    const label = await t.page.evaluate((id) => {
      const element = document.getElementById(id);
      return element.labels?.length ? element.labels[0].textContent.trim() : element.getAttribute("aria-label");
    }, id);
    assert.ok(label, `#${id} has a label`);
  }
  // Tab from the destinations reaches the file input behind Import, whose label shows the focus.
  await t.page.focus("#targets");
  await t.page.keyboard.press("Tab");
  assert.equal(await t.page.evaluate(() => document.activeElement?.id), "import-file");
  const ring = await t.page.evaluate(() => {
    const style = getComputedStyle(/** @type {Element} */ (document.getElementById("import-label")));
    return { style: style.outlineStyle, width: style.outlineWidth, color: style.outlineColor };
  });
  assert.deepEqual(ring, { style: "solid", width: "2px", color: "rgb(117, 186, 255)" }, "Import shows no focus");
  await t.page.keyboard.press("Shift+Tab");
});

step("an invalid destination is refused next to the action buttons", async (t) => {
  await t.page.fill("#targets", "exa mple..com");
  await t.page.click("#start-trace");
  await until(t.page, () => !document.getElementById("action-error")?.hidden, null, "no start error shown");
  assert.ok((await t.page.textContent("#action-error")).length > 0);
});

step("Enter starts a trace and the panes fill live", async (t) => {
  await t.page.fill("#targets", HOSTS.slice(0, 2).join(", "));
  await t.page.press("#targets", "Enter");
  await until(t.page, () => document.getElementById("start-trace")?.textContent === "Stop Trace", null,
    "the trace did not start");
  assert.equal(await t.page.isVisible("#action-error"), false);
  assert.equal(await t.page.isDisabled("#start-ping"), true);
  await until(t.page, () => (document.getElementById("out-left")?.textContent || "").trim().length > 0,
    null, "the left pane stayed empty");
  await until(t.page, () => (document.getElementById("out-right")?.textContent || "").length > 0, null,
    "the right pane stayed empty");
  assert.match(await t.page.textContent("#lane-left"), /\S/);
  // The DNS lookups of both hosts fill the top pane; each fake traceroute then waits to be stopped.
  await until(t.page, (hosts) => hosts.every((host) => (document.getElementById("out-info")?.textContent || "")
    .includes(`> nslookup ${host}`)), HOSTS.slice(0, 2), "the DNS lookups did not fill the top pane");
  await until(t.page, () => /traceroute/.test(document.getElementById("out-left")?.textContent || ""), null,
    "the ICMP trace did not start");
  await shot(t, "trace", { fullPage: true });
});

if (NETLAB) {
  step("the real traceroutes reach the server through the router, and the trace ends by itself", async (t) => {
    await until(t.page, () => document.getElementById("start-trace")?.textContent === "Start Trace", null,
      "the trace did not end");
    const left = await t.page.textContent("#out-left");
    const right = await t.page.textContent("#out-right");
    for (const [lane, text] of [["ICMP", left], ["TCP", right]]) {
      assert.ok(text.includes(NETLAB_ROUTER) && text.includes(NETLAB_SERVER), `${lane} trace: ${text}`);
    }
    assert.match(await t.page.textContent("#out-info"), /Address: 198\.51\.100\.2/);
  });
}

step("Escape leaves the trace running; Stop Trace stops it and the status line tells where it was saved", async (t) => {
  // Escape closes things (a dialog, a menu); ending a measurement takes the button, as in the window.
  /** @type {string[]} */
  const stops = [];
  const listener = (/** @type {import("playwright-core").Request} */ request) => {
    if (request.url().endsWith("/api/stop")) stops.push(request.method());
  };
  // In the test network the real traceroutes have finished by now: nothing is left to stop.
  const running = (await t.page.textContent("#start-trace")) === "Stop Trace";
  t.page.on("request", listener);
  await t.page.locator("body").press("Escape");
  if (running) await t.page.click("#start-trace");
  await until(t.page, () => document.getElementById("start-trace")?.textContent === "Start Trace", null,
    "the trace did not stop");
  t.page.off("request", listener);
  assert.deepEqual(stops, running ? ["POST"] : [], "Escape sent a stop of its own");
  await until(t.page, () => /Saved: /.test(document.getElementById("status")?.textContent || ""), null,
    "no saved report in the status line");
});

step("the report download is the saved report, whose file has CR LF line ends", async (t) => {
  const [download] = await Promise.all([t.page.waitForEvent("download"), t.page.click("#download-report")]);
  const { readFile } = await import("node:fs/promises");
  const downloaded = await readFile(await download.path(), "utf8");
  const expected = await (await t.page.request.get(new URL("/api/report", t.url).href)).text();
  assert.ok(downloaded.length > 0);
  assert.equal(downloaded, expected);
  assert.ok(!downloaded.includes("\r"), "the download has line feeds only");
  const status = await t.page.textContent("#status");
  const saved = (status.match(/Saved: (.*)$/m) || [])[1]?.trim() || "";
  assert.equal(basename(saved), download.suggestedFilename(), "the download is named as the saved file");
  if (REPORTS) {
    assert.equal(dirname(saved), REPORTS, "the report is saved in the output folder");
    assert.equal(await readFile(saved, "utf8"), downloaded.replace(/\n/g, "\r\n"));
  }
  await t.page.click("#copy-output");
  await until(t.page, () => !document.getElementById("action-note")?.hidden, null, "Copy Output gave no answer");
  assert.equal(await t.page.evaluate(() => navigator.clipboard.readText()), expected);
});

step("the chart follows the window's rules for labels, scale, small sizes and history", async (t) => {
  const result = await t.page.evaluate(async () => {
    const { PingPanel, tabLabel, gridLabels, axisMaximum, HISTORY_LIMIT } = await import("/ping-panel.js");
    const make = (width, height) => {
      const parts = ["div", "div", "button", "pre"].map((tag) => document.createElement(tag));
      document.body.append(...parts);
      parts[0].style.width = `${width}px`;
      parts[0].style.height = `${height}px`;
      const panel = new PingPanel(parts[0], parts[1], parts[2], parts[3]);
      return { panel, remove: () => parts.forEach((part) => part.remove()) };
    };
    /** @param {number} from @param {number} to */
    const samples = (from, to, ms = 10) => {
      const list = [];
      for (let s = from; s <= to; s++) list.push([s, "12:00:00", ms]);
      return list;
    };
    const out = {
      long: tabLabel("abcdefghijklmnopqrstuvwxy"),
      short: tabLabel("ab"),
      lostOnly: gridLabels(axisMaximum(0)),
      forty: gridLabels(axisMaximum(40)),
    };
    const tiny = make(79, 200);
    tiny.panel.update([{ host: "a", color: "#75baff", samples: samples(1, 20), text: "" }]);
    tiny.panel.redraw();
    out.tinyPoints = tiny.panel.pointX.length;
    tiny.remove();

    const young = make(600, 300);
    young.panel.update([{ host: "a", color: "#75baff", samples: samples(1, 40), text: "" }]);
    young.panel.scrollUnits(-1, 10);
    out.young = { end: young.panel.windowEnd, follow: young.panel.followLive, points: young.panel.pointX.length };
    young.remove();

    const long = make(600, 300);
    for (let from = 1; from <= HISTORY_LIMIT + 1000; from += 100) {
      long.panel.update([{ host: "a", color: "#75baff", samples: samples(Math.max(1, from - 50), from + 99), text: "" }]);
    }
    long.panel.setStart(0);
    const series = long.panel.series[0];
    out.long_history = {
      kept: series.seq.length,
      total: long.panel.total(),
      firstShown: long.panel.windowEnd - 99,
      firstKept: series.dropped + 1,
      follow: long.panel.followLive,
    };
    long.remove();

    // A host's figures go on its tab: the hover text, and a badge counting outages.
    const pair = make(600, 300);
    const host = (name, summary, outages) => ({ host: name, color: "#75baff", samples: [], text: "", summary, outages });
    pair.panel.update([host("a", "9/10 replies · 10% loss · 1 outage", 1), host("b", "", 0)]);
    const tabs = () => [...pair.panel.tabs.querySelectorAll(".ping-tab")];
    out.figures = tabs().map((tab) => [tab.title.split("\n")[1], tab.querySelector(".ping-tab-outages")?.textContent]);
    pair.panel.update([host("a", "10/12 replies · 17% loss · no outages", 0), host("b", "", 0)]);
    out.figuresAfter = tabs().map((tab) => tab.querySelectorAll(".ping-tab-outages").length);
    pair.remove();
    return out;
  });
  assert.deepEqual(result.figures, [["9/10 replies · 10% loss · 1 outage", "1"], ["Select text output. Graph mode shows all destinations together.", undefined]]);
  assert.deepEqual(result.figuresAfter, [0, 0], "a badge goes when its count does");
  assert.equal(result.long, "abcdefghijklmnopqr…");
  assert.equal(result.short, "ab");
  assert.deepEqual(result.lostOnly, ["0.0", "0.3", "0.7", "1.0"]);
  assert.deepEqual(result.forty, ["0", "15", "31", "46"]);
  assert.equal(result.tinyPoints, 0, "a chart narrower than 80 px draws nothing");
  assert.deepEqual(result.young, { end: 100, follow: true, points: 40 }, "before 100 samples nothing scrolls");
  assert.ok(result.long_history.kept <= 3600, "history is bounded");
  assert.equal(result.long_history.total, 3600 + 1000);
  assert.equal(result.long_history.firstShown, result.long_history.firstKept, "scroll-back stops at the oldest kept");
  assert.equal(result.long_history.follow, false);
});

step("a ping shows a tab per host in its colour and a live chart", async (t) => {
  await t.page.fill("#targets", HOSTS.join(", "));
  await t.page.click("#start-ping");
  await until(t.page, () => document.getElementById("start-ping")?.textContent === "Stop Ping", null,
    "the ping did not start");
  assert.equal(await t.page.textContent("#title-left"), "Ping");
  assert.equal(await t.page.textContent("#title-right"), "Gateway Ping");
  const tabs = t.page.locator("#tabs-left .ping-tab");
  await until(t.page, () => document.querySelectorAll("#tabs-left .ping-tab").length === 3, null, "no tabs");
  const colours = await tabs.evaluateAll((list) => list.map((tab) => getComputedStyle(tab).borderTopColor));
  assert.deepEqual(colours, ["rgb(117, 186, 255)", "rgb(246, 183, 108)", "rgb(187, 160, 255)"]);
  assert.equal(await t.page.locator("#tabs-right .ping-tab").count(), 0, "the gateway pane has no tabs");
  await until(t.page, () => window.hopwatch.panels.left.total() >= 3, null, "no samples arrived");
  await until(t.page, () => document.querySelector("#tabs-left .ping-tab")?.title.includes("% loss · "), null,
    "the tabs show no loss and outage figures");
  const canvas = await t.page.evaluate(() => {
    const element = document.querySelector("#ping-left canvas");
    return { width: element.width, css: element.clientWidth, ratio: devicePixelRatio };
  });
  assert.equal(canvas.width, Math.round(canvas.css * canvas.ratio), "the chart is drawn at the device pixel ratio");
});

step("lane statuses are read out when what they say changes, not every second", async (t) => {
  const log = await t.page.evaluate(async () => {
    const regions = [...document.querySelectorAll("[aria-live], [role=status], [role=alert], [role=log]")];
    /** @type {{id: string, before: string, after: string}[]} */
    const writes = [];
    const last = new Map(regions.map((region) => [region, region.textContent || ""]));
    const observer = new MutationObserver((records) => {
      for (const record of records) {
        const region = regions.find((candidate) => candidate.contains(record.target));
        if (!region) continue;
        writes.push({ id: region.id, before: last.get(region) || "", after: region.textContent || "" });
        last.set(region, region.textContent || "");
      }
    });
    for (const region of regions) observer.observe(region, { childList: true, characterData: true, subtree: true });
    // Three new counts on the ping lane.
    const lane = /** @type {HTMLElement} */ (document.getElementById("lane-left"));
    const seen = new Set([lane.textContent]);
    await new Promise((done) => {
      const watch = new MutationObserver(() => {
        seen.add(lane.textContent);
        if (seen.size > 3) done(null);
      });
      watch.observe(lane, { childList: true, characterData: true, subtree: true });
    });
    observer.disconnect();
    return { writes, lane: regions.some((region) => region.contains(lane)) };
  });
  assert.equal(log.lane, false, "the ping lane is inside a live region");
  assert.deepEqual(log.writes.filter((write) => write.before === write.after), [], "a live region was rewritten unchanged");
  assert.ok(log.writes.filter((write) => write.id === "lane-announce").length <= 1, JSON.stringify(log.writes));
});

step("the page passes axe's ARIA checks", async (t) => {
  const { readFile } = await import("node:fs/promises");
  const source = await readFile(resolve(REPO, "tests/e2e/node_modules/axe-core/axe.min.js"), "utf8");
  // Evaluated through the DevTools protocol, which the page's Content-Security-Policy does not govern.
  await t.page.evaluate(source);
  const found = await t.page.evaluate(async () => {
    const result = await /** @type {any} */ (window).axe.run(document, {
      runOnly: { type: "tag", values: ["cat.aria", "cat.name-role-value", "cat.forms", "cat.keyboard"] },
    });
    /** @param {any[]} list */
    const named = (list) => list.map((rule) => `${rule.id}: ${rule.nodes.map((/** @type {any} */ node) => node.target).join(" ")}`);
    // axe leaves some faults "to review" (aria-label on an element without a role among them).
    return { violations: named(result.violations), review: named(result.incomplete) };
  });
  assert.deepEqual(found, { violations: [], review: [] });
});

step("hovering a chart point shows probe, time and round trip; lost probes read timed out", async (t) => {
  await t.page.locator("#ping-left canvas").scrollIntoViewIfNeeded();
  const points = await t.page.evaluate(() => {
    const panel = window.hopwatch.panels.left;
    const found = [];
    for (let i = 0; i < panel.pointX.length; i++) {
      const series = panel.series[panel.pointSeries[i]];
      found.push({ x: panel.pointX[i], y: panel.pointY[i], lost: series.ms[panel.pointIndex[i]] === null });
    }
    return found;
  });
  const box = await t.page.locator("#ping-left canvas").boundingBox();
  const reply = points.find((point) => !point.lost);
  await t.page.mouse.move(box.x + reply.x, box.y + reply.y);
  await t.page.waitForSelector("#ping-left .ping-tip", { state: "visible" });
  assert.match(await t.page.textContent("#ping-left .ping-tip"), /^\S+\nProbe \d+ · (<1|[\d.]+) ms\n\d\d:\d\d:\d\d$/);
  await t.page.mouse.move(box.x + 2, box.y + box.height - 2);
  await until(t.page, () => document.querySelector("#ping-left .ping-tip")?.hidden, null, "details stayed");
  if (!LOSSY) return; // without a dropped host every probe is answered
  // Loopback replies plot a pixel or so above the lost probes' crosses: aim just below a cross
  // that no reply shares the spot with.
  const lost = await until(t.page, () => {
    const panel = window.hopwatch.panels.left;
    const isLost = (/** @type {number} */ i) => panel.series[panel.pointSeries[i]].ms[panel.pointIndex[i]] === null;
    for (let i = 0; i < panel.pointX.length; i++) {
      if (!isLost(i)) continue;
      const x = panel.pointX[i];
      const y = panel.pointY[i] + 2;
      let clear = true;
      for (let j = 0; j < panel.pointX.length && clear; j++) {
        if (j !== i && Math.hypot(panel.pointX[j] - x, panel.pointY[j] - y) <= 2.5) clear = false;
      }
      if (clear) return { x, y };
    }
    return null;
  }, null, "no lost probe plotted");
  await t.page.mouse.move(box.x + lost.x, box.y + lost.y);
  await until(t.page, () => (document.querySelector("#ping-left .ping-tip")?.textContent || "").includes("Request timed out"),
    null, "the lost probe's details do not say it timed out");
  if (t.shots) {
    // A fuller chart for the picture, with the details of a reply showing.
    // 40 samples at one a second outlast the usual step wait.
    await until(t.page, () => window.hopwatch.panels.left.total() >= 40, null, "fewer than 40 samples", 60000);
    const late = await t.page.evaluate(() => {
      const panel = window.hopwatch.panels.left;
      const i = Math.floor(panel.pointX.length * 0.55);
      return { x: panel.pointX[i], y: panel.pointY[i] };
    });
    await t.page.mouse.move(box.x + late.x, box.y + late.y);
    await shot(t, "ping", { fullPage: true });
  }
});

if (NETLAB) {
  step("the gateway pane pings the router", async (t) => {
    await until(t.page, (router) => window.hopwatch.panels.right.series.map((series) => series.host).join() === router
      && window.hopwatch.panels.right.total() > 0, NETLAB_ROUTER, "the router got no gateway ping");
    assert.match(await t.page.textContent("#lane-right"), /\d+\/\d+ replies/);
  });
} else step("without a default gateway the gateway pane says so and destination pings go on", async (t) => {
  // The network namespace of real.sh has no default route.
  await until(t.page, () => document.getElementById("lane-right")?.textContent === "Gateway unavailable", null,
    "the gateway lane does not say it is unavailable");
  assert.equal(await t.page.evaluate(() => window.hopwatch.panels.right.series.map((series) => series.host).join()),
    "Default gateway");
  assert.equal(await t.page.isVisible("#ping-right canvas"), true);
  assert.equal(await t.page.evaluate(() => window.hopwatch.panels.right.emptyNote),
    "No IPv4 default gateway was found.\nDestination pings continue.");
  assert.match(await t.page.textContent("#lane-left"), /\S/);
});

step("scrolling back pauses following, End returns to live", async (t) => {
  // A panel of its own, fed 110 positions at once: a real ping takes two minutes to reach them.
  await t.page.evaluate(async () => {
    const { PingPanel } = await import("/ping-panel.js");
    const parts = ["div", "div", "button", "pre"].map((tag) => document.createElement(tag));
    parts[0].id = "scroll-check";
    parts[0].style.width = "600px";
    parts[0].style.height = "300px";
    document.body.append(...parts);
    const panel = new PingPanel(parts[0], parts[1], parts[2], parts[3]);
    /** @param {number} last */
    const feed = (last) => panel.update([{ host: "a", color: "#75baff", text: "",
      samples: Array.from({ length: last }, (_, i) => [i + 1, "12:00:00", 10 + (i % 7)]) }]);
    feed(110);
    window.__scroll = { panel, feed, remove: () => parts.forEach((part) => part.remove()) };
  });
  await t.page.click("#scroll-check canvas", { position: { x: 5, y: 5 } });
  await t.page.keyboard.press("ArrowLeft");
  const back = await t.page.evaluate(() => {
    const { panel } = window.__scroll;
    return { follow: panel.followLive, end: panel.windowEnd, total: panel.total() };
  });
  assert.equal(back.follow, false);
  assert.ok(back.end <= back.total - 10 && back.end >= back.total - 12, JSON.stringify(back));
  const after = await t.page.evaluate(() => {
    window.__scroll.feed(115);
    return { end: window.__scroll.panel.windowEnd, total: window.__scroll.panel.total() };
  });
  assert.deepEqual(after, { end: back.end, total: 115 }, "new samples moved a paused window");
  await t.page.keyboard.press("End");
  assert.deepEqual(await t.page.evaluate(() => {
    const { panel, remove } = window.__scroll;
    remove();
    return { follow: panel.followLive, end: panel.windowEnd };
  }), { follow: true, end: 115 });
});

step("a tab shows that host's text; the toggle brings the chart back", async (t) => {
  await t.page.click("#tabs-left .ping-tab >> nth=1");
  await until(t.page, () => !document.querySelector("#ping-left .ping-text")?.hidden, null, "text not shown");
  assert.ok((await t.page.textContent("#ping-left .ping-text")).length > 0);
  assert.equal(await t.page.evaluate(() => window.hopwatch.panels.left.selected), HOSTS[1]);
  assert.equal(await t.page.getAttribute("#tabs-left .ping-tab >> nth=1", "aria-selected"), "true");
  await t.page.click("#graph-left");
  assert.equal(await t.page.isVisible("#ping-left canvas"), true);
});

step("starting again while a ping runs is refused; Stop Ping stops it", async (t) => {
  assert.equal(await t.page.isDisabled("#start-trace"), true);
  const refused = await t.page.evaluate(async () => {
    const response = await fetch("/api/folder", {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Hopwatch": "1" },
      body: JSON.stringify({ path: "C:\\Reports" }),
    });
    return response.json();
  });
  assert.equal(refused.error, "A trace is already running. Stop it before changing destinations or folder.");
  assert.equal(await t.page.evaluate(() => window.hopwatch.panels.left.caption()), "Latency · ms · 100 samples · Live");
  await t.page.click("#start-ping");
  await until(t.page, () => document.getElementById("start-ping")?.textContent === "Start Ping", null,
    "the ping did not stop");
  assert.equal(await t.page.isVisible("#ping-left canvas"), true, "the chart stays readable after the run");
  for (const lane of ["left", "right"]) {
    await until(t.page, (which) => window.hopwatch.panels[which].caption() === "Latency · ms · 100 samples · Stopped",
      lane, `the ${lane} chart still says it is live after the stop`);
  }
});

/** Resolves after the page has laid out and painted twice: ResizeObserver and redraws have run. */
async function settled(page) {
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(null)))));
}

/** Where the run's controls and both charts sit, in viewport pixels, once the charts are redrawn. */
async function pingLayout(page) {
  await settled(page);
  await until(page, () => [...document.querySelectorAll(".ping-panel:not([hidden]) canvas")].every((canvas) =>
    canvas.height === Math.round(canvas.clientHeight * devicePixelRatio)), null, "a chart was not redrawn at its new size");
  return page.evaluate(() => {
    const box = (/** @type {string} */ selector) => {
      const rect = /** @type {Element} */ (document.querySelector(selector)).getBoundingClientRect();
      return { top: Math.round(rect.top), bottom: Math.round(rect.bottom), height: Math.round(rect.height) };
    };
    const info = /** @type {HTMLElement} */ (document.getElementById("out-info"));
    return {
      viewport: innerHeight,
      page: document.documentElement.scrollHeight,
      stop: box("#start-ping"),
      left: box("#ping-left canvas"),
      right: box("#ping-right canvas"),
      infoScrolls: info.scrollHeight > info.clientHeight,
    };
  });
}

step("a 64-host ping keeps Stop Ping and both charts on the screen; the chart follows the window", async (t) => {
  const hosts = Array.from({ length: 64 }, (_, i) => `127.0.0.${i + 1}`);
  await t.page.fill("#targets", hosts.join(", "));
  await t.page.check("#include_nslookup");
  const previous = await t.page.evaluate(() => window.hopwatch.state.runId);
  await t.page.click("#start-ping");
  await until(t.page, (run) => window.hopwatch.state.runId !== run && document.querySelectorAll("#tabs-left .ping-tab").length === 64
    && window.hopwatch.panels.left.total() >= 2, previous, "the 64-host ping did not start");
  // The lookups of all 64 hosts make the top pane many screens long.
  await until(t.page, () => /127\.0\.0\.64\b/.test(document.getElementById("out-info")?.textContent || ""), null,
    "the lookups did not fill the top pane");
  try {
    for (const [width, height] of [[1280, 720], [1366, 768], [1920, 1080]]) {
      await t.page.setViewportSize({ width, height });
      const layout = await pingLayout(t.page);
      const where = `${width}×${height}: ${JSON.stringify(layout)}`;
      assert.ok(layout.page <= height, `the page scrolls: ${where}`);
      assert.ok(layout.infoScrolls, `the top pane grew instead of scrolling: ${where}`);
      for (const part of [layout.stop, layout.left, layout.right]) {
        assert.ok(part.top >= 0 && part.bottom <= height, `off the screen: ${where}`);
      }
      assert.ok(layout.left.height >= 150 && layout.right.height >= 150, `a chart is too small to read: ${where}`);
      await shot(t, `ping-64-${width}x${height}`);
    }
    // Taller and back: the chart grows, then shrinks to its first size.
    /** @type {number[]} */
    const heights = [];
    for (const height of [900, 1300, 900]) {
      await t.page.setViewportSize({ width: 1440, height });
      heights.push((await pingLayout(t.page)).left.height);
    }
    assert.ok(heights[1] > heights[0] + 200, `the chart did not grow: ${heights}`);
    assert.ok(Math.abs(heights[2] - heights[0]) <= 1, `the chart did not shrink back: ${heights}`);
  } finally {
    await t.page.setViewportSize({ width: 1280, height: 900 });
  }
  await t.page.click("#start-ping");
  await until(t.page, () => document.getElementById("start-ping")?.textContent === "Start Ping", null,
    "the 64-host ping did not stop");
});

/** The hop table's rows as shown: the text of every cell. */
async function hopRows(page) {
  return page.evaluate(() => [...document.querySelectorAll(".info-card .hop-table tbody tr")]
    .map((row) => [.../** @type {HTMLTableRowElement} */ (row).cells].map((cell) => cell.textContent)));
}

step("every hop: the selected destination's hops fill a table, and a picked hop's chart the right pane", async (t) => {
  // In the test network the server is two hops away, behind the router; on loopback a host is its own first hop.
  const expected = NETLAB ? [NETLAB_ROUTER, NETLAB_SERVER] : [HOSTS[0]];
  await t.page.fill("#targets", HOSTS.slice(0, 2).join(", "));
  await t.page.check("#every_hop");
  const previous = await t.page.evaluate(() => window.hopwatch.state.runId);
  await t.page.click("#start-ping");
  await until(t.page, (run) => window.hopwatch.state.runId !== run && window.hopwatch.state.snapshot?.running
    && document.querySelectorAll("#tabs-left .ping-tab").length === 2, previous, "the ping with every hop did not start");
  assert.equal(await t.page.evaluate(() => window.hopwatch.state.snapshot?.every_hop), true);
  assert.equal(await t.page.textContent("#title-right"), "Hop Chart");
  await t.page.click("#tabs-left .ping-tab >> nth=0");
  await until(t.page, (count) => document.querySelectorAll(".info-card .hop-table tbody tr").length === count
    && [...document.querySelectorAll(".info-card .hop-table tbody tr")].every((row) => Number(row.children[3].textContent) >= 2),
  expected.length, "the hop table did not fill");
  assert.equal(await t.page.textContent("#info-title"), `Hops to ${HOSTS[0]}`);
  assert.equal(await t.page.isVisible("#out-info"), true, "the information text stays below the table");
  assert.deepEqual(await t.page.locator(".info-card .hop-table th").allTextContents(),
    ["Hop", "Address and name", "Loss %", "Sent", "Last", "Avg", "Best", "Worst", "StDev"]);
  const rows = await hopRows(t.page);
  assert.deepEqual(rows.map((row) => row[0]), expected.map((_, i) => String(i + 1)));
  expected.forEach((address, i) => assert.ok(rows[i][1].includes(address), `hop ${i + 1}: ${rows[i]}`));
  for (const row of rows) {
    assert.equal(row[2], "0.0", `loss on a clean path: ${row}`);
    for (const figure of row.slice(4)) assert.match(figure, /^\d+\.\d$/, `figures: ${row}`);
  }
  // Picking the first hop charts it on the right, live.
  await t.page.click(".info-card .hop-table tbody tr >> nth=0");
  await until(t.page, () => window.hopwatch.panels.right.total() >= 2, null, "the picked hop's chart got no samples");
  assert.equal(await t.page.textContent("#title-right"), `Hop Chart · Hop 1 · ${expected[0]}`);
  assert.equal(await t.page.getAttribute(".info-card .hop-table tbody tr >> nth=0", "aria-selected"), "true");
  assert.equal(await t.page.isVisible("#ping-right canvas"), true);
  // The destinations' chart and text switch as before; the table stays.
  await t.page.click("#graph-left");
  assert.equal(await t.page.isVisible("#ping-left .ping-text"), !(await t.page.isVisible("#ping-left canvas")));
  assert.equal(await t.page.isVisible(".info-card .hop-view"), true);
  await shot(t, "hops", { fullPage: true });
  // Another destination has its own table and nothing picked yet.
  await t.page.click("#tabs-left .ping-tab >> nth=1");
  await until(t.page, () => document.querySelector(".info-card .hop-table caption")?.textContent?.endsWith(
    window.hopwatch.panels.left.selected || "?"), null, "the table did not follow the tab");
  assert.equal(await t.page.textContent("#title-right"), "Hop Chart");
  await t.page.click("#start-ping");
  await until(t.page, () => document.getElementById("start-ping")?.textContent === "Start Ping", null,
    "the ping with every hop did not stop");
});

/** A path of ten hops with what a table must show: names, a shared hop, silence, rate limiting and loss. */
function hopFixture() {
  /** @param {number} hop @param {string} address @param {string} name @param {number} ms @param {object} [more] */
  const row = (hop, address, name, ms, more = {}) => ({
    hop, addresses: address ? [{ address, name, share: 100 }] : [], sent: 1240, received: address ? 1240 : 0,
    loss: address ? 0 : 100, last: address ? ms + 0.4 : null, avg: address ? ms : null, best: address ? ms * 0.8 : null,
    worst: address ? ms * 3.2 : null, stdev: address ? ms / 9 : null, rate_limited: false,
    samples: address ? Array.from({ length: 100 }, (_, i) => [1141 + i, "12:00:00", ms + ((i * 37) % 11) * 0.35]) : [],
    ...more,
  });
  const hops = [
    row(1, "192.168.1.1", "gateway.home.example", 0.9),
    row(2, "100.64.0.1", "", 8.2),
    row(3, "203.0.113.17", "ae12-0.edge2.fra1.transit.example.net", 9.4, { loss: 38.6, received: 761, rate_limited: true }),
    row(4, "203.0.113.41", "be-2041.core1.fra1.transit.example.net", 10.1, {
      addresses: [{ address: "203.0.113.41", name: "be-2041.core1.fra1.transit.example.net", share: 61 },
        { address: "203.0.113.45", name: "be-2042.core1.fra1.transit.example.net", share: 39 }] }),
    row(5, "", "", 0),
    row(6, "198.51.100.9", "xe-0-1-2.ams3.backbone.example.org", 16.8),
    row(7, "198.51.100.33", "", 17.5, { loss: 4.8, received: 1180 }),
    row(8, "198.51.100.70", "lb1.dc.example.org", 1002.4, { loss: 4.6, received: 1183 }),
    row(9, "192.0.2.8", "edge.www.example.org", 18.1, { loss: 4.7, received: 1182 }),
    row(10, "192.0.2.80", "www.example.org", 18.3, { loss: 4.7, received: 1182, destination: true }),
  ];
  return {
    host: "www.example.org", address: "192.0.2.80", hops, changes: [],
    note: "Hop 3 loses answers that later hops do not: its router limits the ICMP answers it sends (rate " +
      "limiting). That is not loss on the path.",
  };
}

step("the hop table stays readable: no figure is cut off on a desktop, and a phone scrolls only the table", async (t) => {
  const real = await t.page.evaluate(() => window.hopwatch.state.snapshot);
  const path = hopFixture();
  const snapshot = { ...real, operation: "ping", running: true, run_id: "hop-fixture", every_hop: true, hops: [path],
    ping: { left: [{ host: path.host, color: "#75baff", samples: path.hops[9].samples, text: "", summary: "", outages: 0 }],
      right: [] } };
  // The fixture comes by polling: the stream stays refused meanwhile.
  await t.page.route("**/api/events", (route) => route.fulfill({ status: 503, headers: { "Retry-After": "30" },
    contentType: "application/json", body: JSON.stringify({ error: "Too many live views are open." }) }));
  await t.page.route("**/api/state", (route) => route.fulfill({ contentType: "application/json", body: JSON.stringify(snapshot) }));
  await t.page.evaluate(() => window.hopwatch.dropStream(true));
  try {
    await until(t.page, () => window.hopwatch.state.runId === "hop-fixture", null, "the fixture was not shown");
    await until(t.page, () => document.querySelectorAll(".info-card .hop-table tbody tr").length === 10, null, "no table");
    await t.page.click(".info-card .hop-table tbody tr >> nth=3");
    for (const [width, height, name] of [[1280, 800, "hops-desktop"], [360, 760, "hops-phone"]]) {
      await t.page.setViewportSize({ width, height });
      await settled(t.page);
      const fit = await t.page.evaluate(() => {
        const cells = [...document.querySelectorAll(".info-card .hop-table td, .info-card .hop-table th")]
          .filter((cell) => /** @type {HTMLTableCellElement} */ (cell).cellIndex !== 1);
        const scroller = /** @type {HTMLElement} */ (document.querySelector(".info-card .hop-scroll"));
        return {
          clipped: cells.filter((cell) => cell.scrollWidth > cell.clientWidth).map((cell) => cell.textContent),
          tableScrolls: scroller.scrollWidth > scroller.clientWidth,
          pageScrolls: document.documentElement.scrollWidth > innerWidth,
          note: /** @type {HTMLElement} */ (document.querySelector(".info-card .hop-note")).textContent,
          fontSize: parseFloat(getComputedStyle(/** @type {Element} */ (document.querySelector(".info-card .hop-table td"))).fontSize),
        };
      });
      assert.deepEqual(fit.clipped, [], `${width}px: figures cut off`);
      assert.equal(fit.pageScrolls, false, `${width}px: the page scrolls sideways`);
      if (width > 900) assert.equal(fit.tableScrolls, false, "the table needs sideways scrolling on a desktop");
      assert.ok(fit.fontSize >= 12, `${width}px: text of ${fit.fontSize} px`);
      assert.match(fit.note, /rate limiting/);
      await t.page.locator(".info-card .hop-view").scrollIntoViewIfNeeded();
      await shot(t, name, width > 900 ? { fullPage: true } : {});
    }
    assert.equal(await t.page.textContent("#title-right"), "Hop Chart · Hop 4 · 203.0.113.41");
    assert.deepEqual((await hopRows(t.page))[3].slice(1, 3),
      ["be-2041.core1.fra1.transit.example.net (203.0.113.41) 61%, be-2042.core1.fra1.transit.example.net (203.0.113.45) 39%", "0.0"]);
    assert.equal((await hopRows(t.page))[4][1], "no reply");
    assert.equal(await t.page.textContent("#info-title"), "Hops to www.example.org");
  } finally {
    await t.page.setViewportSize({ width: 1280, height: 900 });
    await t.page.unroute("**/api/state");
    await t.page.unroute("**/api/events");
  }
  // The later tests ping without it.
  await t.page.uncheck("#every_hop");
  await until(t.page, () => window.hopwatch.state.runId !== "hop-fixture", null, "the real state did not return");
  await t.page.evaluate(() => {
    window.hopwatch.state.stream.retry = 100;
    window.hopwatch.dropStream(true);
  });
  await streamLive(t.page, "the stream did not come back after the fixture");
});

/** Waits until the page follows the pushed updates. */
async function streamLive(page, message = "the page does not follow the pushed updates") {
  await until(page, () => window.hopwatch.state.stream.live, null, message);
}

/** Percentile `p` (0 to 1) of `values`. */
function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
}

step("pushed updates: a 64-host ping costs the page a few KB/s and its samples arrive at once", async (t) => {
  await streamLive(t.page);
  const hosts = Array.from({ length: 64 }, (_, i) => `127.0.0.${i + 1}`);
  await t.page.fill("#targets", hosts.join(", "));
  await t.page.uncheck("#include_nslookup");
  const previous = await t.page.evaluate(() => window.hopwatch.state.runId);
  await t.page.click("#start-ping");
  await until(t.page, (run) => window.hopwatch.state.runId !== run && window.hopwatch.panels.left.total() >= 2,
    previous, "the 64-host ping did not start");
  const cdp = await t.page.context().newCDPSession(t.page);
  await cdp.send("Network.enable");
  let bytes = 0;
  let polls = 0;
  /** @type {number[]} */
  const lags = [];
  cdp.on("Network.dataReceived", (event) => {
    bytes += event.encodedDataLength || event.dataLength;
  });
  cdp.on("Network.requestWillBeSent", (event) => {
    if (event.request.url.endsWith("/api/state")) polls++;
  });
  cdp.on("Network.eventSourceMessageReceived", (event) => {
    const now = Date.now();
    try {
      for (const change of JSON.parse(event.data).changes || []) if (change.at) lags.push(now - change.at);
    } catch (failure) {
      // not a change message
    }
  });
  const seconds = 10;
  const began = Date.now();
  const before = await t.page.evaluate(() => window.hopwatch.panels.left.total());
  await new Promise((wake) => setTimeout(wake, seconds * 1000));
  const elapsed = (Date.now() - began) / 1000;
  const after = await t.page.evaluate(() => window.hopwatch.panels.left.total());
  await cdp.detach();
  const rate = bytes / elapsed;
  console.log(`# pushed updates, 64-host ping: ${(rate / 1024).toFixed(1)} KB/s to the page over ${elapsed.toFixed(1)} s; ` +
    `sample to page ${percentile(lags, 0.5)} ms median, ${percentile(lags, 0.95)} ms 95th, ${Math.max(...lags)} ms most ` +
    `(${lags.length} samples)`);
  assert.ok(after > before, "the chart did not move during the measurement");
  assert.equal(polls, 0, "the page polled the state while the stream delivered");
  assert.ok(lags.length >= 64 * (seconds - 2), `only ${lags.length} samples arrived`);
  // The bound is 20 KB/s; a third more leaves room for a slow machine's bunched seconds.
  assert.ok(rate <= 27 * 1024, `the page received ${(rate / 1024).toFixed(1)} KB/s`);
  assert.ok(percentile(lags, 0.9) <= 500, `samples reached the page late: ${percentile(lags, 0.9)} ms (90th)`);
  // What the page built from the changes is the state itself.
  const built = await t.page.evaluate(() => window.hopwatch.state.snapshot);
  const polled = await (await t.page.request.get(new URL("/api/state", t.url).href)).json();
  for (const lane of ["left", "right"]) {
    const texts = (/** @type {any[]} */ hosts) => hosts.map((host) => [host.host, host.text.split("\n").length]);
    assert.equal(built.ping[lane].length, polled.ping[lane].length, `${lane}: hosts differ`);
    // A second apart at most: the page and the poll read a moment apart.
    built.ping[lane].forEach((host, i) => {
      const other = polled.ping[lane][i];
      assert.equal(host.host, other.host);
      assert.ok(Math.abs(host.samples.length - other.samples.length) <= 2, `${host.host}: samples differ`);
      assert.ok(other.text.includes(host.text.split("\n").slice(-3, -1).join("\n")), `${host.host}: text differs`);
    });
    void texts;
  }
});

step("pushed updates: a cut stream is replaced, the page polls meanwhile", async (t) => {
  await streamLive(t.page);
  const port = new URL(t.url).port;
  const polled = t.page.waitForRequest((request) => request.url().endsWith("/api/state"));
  // Ends the server's side of every open connection on its port, the stream's among them.
  execFileSync("ss", ["-K", "-t", "state", "established", `( sport = :${port} )`], { stdio: "ignore" });
  await polled;
  await until(t.page, () => !window.hopwatch.state.stream.live || window.hopwatch.state.stream.source === null,
    null, "the page did not notice the cut", 5000).catch(() => {});
  await streamLive(t.page, "the page did not open the stream again");
  const total = await t.page.evaluate(() => window.hopwatch.panels.left.total());
  await until(t.page, (seen) => window.hopwatch.panels.left.total() > seen, total, "no sample after the cut");
  assert.ok(/^Connected/.test(await t.page.textContent("#connection")));
});

/** Opens raw `/api/events` streams with the page's session; resolves with each one's status. */
async function rawStream(t) {
  const cookie = (await t.page.context().cookies()).map((c) => `${c.name}=${c.value}`).join("; ");
  return new Promise((resolveStream, reject) => {
    const request = httpGet(new URL("/api/events", t.url), { headers: { Cookie: cookie } }, (response) => {
      resolveStream({ status: response.statusCode, retryAfter: response.headers["retry-after"], request });
      response.resume();
    });
    request.on("error", reject);
  });
}

step("pushed updates: 16 browsers hold streams and every other request is still answered", async (t) => {
  /** @type {any[]} */
  const browsers = [];
  /** @type {any[]} */
  const raw = [];
  const cookies = await t.page.context().cookies();
  try {
    // Each in a browser of its own: one browser holds at most six connections to a server.
    for (let n = 0; n < 16; n++) {
      const context = await t.browser.newContext();
      browsers.push(context);
      await context.addCookies(cookies);
      const tab = await context.newPage();
      await tab.goto(t.url);
      await streamLive(tab, `browser ${n + 1} does not follow the pushed updates`);
    }
    // Six at a time, as a browser sends them, four times over.
    const answers = [];
    for (let round = 0; round < 4; round++) {
      answers.push(...await Promise.all(Array.from({ length: 6 }, () =>
        t.page.request.get(new URL("/api/state", t.url).href).then((answer) => answer.status()))));
    }
    assert.deepEqual([...new Set(answers)], [200], `answers: ${answers}`);
    assert.equal((await t.page.request.get(new URL("/api/report", t.url).href)).status(), 200);
    // The streams' own limit is 32: past it a client is told to come back later.
    for (let n = 17; n < 32; n++) {
      const stream = await rawStream(t);
      raw.push(stream);
      assert.equal(stream.status, 200, `stream ${n + 1} was refused`);
    }
    const over = await rawStream(t);
    raw.push(over);
    assert.equal(over.status, 503);
    assert.equal(over.retryAfter, "30");
    // A page that meets the limit polls: it shows the state all the same.
    const context = await t.browser.newContext();
    browsers.push(context);
    await context.addCookies(cookies);
    const tab = await context.newPage();
    await tab.goto(t.url);
    await until(tab, () => /^Connected/.test(document.getElementById("connection")?.textContent || ""), null,
      "the page past the limit shows nothing");
    const total = await tab.evaluate(() => window.hopwatch.panels.left.total());
    await until(tab, (seen) => window.hopwatch.panels.left.total() > seen, total, "the polling page does not move");
    assert.equal(await tab.evaluate(() => window.hopwatch.state.stream.live), false);
  } finally {
    for (const stream of raw) stream.request.destroy();
    for (const context of browsers) await context.close();
  }
  await t.page.click("#start-ping");
  await until(t.page, () => document.getElementById("start-ping")?.textContent === "Start Ping", null,
    "the 64-host ping did not stop");
});

step("importing a report through the file picker fills the fields", async (t) => {
  await t.page.setInputFiles("#import-file", { name: "saved.txt", mimeType: "text/plain", buffer: Buffer.from(TRACE_REPORT) });
  await until(t.page, () => !document.getElementById("import-note")?.hidden, null, "no import note");
  assert.equal(await t.page.isVisible("#import-error"), false);
  assert.equal(await t.page.inputValue("#targets"), "example.org");
  assert.equal(await t.page.inputValue("#port"), "8443");
  assert.equal(await t.page.isChecked("#enable_tracetcp"), true);
  assert.equal(await t.page.isChecked("#include_nslookup"), true);
});

step("a dropped file without destinations shows the import error next to Import", async (t) => {
  await t.page.evaluate(() => {
    const transfer = new DataTransfer();
    transfer.items.add(new File(["nothing to import here\n"], "empty.txt", { type: "text/plain" }));
    const card = document.getElementById("targets-card");
    card.dispatchEvent(new DragEvent("dragover", { dataTransfer: transfer, bubbles: true, cancelable: true }));
    card.dispatchEvent(new DragEvent("drop", { dataTransfer: transfer, bubbles: true, cancelable: true }));
  });
  await until(t.page, () => !document.getElementById("import-error")?.hidden, null, "no import error");
  assert.equal(await t.page.textContent("#import-error"),
    "No ping, nslookup, tracert, or tracetcp destinations were found in this report.");
});

step("the output folder: a relative path is refused, an absolute one is shown in the status line", async (t) => {
  await t.page.click("#settings-open");
  await t.page.waitForSelector("#settings-dialog[open]");
  await t.page.fill("#folder-path", "reports");
  await t.page.click("#folder-save");
  await until(t.page, () => !document.getElementById("folder-error")?.hidden, null, "no folder error");
  assert.equal(await t.page.textContent("#folder-error"), "Enter an absolute folder path on the Hopwatch computer.");
  await t.page.fill("#folder-path", FOLDER);
  await t.page.click("#folder-save");
  await until(t.page, () => !document.getElementById("folder-note")?.hidden, null, "folder not changed");
  await until(t.page, (folder) => (document.getElementById("status")?.textContent || "").includes(`Output Folder: ${folder}`),
    FOLDER, "the status line does not show the new folder");
  // Not Open Folder: against the window it would start this machine's own file manager.
  await t.page.click("#remote-key-show");
  await until(t.page, () => document.getElementById("remote-key")?.value ||
    !document.getElementById("remote-key-error")?.hidden, null, "neither a device key nor its refusal");
  assert.match(await t.page.textContent("#remote-accounts"), /remote account/);
});

step("the page names Linux things; serve leaves out what only the window has, and says why", async (t) => {
  const texts = await t.page.evaluate(() => [document.body.innerText,
    ...[...document.querySelectorAll("[title]")].map((element) => element.getAttribute("title"))].join("\n"));
  assert.doesNotMatch(texts, /Windows|Explorer/, "texts name Windows things on Linux");
  assert.equal(await t.page.textContent("label:has(#su-windows-startup) span"), "Start at sign-in");
  const serve = process.env.HOPWATCH_E2E_SERVE === "1";
  for (const id of ["su-windows-startup", "su-tray", "su-start-hidden"]) {
    assert.equal(await t.page.isVisible(`#${id}`), !serve, `#${id}`);
  }
  assert.equal(await t.page.isVisible("#startup-note"), serve);
  assert.equal(await t.page.isDisabled("#ws-enabled"), serve);
  assert.equal(await t.page.isVisible("#ws-enabled-note"), serve);
  if (serve) {
    assert.match(await t.page.textContent("#startup-note"), /no window/);
    await t.page.locator("#startup-note").scrollIntoViewIfNeeded();
    await shot(t, "settings-serve");
  }
});

// `hopwatch serve` has no window: Open Folder answers instead of opening one on the PC.
if (process.env.HOPWATCH_E2E_SERVE === "1") {
  step("in server mode Open Folder answers that it is not available", async (t) => {
    await t.page.click("#open-folder");
    await until(t.page, () => !document.getElementById("folder-error")?.hidden, null, "no folder error");
    assert.equal(await t.page.textContent("#folder-error"), "Not available in server mode.");
  });
}

step("settings ask for the current password to change it or turn login off", async (t) => {
  assert.equal(await t.page.isChecked("#ws-require-login"), true);
  // This server runs without HTTPS, so there is no certificate to compare.
  assert.equal(await t.page.textContent("#ws-fingerprint"),
    "Certificate fingerprint (SHA-256): none yet; HTTPS makes one when it starts.");
  // The token a Prometheus scrape of /metrics sends, shown for the user to copy.
  assert.match(await t.page.textContent("#ws-scrape-token") ?? "",
    /^Scrape token for \/metrics \(Prometheus's bearer token\): [0-9a-f]{64}$/);
  const refused = async () => {
    await t.page.click("#settings-save");
    await until(t.page, () => !document.getElementById("settings-error")?.hidden, null, "no settings error");
    assert.equal(await t.page.textContent("#settings-error"), "Current password is incorrect.");
    await t.page.evaluate(() => {
      const error = document.getElementById("settings-error");
      if (error) error.hidden = true;
    });
  };
  await t.page.fill("#ws-password", `${credentials.password}-other`);
  await refused();
  await t.page.fill("#ws-current-password", "not the password");
  await refused();
  await t.page.fill("#ws-password", "");
  await t.page.fill("#ws-current-password", "");
  await t.page.uncheck("#ws-require-login");
  await refused();
  await t.page.check("#ws-require-login");
  // Nothing was saved: the state still shows login on and the old password signs in below.
  assert.equal(await t.page.evaluate(async () => (await (await fetch("/api/state")).json()).webserver.require_login),
    true);
});

step("settings refuse a short password; a new one restarts the server and signs in", async (t) => {
  assert.equal(await t.page.isChecked("#ws-enabled"), true);
  await t.page.fill("#ws-current-password", credentials.password);
  await t.page.fill("#ws-password", "short");
  await t.page.click("#settings-save");
  await until(t.page, () => !document.getElementById("settings-error")?.hidden, null, "no settings error");
  assert.equal(await t.page.textContent("#settings-error"), "Use an admin password of 8–256 characters.");
  await t.page.evaluate(() => document.getElementById("settings-dialog")?.scrollTo(0, 0));
  await shot(t, "settings");
  const old = credentials.password;
  credentials.password = `${old}-new`;
  await t.page.fill("#ws-password", credentials.password);
  await t.page.click("#settings-save");
  await until(t.page, () => !document.getElementById("settings-note")?.hidden, null, "no settings note");
  assert.equal(await t.page.textContent("#settings-note"),
    "Settings saved. Reconnect using the selected address/port if changed. The web server restarts with them: sign in again.");
  assert.equal(await t.page.isVisible("#settings-error"), false);
  // The server restarts with the new settings and forgets every session; the form says why it is back.
  await t.page.waitForSelector("#login-form", { state: "visible" });
  assert.equal(await t.page.textContent("#login-note"), "The web server restarted with the new settings. Sign in again.");
  await shot(t, "restarted");
  await signIn(t.page, old);
  await until(t.page, () => document.getElementById("login-error")?.textContent, null, "the old password was taken");
  await signIn(t.page);
  await t.page.waitForSelector("#app-view", { state: "visible" });
});

step("signing out returns to the sign-in form, and signing in again works", async (t) => {
  await t.page.click("#sign-out");
  await t.page.waitForSelector("#login-form", { state: "visible" });
  assert.equal(await t.page.isVisible("#login-note"), false, "an ordinary sign-out is no restart");
  const state = await t.page.request.get(new URL("/api/state", t.url).href);
  assert.equal(state.status(), 401);
  // Nothing of the last session stays in the page for the next person at this browser.
  const left = await t.page.evaluate(() => {
    const fields = [...document.querySelectorAll("#app-view input, #app-view textarea, #settings-form input")]
      .map((field) => /** @type {HTMLInputElement} */ (field).value);
    return [document.getElementById("app-view")?.textContent, document.getElementById("settings-dialog")?.textContent,
      ...fields].join("\n");
  });
  for (const trace of [...HOSTS, "Saved:", "Pinging", "nslookup", credentials.user, FOLDER]) {
    assert.ok(!left.includes(trace), `"${trace}" is still in the page after signing out`);
  }
  assert.equal(await t.page.evaluate(() => window.hopwatch.panels.left.series.length), 0);
  // A failed sign-in stays a sign-in page: nothing to sign out of.
  await signIn(t.page, "not the password");
  await until(t.page, () => document.getElementById("login-error")?.textContent, null, "no login error");
  assert.equal(await t.page.isVisible("#sign-out"), false, "Sign out shows after a failed sign-in");
  assert.equal(await t.page.isVisible("#settings-open"), false);
  await signIn(t.page);
  await t.page.waitForSelector("#app-view", { state: "visible" });
});

step("a session that ends on the server brings back the sign-in form", async (t) => {
  // Signed out from elsewhere: the page's stream ends with the session, and so does its polling.
  const out = await t.page.request.post(new URL("/api/logout", t.url).href,
    { headers: { "X-Hopwatch": "1" }, data: {} });
  assert.equal(out.status(), 200);
  await t.page.context().clearCookies();
  await t.page.waitForSelector("#login-form", { state: "visible" });
  assert.equal(await t.page.isVisible("#app-view"), false);
  await signIn(t.page);
  await t.page.waitForSelector("#app-view", { state: "visible" });
});

step("signing in over plain HTTP from another computer warns that the password is readable", async (t) => {
  if (new URL(t.url).protocol !== "http:") return;
  const context = await t.browser.newContext({ viewport: { width: 1280, height: 900 } });
  // The page under a name that is not loopback, answered by the real server on loopback.
  const real = new URL(t.url);
  const outside = new URL(t.url);
  outside.hostname = "hopwatch.e2e.test";
  await context.route(`${outside.origin}/**`, async (route) => {
    const url = new URL(route.request().url());
    url.host = real.host;
    // Module scripts come with an Origin, which the server checks against its own addresses.
    const headers = { ...route.request().headers() };
    if (headers.origin) headers.origin = real.origin;
    route.fulfill({ response: await route.fetch({ url: url.href, headers }) });
  });
  try {
    const page = await context.newPage();
    await page.goto(outside.href);
    await page.waitForSelector("#login-form", { state: "visible" });
    assert.match(await page.textContent("#login-warning"), /not encrypted/);
    await t.page.evaluate(() => window.scrollTo(0, 0));
    if (t.shots) await page.screenshot({ path: resolve(t.shots, "plain-http-warning.png") });
  } finally {
    await context.close();
  }
});

step("a 360 px phone at twice the pixel density stacks the panes without sideways scrolling", async (t) => {
  const phone = await t.browser.newContext({
    viewport: { width: 360, height: 780 },
    deviceScaleFactor: 2,
    isMobile: true,
    hasTouch: true,
    ignoreHTTPSErrors: true,
  });
  await phone.addInitScript(watchViolations);
  const page = await phone.newPage();
  watchConsole(page, t.consoleErrors);
  try {
    await page.goto(t.url);
    await page.waitForSelector("#login-form", { state: "visible" });
    await signIn(page);
    await page.waitForSelector("#app-view", { state: "visible" });
    await page.fill("#targets", [HOSTS[0], HOSTS[2]].join(", "));
    const previous = await page.evaluate(() => window.hopwatch.state.runId);
    await page.tap("#start-ping");
    await until(page, (run) => window.hopwatch.state.runId !== run && window.hopwatch.panels.left.total() >= 3,
      previous, "no samples on the phone");
    const layout = await page.evaluate(() => ({
      scroll: document.documentElement.scrollWidth,
      left: document.getElementById("pane-left").getBoundingClientRect().toJSON(),
      right: document.getElementById("pane-right").getBoundingClientRect().toJSON(),
      chart: document.querySelector("#ping-left canvas").getBoundingClientRect().toJSON(),
      pixels: document.querySelector("#ping-left canvas").width,
    }));
    assert.ok(layout.scroll <= 360, `page is ${layout.scroll} px wide`);
    assert.ok(layout.right.top >= layout.left.bottom, "panes are stacked");
    assert.ok(layout.chart.width >= 300 && layout.chart.height >= 180, "the chart stays readable");
    assert.equal(layout.pixels, Math.round(layout.chart.width * 2), "the chart is drawn at the device pixel ratio");
    await page.locator("#ping-left canvas").scrollIntoViewIfNeeded();
    const box = await page.locator("#ping-left canvas").boundingBox();
    const point = await page.evaluate(() => {
      const panel = window.hopwatch.panels.left;
      const i = Math.floor(panel.pointX.length / 2);
      return { x: panel.pointX[i], y: panel.pointY[i] };
    });
    await page.touchscreen.tap(box.x + point.x, box.y + point.y);
    await page.waitForSelector("#ping-left .ping-tip", { state: "visible" });
    if (t.shots) {
      await until(page, () => window.hopwatch.panels.left.total() >= 20, null, "fewer than 20 samples on the phone");
      // A tap out of reach of every point puts the details away, so the picture shows the lines.
      await page.touchscreen.tap(box.x + box.width - 4, box.y + 4);
      await until(page, () => document.querySelector("#ping-left .ping-tip")?.hidden, null, "details stayed");
      await page.screenshot({ path: resolve(t.shots, "phone-full.png"), fullPage: true });
      await page.evaluate(() => document.getElementById("pane-left").scrollIntoView({ block: "center" }));
      await page.screenshot({ path: resolve(t.shots, "phone.png") });
    }
    await page.tap("#start-ping");
    await until(page, () => document.getElementById("start-ping")?.textContent === "Start Ping", null, "not stopped");
    t.violations.push(...(await page.evaluate(() => window.__violations)));
  } finally {
    await phone.close();
  }
});

step("without the stream the page polls, one request in flight, slower while the tab is hidden", async (t) => {
  await t.page.route("**/api/events", (route) => route.fulfill({ status: 503, headers: { "Retry-After": "30" },
    contentType: "application/json", body: JSON.stringify({ error: "Too many live views are open." }) }));
  await t.page.evaluate(() => window.hopwatch.dropStream(true));
  let inFlight = 0;
  let most = 0;
  /** @type {number[]} */
  const started = [];
  await t.page.route("**/api/state", async (route) => {
    inFlight++;
    most = Math.max(most, inFlight);
    started.push(Date.now());
    await new Promise((wake) => setTimeout(wake, 600));
    try {
      await route.continue();
    } finally {
      inFlight--;
    }
  });
  const count = started.length;
  while (started.length < count + 3) await new Promise((wake) => setTimeout(wake, 100));
  assert.equal(most, 1, "state requests overlapped");
  await t.page.unroute("**/api/state");
  // Wait for an answer so that no request is in flight when the tab hides.
  await t.page.waitForResponse((response) => response.url().endsWith("/api/state"));
  /** @type {number[]} */
  const hidden = [];
  const listener = (request) => {
    if (request.url().endsWith("/api/state")) hidden.push(Date.now());
  };
  const hiddenAt = Date.now();
  await t.page.evaluate(() => {
    Object.defineProperty(document, "hidden", { configurable: true, get: () => true });
    document.dispatchEvent(new Event("visibilitychange"));
  });
  t.page.on("request", listener);
  while (hidden.length < 1) await new Promise((wake) => setTimeout(wake, 100));
  t.page.off("request", listener);
  assert.ok(hidden[0] - hiddenAt >= 4000, `the first poll of a hidden tab came after ${hidden[0] - hiddenAt} ms`);
  await t.page.evaluate(() => {
    Object.defineProperty(document, "hidden", { configurable: true, get: () => false });
    document.dispatchEvent(new Event("visibilitychange"));
  });
  await t.page.unroute("**/api/events");
  // The next attempt now rather than after the back-off the refusals built up.
  await t.page.evaluate(() => {
    window.hopwatch.state.stream.retry = 100;
    window.hopwatch.dropStream(true);
  });
  await streamLive(t.page, "the stream did not come back once it could be opened");
});

step("a server that stops answering shows as not connected within 5 s; the page reconnects by itself", async (t) => {
  if (!t.target.freeze) return; // a server given by URL alone cannot be frozen from here
  await until(t.page, () => /^Connected/.test(document.getElementById("connection")?.textContent || ""), null,
    "not connected before the freeze");
  t.target.freeze(true);
  try {
    // Its socket still accepts connections; only the answers stop.
    await until(t.page, () => /^Not connected/.test(document.getElementById("connection")?.textContent || ""), null,
      "the page still says connected 5 s after the server froze", 5000);
    assert.match(await t.page.textContent("#banner"), /not answering/);
    await shot(t, "not-answering");
  } finally {
    t.target.freeze(false);
  }
  await until(t.page, () => /^Connected/.test(document.getElementById("connection")?.textContent || ""), null,
    "the page did not reconnect after the server answered again");
  assert.equal(await t.page.isVisible("#banner"), false);
});

addHistorySteps({ step, until, shot });

step("no console error and no content-security-policy violation happened", async (t) => {
  const violations = [...t.violations, ...(await t.page.evaluate(() => window.__violations || []))];
  assert.deepEqual(violations, []);
  assert.deepEqual(t.consoleErrors, []);
});

/** Collects the page's content-security-policy violations in window.__violations. */
function watchViolations() {
  window.__violations = [];
  document.addEventListener("securitypolicyviolation", (event) => {
    window.__violations.push(`${event.violatedDirective} ${event.blockedURI}`);
  });
}

function watchConsole(page, errors) {
  page.on("console", (message) => {
    if (message.type() !== "error") return;
    // The browser logs every refused API call (401 before signing in, 400 with a message the
    // page shows); those answers are expected, anything else is a fault.
    const where = message.location().url || "";
    if (/Failed to load resource/.test(message.text()) && /\/api\//.test(where)) return;
    errors.push(`${message.text()} (${where})`);
  });
  page.on("pageerror", (error) => errors.push(`page error: ${error.message}`));
}

async function main() {
  const chromium = findChromium();
  if (!chromium) throw new Skip("Chromium is not installed (scripts/bootstrap installs Debian's chromium)");
  let playwright;
  try {
    playwright = await import("playwright-core");
  } catch (failure) {
    throw new Skip("playwright-core is not installed (scripts/bootstrap runs npm ci in tests/e2e)");
  }
  const target = await startTarget();
  const shots = process.env.HOPWATCH_E2E_SHOTS || "";
  if (shots) mkdirSync(shots, { recursive: true });
  const browser = await playwright.chromium.launch({ executablePath: chromium, args: ["--no-sandbox"] });
  let failed = 0;
  try {
    const context = await browser.newContext({
      viewport: { width: 1280, height: 900 },
      acceptDownloads: true,
      ignoreHTTPSErrors: true,
      permissions: ["clipboard-read", "clipboard-write"],
    });
    await context.addInitScript(watchViolations);
    const page = await context.newPage();
    const consoleErrors = [];
    watchConsole(page, consoleErrors);
    const t = { browser, page, url: target.url, target, shots, consoleErrors, violations: [] };
    console.log(`# target: ${target.describe}`);
    for (const { name, run } of steps) {
      const began = Date.now();
      try {
        await run(t);
        console.log(`ok - ${name} (${Date.now() - began} ms)`);
      } catch (failure) {
        failed++;
        console.log(`not ok - ${name}\n  ${String(failure.stack || failure).split("\n").join("\n  ")}`);
        await shot(t, `failure-${steps.findIndex((s) => s.name === name)}`).catch(() => {});
        if (process.env.HOPWATCH_E2E_KEEP_GOING !== "1") break;
      }
    }
  } finally {
    await browser.close();
    await target.stop();
  }
  return failed ? 1 : 0;
}

main().then(
  (code) => process.exit(code),
  (failure) => {
    if (failure instanceof Skip) {
      console.log(`SKIP: ${failure.message}`);
      process.exit(77);
    }
    console.error(failure);
    process.exit(1);
  },
);
