// A pane's ping view: a tab per host, the host's live text, and a latency chart of the
// last 100 positions that can be scrolled back through everything this page has seen.

/** @typedef {[number, string, number | null]} Sample  sequence, short time, round trip or null */
/**
 * @typedef {{host: string, color: string, samples: Sample[], text: string, summary?: string, outages?: number}} LaneHost
 * summary: the host's loss and outage figures; outages: how many runs of lost probes it had
 */

/**
 * @typedef {Object} Series
 * @property {string} host
 * @property {string} color
 * @property {number[]} seq
 * @property {string[]} time
 * @property {(number | null)[]} ms
 * @property {number} dropped   positions discarded from the front to bound memory
 * @property {number} lastSeq
 * @property {string} text
 */

export const WINDOW = 100;
// Samples kept per host for scrolling back: an hour at one probe a second.
export const HISTORY_LIMIT = 3600;
const TRIM_STEP = 600;
const UNIT = 10;
const PAGE = 90;
const HOVER_RADIUS = 14;
const LOST_TEXT = "Request timed out";
const TAB_HINT = "Select text output. Graph mode shows all destinations together.";
const FONT = '12px "Segoe UI", system-ui, sans-serif';
export const WAITING = "Waiting for ping replies…";

/**
 * The tab label: hosts longer than 20 characters are cut to 18 and an ellipsis.
 * @param {string} host
 */
export function tabLabel(host) {
  return host.length <= 20 ? host : host.slice(0, 18) + "…";
}

/**
 * Round trip as shown in the details: "<1 ms" for zero, else the shortest number form.
 * @param {number | null} ms
 */
export function formatRoundTrip(ms) {
  if (ms === null) return LOST_TEXT;
  if (ms === 0) return "<1 ms";
  return `${ms} ms`;
}

/**
 * The y-axis top: 1.15 times the largest round trip, at least 1.
 * @param {number} largest
 */
export function axisMaximum(largest) {
  return Math.max(1, 1.15 * largest);
}

/**
 * The four y-axis labels from the bottom up: one decimal below 5 ms, else whole numbers.
 * @param {number} maximum
 */
export function gridLabels(maximum) {
  return [0, 1, 2, 3].map((row) => {
    const value = (maximum * row) / 3;
    return maximum < 5 ? value.toFixed(1) : value.toFixed(0);
  });
}

export class PingPanel {
  /**
   * @param {HTMLElement} root  container for chart, scrollbar and text
   * @param {HTMLElement} tabs  the tab strip in the pane header
   * @param {HTMLButtonElement} toggle  the pane's graph toggle
   * @param {HTMLElement} output  the pane's own output box, hidden while active
   */
  constructor(root, tabs, toggle, output) {
    this.root = root;
    // The chart fills what the panel's flex column leaves, so every root is one.
    this.root.classList.add("ping-panel");
    this.tabs = tabs;
    this.toggle = toggle;
    this.output = output;
    /** @type {Series[]} */
    this.series = [];
    this.active = false;
    this.graphMode = true;
    /** @type {string | null} */
    this.selected = null;
    this.windowEnd = WINDOW;
    this.followLive = true;
    /** False once the run has ended: the right edge is then its last sample, not a live one. */
    this.live = true;
    this.hostKey = "";
    /** @type {number} */
    this.frame = 0;
    /** What an empty chart says, one line per "\n". */
    this.emptyNote = WAITING;
    /** Duration of the last chart redraw in milliseconds. */
    this.lastDrawMs = 0;
    /** @type {{x: number, y: number} | null} */
    this.hoverPosition = null;
    // Plotted points of the last redraw, as flat arrays to spare the collector.
    /** @type {number[]} */
    this.pointX = [];
    /** @type {number[]} */
    this.pointY = [];
    /** @type {number[]} */
    this.pointSeries = [];
    /** @type {number[]} */
    this.pointIndex = [];
    /** @type {{x: number, start: number} | null} */
    this.drag = null;
    /** @type {(() => void) | null} told after the view changed between text and chart or host */
    this.onShow = null;

    this.chartWrap = document.createElement("div");
    this.chartWrap.className = "ping-chart-wrap";
    this.canvas = document.createElement("canvas");
    this.canvas.className = "ping-chart";
    this.canvas.tabIndex = 0;
    this.canvas.setAttribute("role", "img");
    this.canvas.setAttribute("aria-label", "Latency chart. Left and Right scroll, End returns to live.");
    this.tip = document.createElement("div");
    this.tip.className = "ping-tip";
    this.tip.hidden = true;
    this.tip.setAttribute("role", "tooltip");
    this.chartWrap.append(this.canvas, this.tip);

    this.track = document.createElement("div");
    this.track.className = "ping-scroll";
    this.track.setAttribute("role", "scrollbar");
    this.track.setAttribute("aria-orientation", "horizontal");
    this.track.setAttribute("aria-label", "Scroll back through this run");
    this.thumb = document.createElement("div");
    this.thumb.className = "ping-thumb";
    this.track.append(this.thumb);

    this.text = document.createElement("pre");
    this.text.className = "output ping-text";
    this.text.tabIndex = 0;
    this.text.setAttribute("role", "region");
    this.text.setAttribute("aria-label", "Ping replies of the selected host");

    this.root.append(this.chartWrap, this.track, this.text);
    this.bindEvents();
    this.reset();
  }

