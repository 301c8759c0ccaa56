// Browser steps for the watch's history (HOPWATCH_E2E_WATCH names the watched hosts; set for serve):
// pick a range, drag to zoom, export CSV and compare its rows with the history the server reads.

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";

const list = (text) => (text || "").split(",").map((h) => h.trim()).filter(Boolean);
const WATCHED = list(process.env.HOPWATCH_E2E_WATCH);
// The watched targets probed hop by hop too.
const WATCHED_HOPS = list(process.env.HOPWATCH_E2E_WATCH_HOPS);

/** The chart's range and level, as the page last loaded them. */
async function shownRange(page) {
  return page.evaluate(() => {
    const chart = document.getElementById("history-chart");
    return { from: Number(chart.dataset.from), to: Number(chart.dataset.to), level: chart.dataset.level || "" };
  });
}

/** CSV text into rows of fields (no field of ours holds a comma or a quote). */
function csvRows(text) {
  return text.trim().split("\r\n").map((line) => line.split(","));
}

/** A CSV number field as the JSON has it: empty for null. */
const value = (field) => (field === "" ? null : Number(field));

export function addHistorySteps({ step, until, shot }) {
  if (WATCHED.length === 0) return;

  step("the watch's history shows its hosts in a table and on a time axis for the range picked", async (t) => {
    await until(t.page, () => !document.getElementById("history-open").hidden, null, "no History button");
    await t.page.click("#history-open");
    await until(t.page, () => document.getElementById("history-dialog").open, null, "the history did not open");
    await t.page.click('.history-range[data-range="600000"]');
    await until(t.page, (hosts) => {
      const chart = document.getElementById("history-chart");
      const rows = [...document.querySelectorAll("#history-rows tr")].map((row) => row.cells[0].textContent);
      return chart.dataset.level === "raw" && Number(chart.dataset.to) - Number(chart.dataset.from) === 600000 &&
        hosts.every((host) => rows.includes(host));
    }, WATCHED, "the 10 minute range never showed every watched host");
    assert.equal(await t.page.getAttribute('.history-range[data-range="600000"]', "aria-pressed"), "true");
    assert.match(await t.page.textContent("#history-status"), /^(Watching|Watch paused)/);
    await shot(t, "history-10-minutes", { fullPage: true });
  });

  if (WATCHED_HOPS.length > 0)
    step("a target watched with every hop gets a table per hop for the range", async (t) => {
      const host = WATCHED_HOPS[0];
      await until(t.page, () => !document.getElementById("history-hop-table").hidden, null, "no hop table");
      await t.page.selectOption("#history-hops-of", host);
      const shown = await until(t.page, () => {
        const cells = [...document.querySelectorAll("#history-hop-rows tr")].map((row) =>
          [...row.cells].map((cell) => cell.textContent));
        return cells.length > 0 && Number(cells[0][1]) > 0 ? cells : null;
      }, null, `no hop rows for ${host}`);
      const range = await shownRange(t.page);
      const history = await t.page.evaluate(async ([r, h]) => {
        const answer = await fetch(`/api/history?from=${r.from}&to=${r.to}&level=${r.level}&hops=${h}`);
        return answer.json();
      }, [range, host]);
      assert.equal(history.hops.host, host);
      // A loopback destination answers at the first hop, and hop keys stay out of the host table.
      assert.deepEqual(shown.map((row) => row[0]), ["1"]);
      assert.ok(history.hops.table.length >= 1 && history.hops.table[0].hop === 1);
      assert.ok(Object.keys(history.series).every((key) => !key.includes(" ")), Object.keys(history.series).join());
      assert.equal(history.hops.table[0].lost, 0);
      await shot(t, "history-hops", { fullPage: true });
    });

  // The run so far is only the last part of the 10 minutes: zoom into that part.
  step("dragging across the chart zooms into that stretch of time", async (t) => {
    const before = await shownRange(t.page);
    const box = await t.page.locator("#history-chart").boundingBox();
    const plotLeft = box.x + 52;
    const plotWidth = box.width - 52 - 10;
    const y = box.y + box.height / 2;
    await t.page.mouse.move(plotLeft + plotWidth * 0.8, y);
    await t.page.mouse.down();
    await t.page.mouse.move(plotLeft + plotWidth * 0.9, y, { steps: 5 });
    await t.page.mouse.move(plotLeft + plotWidth * 0.99, y, { steps: 5 });
    await t.page.mouse.up();
    // A live refresh also moves the range: wait for the fixed one the drag asked for.
    const after = await until(t.page, () => {
      const chart = document.getElementById("history-chart");
      const fixed = !/live/.test(document.getElementById("history-range-text").textContent || "");
      return fixed ? { from: Number(chart.dataset.from), to: Number(chart.dataset.to) } : null;
    }, null, "the drag did not change the range");
    const span = before.to - before.from;
    assert.ok(Math.abs(after.from - (before.from + span * 0.8)) < span * 0.02, `zoomed from ${after.from}`);
    assert.ok(Math.abs(after.to - after.from - span * 0.19) < span * 0.03, `zoomed to ${after.to - after.from} ms`);
    assert.doesNotMatch(await t.page.textContent("#history-range-text"), /live/);
    await shot(t, "history-zoomed", { fullPage: true });
  });

  step("the CSV export of the range holds the history's rows", async (t) => {
    const range = await shownRange(t.page);
    const [download] = await Promise.all([t.page.waitForEvent("download"), t.page.click("#history-export-csv")]);
    assert.match(download.suggestedFilename(), /^hopwatch-history-\d+-\d+\.csv$/);
    const rows = csvRows(readFileSync(await download.path(), "utf8"));
    assert.deepEqual(rows[0], ["host", "time", "time_ms", "level", "count", "lost", "loss_percent", "min_ms", "avg_ms",
      "max_ms", "jitter_ms"]);
    const history = await t.page.evaluate(async (r) => {
      const answer = await fetch(`/api/history?from=${r.from}&to=${r.to}&level=${r.level}`);
      return answer.json();
    }, range);
    const expected = [];
    for (const [host, spans] of Object.entries(history.series))
      for (const span of spans) expected.push([host, ...span]);
    const exported = rows.slice(1).map((f) => [f[0], Number(f[2]), Number(f[4]), Number(f[5]), value(f[7]),
      value(f[8]), value(f[9]), value(f[10])]);
    assert.ok(expected.length > 0, "the range holds samples");
    assert.deepEqual(exported, expected);
    for (const f of rows.slice(1)) {
      assert.equal(f[3], range.level);
      assert.equal(new Date(f[1]).getTime(), Number(f[2]));
      assert.ok(Number(f[2]) >= range.from && Number(f[2]) < range.to, "every row lies in the range");
    }
    for (const host of WATCHED) assert.ok(exported.some((row) => row[0] === host), `${host} is exported`);
  });

  step("Earlier moves the range back by half its length; a range button returns to live", async (t) => {
    const before = await shownRange(t.page);
    await t.page.click("#history-earlier");
    const after = await until(t.page, (old) => {
      const chart = document.getElementById("history-chart");
      return Number(chart.dataset.from) !== old ? Number(chart.dataset.from) : null;
    }, before.from, "Earlier did not move the range");
    assert.ok(Math.abs(before.from - after - (before.to - before.from) / 2) <= 2);
    await t.page.click('.history-range[data-range="86400000"]');
    await until(t.page, () => document.getElementById("history-chart").dataset.level === "minute", null,
      "the 24 hour range is not read per minute");
    assert.match(await t.page.textContent("#history-range-text"), /live/);
    await shot(t, "history-24-hours", { fullPage: true });
    await t.page.click("#history-close");
    assert.equal(await t.page.evaluate(() => document.getElementById("history-dialog").open), false);
  });
}
