// Measures the front end in Chromium (a benchmark, not a test: it prints figures, asserts nothing).
//   1. chart redraw time with 64 hosts x 100 samples, next to one host x 100 samples as the anchor;
//   2. the page's JavaScript heap while it polls a running 64-host ping of the real window.
// Run it through the browser tests' launcher, which starts the window in a network namespace of its
// own (root; 64 loopback hosts answer there):
//   sh tests/e2e/real.sh --bench [heap seconds, default 600] build/src/hopwatch \
//     build/tests/e2e/hopwatch_e2e_password_hash

import { existsSync } from "node:fs";
import { createRequire } from "node:module";
import { resolve } from "node:path";
import { pathToFileURL } from "node:url";
import { REPO, credentials, startTarget } from "../tests/e2e/target.mjs";

// playwright-core lives with the browser tests (tests/e2e/package-lock.json).
const fromTests = createRequire(resolve(REPO, "tests/e2e/package.json"));
const { chromium } = (await import(pathToFileURL(fromTests.resolve("playwright-core")).href)).default;

const HEAP_SECONDS = Number(process.argv[2] || 600);
const REDRAWS = 300;

const executablePath = process.env.HOPWATCH_E2E_CHROMIUM || "/usr/bin/chromium";
if (!existsSync(executablePath)) {
  console.log(`SKIP: no Chromium at ${executablePath}`);
  process.exit(77);
}

const target = await startTarget();
const browser = await chromium.launch({ executablePath, args: ["--no-sandbox"] });
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  await page.goto(target.url);

  const redraw = await page.evaluate(async ({ redraws }) => {
    const { PingPanel } = await import("/ping-panel.js");
    /** @param {number} hosts */
    const measure = (hosts) => {
      const root = document.createElement("div");
      const tabs = document.createElement("div");
      const toggle = document.createElement("button");
      const output = document.createElement("pre");
      document.body.append(tabs, root, toggle, output);
      root.style.height = "420px";
      root.style.width = "1200px";
      const panel = new PingPanel(root, tabs, toggle, output);
      const lane = [];
      for (let h = 0; h < hosts; h++) {
        const samples = [];
        for (let s = 1; s <= 100; s++) {
          samples.push([s, "12:00:00", (s + h) % 17 === 0 ? null : 5 + ((s * 7 + h * 13) % 40)]);
        }
        lane.push({ host: `host${h}.example`, color: "#75baff", samples, text: "" });
      }
      panel.update(lane);
      const record = [];
      const flushed = [];
      const context = panel.canvas.getContext("2d");
      for (let i = 0; i < redraws; i++) {
        const began = performance.now();
        panel.redraw();
        record.push(panel.lastDrawMs);
        context?.getImageData(0, 0, 1, 1);
        flushed.push(performance.now() - began);
      }
      root.remove();
      tabs.remove();
      toggle.remove();
      output.remove();
      /** @param {number[]} list @param {number} q */
      const quantile = (list, q) => [...list].sort((a, b) => a - b)[Math.floor(q * (list.length - 1))];
      return {
        hosts,
        median: quantile(record, 0.5),
        p95: quantile(record, 0.95),
        flushedMedian: quantile(flushed, 0.5),
      };
    };
    return [measure(1), measure(64)];
  }, { redraws: REDRAWS });
  for (const row of redraw) {
    console.log(`chart redraw, ${row.hosts} host(s) x 100 samples, 1200x420 css px: median ${row.median.toFixed(2)} ms,` +
      ` p95 ${row.p95.toFixed(2)} ms; with a forced raster flush ${row.flushedMedian.toFixed(2)} ms`);
  }

  await page.fill("#login-username", credentials.user);
  await page.fill("#login-password", credentials.password);
  await page.click("#login-submit");
  await page.waitForSelector("#app-view", { state: "visible" });
  const hosts = Array.from({ length: 64 }, (_, i) => `127.0.0.${i + 1}`).join(", ");
  await page.fill("#targets", hosts);
  await page.click("#start-ping");
  const cdp = await page.context().newCDPSession(page);
  const began = Date.now();
  for (;;) {
    await cdp.send("HeapProfiler.collectGarbage");
    const heap = await cdp.send("Runtime.getHeapUsage");
    const total = await page.evaluate(() => window.hopwatch.panels.left.total());
    const seconds = Math.round((Date.now() - began) / 1000);
    console.log(`heap after ${seconds} s of polling a 64-host ping: ${(heap.usedSize / 1048576).toFixed(1)} MiB used` +
      ` (${total} positions per host seen)`);
    if (seconds >= HEAP_SECONDS) break;
    await new Promise((wake) => setTimeout(wake, Math.min(60000, HEAP_SECONDS * 1000 / 6)));
  }
  await page.click("#start-ping");
} finally {
  await browser.close();
  await target.stop();
}