  bindEvents() {
    this.toggle.addEventListener("click", () => {
      if (!this.active) return;
      this.graphMode = !this.graphMode;
      this.show();
    });
    const canvas = this.canvas;
    canvas.addEventListener("pointermove", (event) => {
      if (this.drag) {
        const plot = this.plotWidth();
        const shift = Math.round(((this.drag.x - event.offsetX) / plot) * (WINDOW - 1));
        this.setStart(this.drag.start + shift);
        return;
      }
      this.hover(event.offsetX, event.offsetY);
    });
    // A finger lifts with a pointerleave: keep the tapped point's details until the next tap.
    canvas.addEventListener("pointerleave", (event) => {
      if (event.pointerType === "mouse") this.clearHover();
    });
    canvas.addEventListener("pointerdown", (event) => {
      canvas.focus();
      if (event.pointerType !== "mouse") {
        this.drag = { x: event.offsetX, start: this.windowEnd - WINDOW };
        canvas.setPointerCapture(event.pointerId);
        this.hover(event.offsetX, event.offsetY);
      }
    });
    const endDrag = () => {
      this.drag = null;
    };
    canvas.addEventListener("pointerup", endDrag);
    canvas.addEventListener("pointercancel", endDrag);
    canvas.addEventListener(
      "wheel",
      (event) => {
        const delta = Math.abs(event.deltaX) > Math.abs(event.deltaY) ? event.deltaX : event.deltaY;
        if (delta === 0 || this.total() <= WINDOW) return;
        event.preventDefault();
        this.scrollUnits(delta < 0 ? -1 : 1, UNIT);
      },
      { passive: false },
    );
    canvas.addEventListener("keydown", (event) => {
      if (event.key === "ArrowLeft") this.scrollUnits(-1, UNIT);
      else if (event.key === "ArrowRight") this.scrollUnits(1, UNIT);
      else if (event.key === "PageUp") this.scrollUnits(-1, PAGE);
      else if (event.key === "PageDown") this.scrollUnits(1, PAGE);
      else if (event.key === "End") this.setStart(Number.MAX_SAFE_INTEGER);
      else if (event.key === "Home") this.setStart(0);
      else return;
      event.preventDefault();
    });

    this.thumb.addEventListener("pointerdown", (event) => {
      event.stopPropagation();
      this.thumb.setPointerCapture(event.pointerId);
      const startX = event.clientX;
      const startWindow = this.windowEnd - WINDOW;
      /** @param {PointerEvent} move */
      const onMove = (move) => {
        const width = this.track.clientWidth || 1;
        this.setStart(startWindow + Math.round(((move.clientX - startX) / width) * this.total()));
      };
      const onUp = () => {
        this.thumb.removeEventListener("pointermove", onMove);
        this.thumb.removeEventListener("pointerup", onUp);
        this.thumb.removeEventListener("pointercancel", onUp);
      };
      this.thumb.addEventListener("pointermove", onMove);
      this.thumb.addEventListener("pointerup", onUp);
      this.thumb.addEventListener("pointercancel", onUp);
    });
    this.track.addEventListener("pointerdown", (event) => {
      const thumb = this.thumb.getBoundingClientRect();
      if (event.clientX < thumb.left) this.scrollUnits(-1, PAGE);
      else if (event.clientX > thumb.right) this.scrollUnits(1, PAGE);
    });

    // The wheel over the tab strip moves it sideways, as the window's strip does.
    this.tabs.addEventListener(
      "wheel",
      (event) => {
        if (this.tabs.scrollWidth <= this.tabs.clientWidth || event.deltaY === 0) return;
        event.preventDefault();
        this.tabs.scrollLeft += event.deltaY < 0 ? -60 : 60;
      },
      { passive: false },
    );

    if (typeof ResizeObserver !== "undefined") {
      new ResizeObserver(() => this.scheduleRedraw()).observe(this.chartWrap);
    }
  }

