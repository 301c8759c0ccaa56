// The watch and its history: time ranges, a time axis, drag to zoom, pan, a table per host, the
// outage list and exports of the range. Shown only where the server keeps a history (/api/watch).

/**
 * One span of a host: [time, count, lost, min, avg, max, jitter], times in ms since 1970 (UTC).
 * @typedef {[number, number, number, number|null, number|null, number|null, number|null]} Span
 */

/**
 * @typedef {Object} HostFigures
 * @property {string} host
 * @property {number} count
 * @property {number} lost
 * @property {number} loss_percent
 * @property {number|null} min
 * @property {number|null} avg
 * @property {number|null} max
 * @property {number|null} jitter
 */

/**
 * @typedef {Object} WatchTarget
 * @property {string} host
 * @property {string} [status]
 * @property {boolean} [resolved]
 * @property {boolean} [down]
 * @property {boolean} [every_hop]
 */

/**
 * @typedef {Object} WatchStatus
 * @property {boolean} enabled
 * @property {string} state
 * @property {string} pause_reason
 * @property {WatchTarget[]} targets
 * @property {string} history_problem
 * @property {string[]} problems
 */

/**
 * @typedef {Object} WatchHistory
 * @property {string} level
 * @property {number} from
 * @property {number} to
 * @property {Object<string, Span[]>} series
 * @property {HostFigures[]} table
 * @property {{host: string, start: number, end: number|null, lost: number}[]} outages
 * @property {{start: number, end: number|null, note: string}[]} runs
 * @property {string} problem
 * @property {WatchStatus} watch
 * @property {{host: string, table: (HostFigures & {hop: number})[]}} [hops]
 */

const COLORS = ["#75baff", "#f2a65a", "#8fd19e", "#e0a0ff", "#ff8f87", "#f5e17a", "#7fe0d8", "#c8c8c8"];
const REFRESH_MS = 5000;
const TICKS = [1, 5, 10, 30, 60, 300, 600, 1800, 3600, 10800, 21600, 43200, 86400].map((s) => s * 1000);

/** @param {string} id */
function byId(id) {
  const element = document.getElementById(id);
  if (!element) throw new Error(`missing #${id}`);
  return element;
}

const dialog = /** @type {HTMLDialogElement} */ (byId("history-dialog"));
const openButton = byId("history-open");
const canvas = /** @type {HTMLCanvasElement} */ (byId("history-chart"));
const statusLine = byId("history-status");
const problemLine = byId("history-problem");
const rangeText = byId("history-range-text");
const rows = byId("history-rows");
const outageRows = byId("history-outages");
const hopTable = byId("history-hop-table");
const hopRows = byId("history-hop-rows");
const hopsOf = /** @type {HTMLSelectElement} */ (byId("history-hops-of"));
const targetsInput = /** @type {HTMLInputElement} */ (byId("history-targets"));
const watchError = byId("history-watch-error");
const csvLink = /** @type {HTMLAnchorElement} */ (byId("history-export-csv"));
const jsonLink = /** @type {HTMLAnchorElement} */ (byId("history-export-json"));

/** What the chart shows: a span of time ending now (live) or a fixed one. */
const view = { span: 3600000, from: 0, to: 0, live: true };
/** @type {WatchHistory|null} */
let shown = null;
/** @type {number|null} */
let dragFrom = null;
/** @type {number|null} */
let dragTo = null;
let loading = false;
// A load was asked for while one was on its way: it runs once that one is done.
let again = false;
let typedTargets = false;
// No history on this server (a window that does not watch): stop asking.
let absent = false;

/** Writes only a change: the status lines are live regions, read out on every write. */
function setText(/** @type {HTMLElement} */ element, /** @type {string} */ text) {
  if (element.textContent !== text) element.textContent = text;
}

/** @param {number} time */
function clock(time) {
  const date = new Date(time);
  const pad = (/** @type {number} */ n) => String(n).padStart(2, "0");
  return `${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}`;
}