  /** Back to the pane's own output box, forgetting the run. */
  reset() {
    this.active = false;
    this.series = [];
    this.hostKey = "";
    this.selected = null;
    this.windowEnd = WINDOW;
    this.followLive = true;
    this.hoverPosition = null;
    this.tip.hidden = true;
    this.tip.textContent = "";
    this.text.textContent = "";
    this.tabs.replaceChildren();
    this.tabs.hidden = true;
    this.root.hidden = true;
    this.output.hidden = false;
    this.toggle.disabled = true;
    this.toggle.setAttribute("aria-pressed", "false");
  }

  /**
   * Shows the lane's hosts, adding the samples that are new since the last call.
   * A changed host list (the gateway becoming known) starts the view afresh.
   * @param {LaneHost[]} lane
   */
  update(lane) {
    const key = lane.map((entry) => entry.host).join("\n");
    if (!this.active || key !== this.hostKey) this.activate(lane);
    let changed = false;
    lane.forEach((entry, index) => {
      const series = this.series[index];
      for (const [seq, time, ms] of entry.samples) {
        if (seq <= series.lastSeq) continue;
        series.seq.push(seq);
        series.time.push(time);
        series.ms.push(ms);
        series.lastSeq = seq;
        changed = true;
      }
      if (series.seq.length > HISTORY_LIMIT) {
        const drop = Math.max(TRIM_STEP, series.seq.length - HISTORY_LIMIT);
        series.seq.splice(0, drop);
        series.time.splice(0, drop);
        series.ms.splice(0, drop);
        series.dropped += drop;
      }
      series.color = entry.color;
      this.showFigures(index, entry);
      if (series.text !== entry.text) {
        series.text = entry.text;
        if (series.host === this.selected && !this.graphMode) this.showText();
      }
    });
    if (changed) {
      if (this.followLive) this.windowEnd = Math.max(WINDOW, this.total());
      this.updateScrollbar();
      this.scheduleRedraw();
    }
  }

  /** @param {LaneHost[]} lane */
  activate(lane) {
    const graphMode = this.active ? this.graphMode : true;
    this.reset();
    this.active = true;
    this.graphMode = graphMode;
    this.hostKey = lane.map((entry) => entry.host).join("\n");
    this.series = lane.map((entry) => ({
      host: entry.host,
      color: entry.color,
      seq: [],
      time: [],
      ms: [],
      dropped: 0,
      lastSeq: -Infinity,
      text: "",
    }));
    if (lane.length > 1) {
      for (const entry of lane) {
        const tab = document.createElement("button");
        tab.type = "button";
        tab.className = "ping-tab";
        tab.setAttribute("role", "tab");
        tab.textContent = tabLabel(entry.host);
        tab.title = `${entry.host}\n${TAB_HINT}`;
        tab.dataset.host = entry.host;
        tab.style.setProperty("--host-color", entry.color);
        tab.addEventListener("click", () => this.select(entry.host));
        this.tabs.append(tab);
      }
      this.tabs.hidden = false;
    }
    this.selected = lane.length > 0 ? lane[0].host : null;
    this.output.hidden = true;
    this.root.hidden = false;
    this.toggle.disabled = false;
    this.show();
  }

  /**
   * Puts a host's figures on its tab: the hover text, and a badge counting its outages.
   * @param {number} index
   * @param {LaneHost} entry
   */
  showFigures(index, entry) {
    const tab = /** @type {HTMLButtonElement | undefined} */ (this.tabs.children[index]);
    if (!tab) return;
    const title = entry.summary ? `${entry.host}\n${entry.summary}\n${TAB_HINT}` : `${entry.host}\n${TAB_HINT}`;
    if (tab.title !== title) tab.title = title;
    const outages = entry.outages ?? 0;
    let badge = /** @type {HTMLElement | null} */ (tab.querySelector(".ping-tab-outages"));
    if (outages === 0) {
      badge?.remove();
      return;
    }
    if (!badge) {
      badge = document.createElement("span");
      badge.className = "ping-tab-outages";
      tab.append(badge);
    }
    const text = String(outages);
    if (badge.textContent !== text) {
      badge.textContent = text;
      badge.setAttribute("aria-label", outages === 1 ? "1 outage" : `${outages} outages`);
    }
  }

  /** @param {string} host */
  select(host) {
    if (!this.series.some((series) => series.host === host)) return;
    this.selected = host;
    this.graphMode = false;
    this.show();
  }

  show() {
    this.chartWrap.hidden = !this.graphMode;
    this.track.hidden = !this.graphMode;
    this.text.hidden = this.graphMode;
    this.toggle.setAttribute("aria-pressed", String(this.graphMode));
    for (const tab of /** @type {NodeListOf<HTMLButtonElement>} */ (this.tabs.querySelectorAll(".ping-tab"))) {
      const chosen = tab.dataset.host === this.selected;
      tab.classList.toggle("selected", chosen);
      tab.setAttribute("aria-selected", String(chosen));
    }
    if (this.graphMode) {
      this.updateScrollbar();
      this.redraw();
    } else {
      this.clearHover();
      this.showText();
    }
    this.onShow?.();
  }

  showText() {
    const series = this.series.find((entry) => entry.host === this.selected);
    const atEnd = this.text.scrollTop + this.text.clientHeight >= this.text.scrollHeight - 4;
    this.text.textContent = series ? series.text : "";
    if (atEnd) this.text.scrollTop = this.text.scrollHeight;
  }

  /** Positions received so far by the longest series. */
  total() {
    let total = 0;
    for (const series of this.series) total = Math.max(total, series.dropped + series.seq.length);
    return total;
  }

  /** @param {number} sign @param {number} size */
  scrollUnits(sign, size) {
    this.setStart(this.windowEnd - WINDOW + sign * size);
  }

  /** Moves the window so that `start` positions lie before it; the right end resumes following. */
  setStart(/** @type {number} */ start) {
    const total = this.total();
    const first = this.series.reduce((low, series) => Math.min(low, series.dropped), Infinity);
    const lowest = Number.isFinite(first) ? first : 0;
    const clamped = Math.max(lowest, Math.min(start, total - WINDOW));
    this.windowEnd = Math.max(WINDOW, clamped + WINDOW);
    this.followLive = this.windowEnd >= total;
    this.updateScrollbar();
    this.clearHover();
    this.redraw();
  }