/** @param {number} time */
function dateAndClock(time) {
  const date = new Date(time);
  const pad = (/** @type {number} */ n) => String(n).padStart(2, "0");
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())} ${clock(time)}`;
}

/** @param {number|null} ms */
function millis(ms) {
  return ms === null ? "–" : `${ms < 10 ? ms.toFixed(2) : ms.toFixed(1)} ms`;
}

/** @param {number} ms */
function duration(ms) {
  const seconds = Math.round(ms / 1000);
  if (seconds < 120) return `${seconds} s`;
  if (seconds < 7200) return `${Math.round(seconds / 60)} min`;
  return `${(seconds / 3600).toFixed(1)} h`;
}

function range() {
  if (view.live) {
    const now = Date.now();
    return { from: now - view.span, to: now };
  }
  return { from: view.from, to: view.to };
}

/** @param {number} from @param {number} to */
function query(from, to) {
  return `from=${Math.floor(from)}&to=${Math.ceil(to)}`;
}

/** @param {string} path @param {RequestInit} [init] */
async function request(path, init) {
  const response = await fetch(path, { credentials: "same-origin", cache: "no-store", ...init });
  const text = await response.text();
  /** @type {any} */
  let body = null;
  try {
    body = text ? JSON.parse(text) : null;
  } catch {
    body = null;
  }
  return { status: response.status, body };
}

/** @param {WatchStatus} watch */
function showWatch(watch) {
  const hosts = watch.targets.map((target) => target.host).join(", ");
  const unresolved = watch.targets.filter((target) => target.resolved === false).map((target) => target.host);
  let text;
  if (watch.state === "watching") text = `Watching ${hosts}.`;
  else if (watch.state === "paused") text = `Watch paused for ${watch.pause_reason}; it resumes when that run ends.`;
  else if (watch.state === "off") text = hosts ? `Not watching (last targets: ${hosts}).` : "Not watching.";
  else text = `Watch stopped.`;
  if (unresolved.length) text += ` Cannot resolve ${unresolved.join(", ")}; the other targets go on.`;
  setText(statusLine, text);
  const problems = [watch.history_problem, ...watch.problems].filter(Boolean);
  problemLine.hidden = problems.length === 0;
  setText(problemLine, problems.join(" "));
  if (!typedTargets && document.activeElement !== targetsInput) targetsInput.value = hosts;
}

/** @param {HTMLElement} body @param {(string|HTMLElement)[][]} cells */
function fillRows(body, cells) {
  body.replaceChildren(
    ...cells.map((row) => {
      const tr = document.createElement("tr");
      for (const cell of row) {
        const td = document.createElement("td");
        if (typeof cell === "string") td.textContent = cell;
        else td.append(cell);
        tr.append(td);
      }
      return tr;
    }),
  );
}

/** @param {string} host @param {number} index */
function hostLabel(host, index) {
  const span = document.createElement("span");
  const swatch = document.createElement("span");
  swatch.className = "history-swatch";
  swatch.style.setProperty("--host-color", COLORS[index % COLORS.length]);
  span.append(swatch, host);
  return span;
}

/** @param {HostFigures} figures @returns {string[]} */
function figureCells(figures) {
  return [
    String(figures.count),
    String(figures.lost),
    `${figures.loss_percent.toFixed(1)} %`,
    millis(figures.min),
    millis(figures.avg),
    millis(figures.max),
    millis(figures.jitter),
  ];
}

/** The targets watched with every hop, to pick the one whose hops get a table. @param {WatchStatus} watch */
function showHopTargets(watch) {
  const hosts = watch.targets.filter((target) => target.every_hop).map((target) => target.host);
  const picked = hosts.includes(hopsOf.value) ? hopsOf.value : hosts[0] ?? "";
  if ([...hopsOf.options].map((option) => option.value).join("\n") !== hosts.join("\n")) {
    hopsOf.replaceChildren(...hosts.map((host) => new Option(host, host)));
  }
  hopsOf.value = picked;
  hopTable.hidden = hosts.length === 0;
}

/** @param {WatchHistory} history */
function showHops(history) {
  const hops = history.hops && history.hops.host === hopsOf.value ? history.hops.table : [];
  fillRows(hopRows, hops.map((figures) => [String(figures.hop), ...figureCells(figures)]));
}

/** @param {WatchHistory} history */
function showTables(history) {
  const hosts = Object.keys(history.series);
  fillRows(
    rows,
    history.table.map((figures) => [
      hostLabel(figures.host, hosts.indexOf(figures.host)),
      String(figures.count),
      String(figures.lost),
      `${figures.loss_percent.toFixed(1)} %`,
      millis(figures.min),
      millis(figures.avg),
      millis(figures.max),
      millis(figures.jitter),
    ]),
  );
  fillRows(
    outageRows,
    history.outages.map((outage) => [
      outage.host,
      dateAndClock(outage.start),
      outage.end === null ? "still down" : dateAndClock(outage.end),
      duration((outage.end ?? Date.now()) - outage.start),
      String(outage.lost),
    ]),
  );
}

function chartBox() {
  const width = canvas.clientWidth;
  const height = canvas.clientHeight;
  return { left: 52, right: width - 10, top: 10, bottom: height - 24, width, height };
}

/** @param {number} x */
function timeAt(x) {
  const box = chartBox();
  const { from, to } = shown ? { from: shown.from, to: shown.to } : range();
  const share = Math.min(1, Math.max(0, (x - box.left) / (box.right - box.left)));
  return from + share * (to - from);
}

function draw() {
  const ratio = window.devicePixelRatio || 1;
  const box = chartBox();
  if (box.width <= 0 || box.height <= 0) return;
  canvas.width = Math.round(box.width * ratio);
  canvas.height = Math.round(box.height * ratio);
  const context = canvas.getContext("2d");
  if (!context) return;
  context.setTransform(ratio, 0, 0, ratio, 0, 0);
  context.clearRect(0, 0, box.width, box.height);
  context.font = "11px system-ui, sans-serif";
  const history = shown;
  const from = history ? history.from : range().from;
  const to = history ? history.to : range().to;
  const xOf = (/** @type {number} */ t) => box.left + ((t - from) / (to - from)) * (box.right - box.left);

  let top = 0.1;
  if (history)
    for (const spans of Object.values(history.series))
      for (const span of spans) top = Math.max(top, span[5] ?? span[4] ?? 0);
  top *= 1.1;
  const yOf = (/** @type {number} */ ms) => box.bottom - (ms / top) * (box.bottom - box.top);

  // The time axis: a tick step that gives at most ten labels.
  const step = TICKS.find((tick) => (to - from) / tick <= 10) ?? 86400000;
  context.strokeStyle = "#333333";
  context.fillStyle = "#aaaaaa";
  context.textAlign = "center";
  const offset = new Date().getTimezoneOffset() * 60000;
  for (let t = Math.ceil((from - offset) / step) * step + offset; t <= to; t += step) {
    const x = xOf(t);
    context.beginPath();
    context.moveTo(x, box.top);
    context.lineTo(x, box.bottom);
    context.stroke();
    const label = step >= 86400000 ? dateAndClock(t).slice(5, 10) : step >= 60000 ? clock(t).slice(0, 5) : clock(t);
    context.fillText(label, x, box.height - 8);
  }
  context.textAlign = "right";
  for (let i = 0; i <= 4; i++) {
    const ms = (top / 4) * i;
    context.fillText(`${ms.toFixed(ms < 1 ? 2 : ms < 10 ? 1 : 0)} ms`, box.left - 6, yOf(ms) + 4);
  }
  if (!history) return;

  // Outages as shaded bands, then per host its average (and min to max for roll-ups).
  context.fillStyle = "rgba(224, 90, 90, 0.18)";
  for (const outage of history.outages) {
    const x0 = Math.max(box.left, xOf(outage.start));
    const x1 = Math.min(box.right, xOf(outage.end ?? to));
    if (x1 > x0) context.fillRect(x0, box.top, x1 - x0, box.bottom - box.top);
  }
  Object.entries(history.series).forEach(([, spans], index) => {
    const color = COLORS[index % COLORS.length];
    if (history.level !== "raw") {
      context.fillStyle = `${color}33`;
      for (const span of spans)
        if (span[3] !== null && span[5] !== null) {
          const x = xOf(span[0]);
          context.fillRect(x, yOf(span[5]), 2, Math.max(1, yOf(span[3]) - yOf(span[5])));
        }
    }
    context.strokeStyle = color;
    context.lineWidth = 1.5;
    context.beginPath();
    let drawing = false;
    for (const span of spans) {
      if (span[4] === null) {
        drawing = false;
        context.fillStyle = "#e05a5a";
        context.fillRect(xOf(span[0]) - 1, box.bottom - 6, 2, 6);
        continue;
      }
      const x = xOf(span[0]);
      const y = yOf(span[4]);
      if (drawing) context.lineTo(x, y);
      else context.moveTo(x, y);
      drawing = true;
    }
    context.stroke();
  });

  if (dragFrom !== null && dragTo !== null) {
    context.fillStyle = "rgba(117, 186, 255, 0.25)";
    const x0 = Math.min(dragFrom, dragTo);
    context.fillRect(x0, box.top, Math.abs(dragTo - dragFrom), box.bottom - box.top);
  }
}

// Bumped by clear(): an answer asked for before it is dropped.
let generation = 0;

/** Leaves nothing of the session in the page (signed out, or the session ended). */
function clear() {
  generation++;
  shown = null;
  typedTargets = false;
  openButton.hidden = true;
  if (dialog.open) dialog.close();
  for (const element of [statusLine, problemLine, rangeText, watchError]) element.textContent = "";
  problemLine.hidden = true;
  watchError.hidden = true;
  rows.replaceChildren();
  outageRows.replaceChildren();
  targetsInput.value = "";
  delete canvas.dataset.from;
  delete canvas.dataset.to;
  delete canvas.dataset.level;
  draw();
}

/** Closed: only whether this server watches (for the button); open: the range too. */
async function load() {
  if (loading) {
    again = true;
    return;
  }
  loading = true;
  const asked = generation;
  try {
    const { from, to } = range();
    const hops = hopsOf.value ? `&hops=${encodeURIComponent(hopsOf.value)}` : "";
    const answer = await request(dialog.open ? `/api/history?${query(from, to)}${hops}` : "/api/watch");
    if (asked === generation && answer.status === 200 && answer.body && !dialog.open) {
      openButton.hidden = false;
      return;
    }
    if (asked !== generation) return;
    if (answer.status === 401) {
      if (!openButton.hidden) clear();
      return;
    }
    if (answer.status === 404) {
      openButton.hidden = true;
      absent = true;
      return;
    }
    if (answer.status !== 200 || !answer.body) return;
    openButton.hidden = false;
    /** @type {WatchHistory} */
    const history = answer.body;
    shown = history;
    canvas.dataset.from = String(history.from);
    canvas.dataset.to = String(history.to);
    canvas.dataset.level = history.level;
    const exported = `${query(history.from, history.to)}&level=${history.level}`;
    csvLink.href = `/api/history/export.csv?${exported}`;
    jsonLink.href = `/api/history/export.json?${exported}`;
    setText(rangeText, `${dateAndClock(history.from)} to ${dateAndClock(history.to)} · ${
      history.level === "raw" ? "every probe" : `per ${history.level}`
    }${view.live ? " · live" : ""}`);
    showWatch(history.watch);
    showTables(history);
    showHopTargets(history.watch);
    showHops(history);
    // A target with hops was just picked: its table comes with the next read, now.
    if (hopsOf.value && history.hops?.host !== hopsOf.value) again = true;
    draw();
  } catch {
    // Not signed in yet, or the server is restarting: the next refresh tries again.
  } finally {
    loading = false;
    if (again) {
      again = false;
      void load();
    }
  }
}

/** @param {number} span */
function pickRange(span) {
  view.span = span;
  view.live = true;
  for (const button of document.querySelectorAll(".history-range"))
    button.setAttribute("aria-pressed", String(Number(/** @type {HTMLElement} */ (button).dataset.range) === span));
  void load();
}

/** @param {number} from @param {number} to */
function fixRange(from, to) {
  view.live = false;
  view.from = Math.floor(from);
  view.to = Math.ceil(Math.max(to, from + 1000));
  for (const button of document.querySelectorAll(".history-range")) button.setAttribute("aria-pressed", "false");
  void load();
}

/** @param {number} share of the range to move by, negative for earlier */
function pan(share) {
  const { from, to } = range();
  const shift = (to - from) * share;
  fixRange(from + shift, to + shift);
}

/** @param {boolean} enabled */
async function setWatch(enabled) {
  watchError.hidden = true;
  const targets = targetsInput.value
    .split(/[\s,]+/)
    .map((host) => host.trim())
    .filter(Boolean);
  const body = enabled ? { enabled: true, targets } : { enabled: false };
  const answer = await request("/api/watch", {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Hopwatch": "1" },
    body: JSON.stringify(body),
  });
  if (answer.status !== 200) {
    watchError.hidden = false;
    watchError.textContent = (answer.body && answer.body.error) || `The watch could not be changed (${answer.status}).`;
    return;
  }
  typedTargets = false;
  setTimeout(() => void load(), 500);
}

for (const button of document.querySelectorAll(".history-range"))
  button.addEventListener("click", () => pickRange(Number(/** @type {HTMLElement} */ (button).dataset.range)));
byId("history-earlier").addEventListener("click", () => pan(-0.5));
byId("history-later").addEventListener("click", () => pan(0.5));
byId("history-zoom-out").addEventListener("click", () => {
  const { from, to } = range();
  const half = (to - from) / 2;
  fixRange(from - half, Math.min(Date.now(), to + half));
});
byId("history-watch").addEventListener("click", () => void setWatch(true));
byId("sign-out").addEventListener("click", clear, { capture: true });
openButton.addEventListener("click", () => {
  dialog.showModal();
  void load();
});
hopsOf.addEventListener("change", () => void load());
byId("history-close").addEventListener("click", () => dialog.close());
byId("history-unwatch").addEventListener("click", () => void setWatch(false));
targetsInput.addEventListener("input", () => {
  typedTargets = true;
});

canvas.addEventListener("pointerdown", (event) => {
  dragFrom = event.offsetX;
  dragTo = event.offsetX;
  canvas.setPointerCapture(event.pointerId);
});
canvas.addEventListener("pointermove", (event) => {
  if (dragFrom === null) return;
  dragTo = event.offsetX;
  draw();
});
canvas.addEventListener("pointerup", (event) => {
  if (dragFrom === null) return;
  const start = dragFrom;
  dragFrom = null;
  dragTo = null;
  if (Math.abs(event.offsetX - start) < 5) {
    draw();
    return;
  }
  fixRange(timeAt(Math.min(start, event.offsetX)), timeAt(Math.max(start, event.offsetX)));
});

window.addEventListener("resize", () => draw());
setInterval(() => {
  if (view.live && !document.hidden && !absent) void load();
}, REFRESH_MS);
void load();