  updateScrollbar() {
    const total = this.total();
    if (total <= WINDOW) {
      this.thumb.style.left = "0%";
      this.thumb.style.width = "100%";
    } else {
      const start = Math.max(0, this.windowEnd - WINDOW);
      this.thumb.style.left = `${(start / total) * 100}%`;
      this.thumb.style.width = `${Math.max(3, (WINDOW / total) * 100)}%`;
    }
    this.track.setAttribute("aria-valuemin", "0");
    this.track.setAttribute("aria-valuemax", String(total));
    this.track.setAttribute("aria-valuenow", String(this.windowEnd));
  }

  /** The chart's heading: live while the run goes on and the window follows it. */
  caption() {
    const where = !this.followLive ? "History" : this.live ? "Live" : "Stopped";
    return `Latency · ms · 100 samples · ${where}`;
  }

  /** @param {boolean} live */
  setLive(live) {
    if (this.live === live) return;
    this.live = live;
    this.scheduleRedraw();
  }

  plotWidth() {
    return Math.max(1, this.canvas.clientWidth - 44 - 14);
  }

  scheduleRedraw() {
    if (this.frame || !this.active || !this.graphMode) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.redraw();
    });
  }

  redraw() {
    if (this.frame) {
      cancelAnimationFrame(this.frame);
      this.frame = 0;
    }
    const began = performance.now();
    this.pointX.length = 0;
    this.pointY.length = 0;
    this.pointSeries.length = 0;
    this.pointIndex.length = 0;
    if (!this.active || !this.graphMode) return;
    const width = this.canvas.clientWidth;
    const height = this.canvas.clientHeight;
    const ratio = window.devicePixelRatio || 1;
    const pixelWidth = Math.round(width * ratio);
    const pixelHeight = Math.round(height * ratio);
    if (this.canvas.width !== pixelWidth) this.canvas.width = pixelWidth;
    if (this.canvas.height !== pixelHeight) this.canvas.height = pixelHeight;
    const ctx = this.canvas.getContext("2d");
    if (!ctx) return;
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.clearRect(0, 0, width, height);
    if (width < 80 || height < 65) return;

    const left = 44;
    const top = 22;
    const right = width - 14;
    const bottom = height - 28;
    const end = this.windowEnd;
    const first = end - WINDOW + 1;

    let largest = 0;
    let any = false;
    for (const series of this.series) {
      const from = Math.max(0, first - 1 - series.dropped);
      const to = Math.min(series.ms.length, end - series.dropped);
      for (let i = from; i < to; i++) {
        any = true;
        const ms = series.ms[i];
        if (ms !== null && ms > largest) largest = ms;
      }
    }
    const maximum = axisMaximum(largest);

    ctx.font = FONT;
    ctx.lineWidth = 1;
    ctx.textBaseline = "middle";
    ctx.textAlign = "right";
    const labels = gridLabels(maximum);
    for (let row = 0; row <= 3; row++) {
      const y = Math.round(bottom - ((bottom - top) * row) / 3) + 0.5;
      ctx.strokeStyle = "#363636";
      ctx.beginPath();
      ctx.moveTo(left, y);
      ctx.lineTo(right, y);
      ctx.stroke();
      ctx.fillStyle = "#999999";
      ctx.fillText(labels[row], left - 6, y);
    }
    ctx.textAlign = "left";
    ctx.fillStyle = "#aaaaaa";
    ctx.fillText(this.caption(), left, 10);
    ctx.fillStyle = "#999999";
    ctx.fillText(`Probe ${first}`, left, height - 10);
    ctx.textAlign = "right";
    ctx.fillText(String(end), right, height - 10);

    const span = (right - left) / (WINDOW - 1);
    const scale = (bottom - top) / maximum;
    ctx.lineWidth = 2;
    ctx.lineJoin = "bevel";
    ctx.lineCap = "butt";
    // Points first, then one pass each for lines, crosses and dots on the context's own path:
    // Path2D objects cost several times more per stroke in Chromium.
    const xs = this.pointX;
    const ys = this.pointY;
    /** @type {number[]} */
    const starts = [];
    this.series.forEach((series, index) => {
      starts.push(xs.length);
      const from = Math.max(0, first - 1 - series.dropped);
      const to = Math.min(series.ms.length, end - series.dropped);
      for (let i = from; i < to; i++) {
        const ms = series.ms[i];
        xs.push(left + (series.dropped + i + 1 - first) * span);
        ys.push(ms === null ? bottom : bottom - ms * scale);
        this.pointSeries.push(index);
        this.pointIndex.push(i);
      }
    });
    starts.push(xs.length);
    this.series.forEach((series, index) => {
      const from = starts[index];
      const to = starts[index + 1];
      if (from >= to) return;
      const base = this.pointIndex[from];
      ctx.strokeStyle = series.color;
      ctx.fillStyle = series.color;
      ctx.beginPath();
      let joined = false;
      let lost = false;
      for (let k = from; k < to; k++) {
        if (series.ms[base + k - from] === null) {
          joined = false;
          lost = true;
        } else if (joined) {
          ctx.lineTo(xs[k], ys[k]);
        } else {
          ctx.moveTo(xs[k], ys[k]);
          joined = true;
        }
      }
      ctx.stroke();
      if (lost) {
        ctx.beginPath();
        for (let k = from; k < to; k++) {
          if (series.ms[base + k - from] !== null) continue;
          const x = xs[k];
          const y = ys[k];
          ctx.moveTo(x - 3, y - 5);
          ctx.lineTo(x + 3, y + 1);
          ctx.moveTo(x - 3, y + 1);
          ctx.lineTo(x + 3, y - 5);
        }
        ctx.stroke();
      }
      // Squares of the dot's size: at 3 px they look round and cost a fraction of arcs.
      ctx.beginPath();
      for (let k = from; k < to; k++) {
        if (series.ms[base + k - from] !== null) ctx.rect(xs[k] - 1.5, ys[k] - 1.5, 3, 3);
      }
      ctx.fill();
    });

    if (!any) {
      ctx.textAlign = "center";
      ctx.fillStyle = "#aaaaaa";
      const lines = this.emptyNote.split("\n");
      lines.forEach((line, i) => {
        ctx.fillText(line, (left + right) / 2, (top + bottom) / 2 + (i - (lines.length - 1) / 2) * 16);
      });
    }
    this.lastDrawMs = performance.now() - began;
    if (this.hoverPosition) this.hover(this.hoverPosition.x, this.hoverPosition.y);
  }

  /** Shows the details of the point nearest to (x, y), if one lies within reach. */
  hover(/** @type {number} */ x, /** @type {number} */ y) {
    this.hoverPosition = { x, y };
    let best = -1;
    let bestDistance = HOVER_RADIUS * HOVER_RADIUS;
    for (let i = 0; i < this.pointX.length; i++) {
      const dx = this.pointX[i] - x;
      const dy = this.pointY[i] - y;
      const distance = dx * dx + dy * dy;
      if (distance < bestDistance || (best < 0 && distance === bestDistance)) {
        best = i;
        bestDistance = distance;
      }
    }
    if (best < 0) {
      this.tip.hidden = true;
      return;
    }
    const series = this.series[this.pointSeries[best]];
    const index = this.pointIndex[best];
    this.tip.textContent = `${series.host}\nProbe ${series.seq[index]} · ${formatRoundTrip(series.ms[index])}\n${series.time[index]}`;
    this.tip.style.borderColor = series.color;
    this.tip.hidden = false;
    const width = this.canvas.clientWidth;
    const height = this.canvas.clientHeight;
    const tipWidth = this.tip.offsetWidth;
    const tipHeight = this.tip.offsetHeight;
    const tx = Math.min(Math.max(8, x + 12), Math.max(8, width - tipWidth - 8));
    const ty = Math.min(Math.max(6, y + 12), Math.max(6, height - tipHeight - 6));
    this.tip.style.left = `${tx}px`;
    this.tip.style.top = `${ty}px`;
  }

  clearHover() {
    this.hoverPosition = null;
    this.tip.hidden = true;
  }
}
