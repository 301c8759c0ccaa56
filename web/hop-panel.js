// Every hop of a ping run: the hop table of the destination picked in the left pane's tabs, in the
// information card above its text, and the chart of the hop picked in the table, in the right pane.

/** @typedef {import("./ping-panel.js").Sample} Sample */
/** @typedef {import("./ping-panel.js").LaneHost} LaneHost */
/** @typedef {import("./ping-panel.js").PingPanel} PingPanel */
/** @typedef {{address: string, name?: string, share: number}} HopAddress */
/**
 * @typedef {Object} HopRow
 * @property {number} hop  the TTL, from 1
 * @property {HopAddress[]} addresses  every address that answered, most frequent first; empty: no reply yet
 * @property {number} sent
 * @property {number} received
 * @property {number} loss  percent
 * @property {number | null} last
 * @property {number | null} avg
 * @property {number | null} best
 * @property {number | null} worst
 * @property {number | null} stdev
 * @property {boolean} [rate_limited]  loss here that later hops do not show
 * @property {Sample[]} samples  the chart's last 100
 */
/** @typedef {{host: string, hops: HopRow[], note?: string, changes?: {time: string, text: string}[]}} HopPath */

export const HEADINGS = ["Hop", "Address and name", "Loss %", "Sent", "Last", "Avg", "Best", "Worst", "StDev"];
/** Samples kept per hop for its chart, as the window keeps them. */
export const HOP_SAMPLES = 100;
export const CHART_COLOR = "#75baff";
export const CHART_TITLE = "Hop Chart";
export const PICK_HINT = "Pick a hop in the table to see its chart.";
export const INFO_TITLE = "Local Network / Public IP / DNS Lookup";

/**
 * A round trip as the table shows it: one decimal, none from 1000 ms on.
 * @param {number | null | undefined} ms
 */
export function formatMs(ms) {
  if (ms === null || ms === undefined) return "";
  return ms >= 1000 ? ms.toFixed(0) : ms.toFixed(1);
}

/**
 * The address cell: "name (address)" or the address, each with its share when several answered.
 * @param {HopAddress[]} addresses
 */
export function addressText(addresses) {
  if (!addresses.length) return "no reply";
  const one = (/** @type {HopAddress} */ entry) => (entry.name ? `${entry.name} (${entry.address})` : entry.address);
  if (addresses.length === 1) return one(addresses[0]);
  return addresses.map((entry) => `${one(entry)} ${Math.round(entry.share)}%`).join(", ");
}

/**
 * The figures of a row, in heading order after the address.
 * @param {HopRow} row
 */
export function figures(row) {
  return [row.loss.toFixed(1), String(row.sent), formatMs(row.last), formatMs(row.avg), formatMs(row.best),
    formatMs(row.worst), formatMs(row.stdev)];
}

/**
 * The label of a hop's chart series.
 * @param {HopRow} row
 */
export function hopLabel(row) {
  return row.addresses.length ? `Hop ${row.hop} · ${row.addresses[0].address}` : `Hop ${row.hop}`;
}

export class HopPanel {
  /**
   * @param {PingPanel} destinations  the left pane's panel: its tabs pick the destination
   * @param {HTMLElement} card  the information card, whose text the table goes above
   * @param {HTMLElement} title  the card's title, which names the destination
   */
  constructor(destinations, card, title) {
    this.destinations = destinations;
    this.card = card;
    this.title = title;
    /** @type {HopPath[]} */
    this.paths = [];
    this.active = false;
    /** @type {Record<string, number>} the picked hop per destination */
    this.picked = {};
    /** @type {(() => void) | null} told when the picked hop or the destination changes */
    this.onChange = null;

    this.root = document.createElement("div");
    this.root.className = "hop-view";
    this.root.hidden = true;
    this.scroller = document.createElement("div");
    this.scroller.className = "hop-scroll";
    this.table = document.createElement("table");
    this.table.className = "hop-table";
    this.caption = document.createElement("caption");
    this.caption.className = "visually-hidden";
    const head = document.createElement("thead");
    const headRow = document.createElement("tr");
    for (const heading of HEADINGS) {
      const cell = document.createElement("th");
      cell.scope = "col";
      cell.textContent = heading;
      headRow.append(cell);
    }
    head.append(headRow);
    this.body = document.createElement("tbody");
    this.table.append(this.caption, head, this.body);
    this.scroller.append(this.table);
    this.note = document.createElement("p");
    this.note.className = "hop-note";
    this.note.hidden = true;
    this.root.append(this.scroller, this.note);
    const text = card.querySelector(".info-output");
    text?.parentElement?.insertBefore(this.root, text);

    this.body.addEventListener("click", (event) => {
      const row = /** @type {HTMLElement | null} */ (/** @type {HTMLElement} */ (event.target).closest("tr"));
      if (row && row.dataset.hop) this.pick(Number(row.dataset.hop));
    });
    this.body.addEventListener("keydown", (event) => {
      const row = /** @type {HTMLElement | null} */ (/** @type {HTMLElement} */ (event.target).closest("tr"));
      if (!row || !row.dataset.hop) return;
      if (event.key === "Enter" || event.key === " ") {
        this.pick(Number(row.dataset.hop));
      } else if (event.key === "ArrowDown" || event.key === "ArrowUp") {
        const next = /** @type {HTMLElement | null} */ (event.key === "ArrowDown" ? row.nextElementSibling
          : row.previousElementSibling);
        if (next) {
          next.focus();
          this.pick(Number(next.dataset.hop));
        }
      } else {
        return;
      }
      event.preventDefault();
    });
  }

  /** Forgets the run. */
  reset() {
    this.paths = [];
    this.picked = {};
    this.body.replaceChildren();
    this.caption.textContent = "";
    this.note.textContent = "";
    this.note.hidden = true;
    this.setActive(false);
  }

  /** @param {boolean} active */
  setActive(active) {
    if (this.active === active) return;
    this.active = active;
    this.destinations.onShow = active ? () => this.onChange?.() : null;
    this.card.classList.toggle("hops", active);
    this.root.hidden = !active;
    if (!active && this.title.textContent !== INFO_TITLE) this.title.textContent = INFO_TITLE;
  }

  /**
   * Takes the snapshot's hop part; an empty one (a run without every hop) leaves the panes as they are.
   * @param {HopPath[] | undefined} paths
   */
  update(paths) {
    this.paths = Array.isArray(paths) ? paths : [];
    this.setActive(this.paths.length > 0);
    if (this.active) this.render();
  }

  /** The path of the destination selected in the left pane. */
  current() {
    return this.paths.find((path) => path.host === this.destinations.selected) || null;
  }

  /** @param {number} hop */
  pick(hop) {
    const path = this.current();
    if (!path) return;
    this.picked[path.host] = hop;
    this.render();
    this.onChange?.();
  }

  /** The picked hop's row of the selected destination; none before a pick. */
  pickedRow() {
    const path = this.current();
    if (!path) return null;
    const hop = this.picked[path.host];
    return path.hops.find((row) => row.hop === hop) || null;
  }

  /**
   * What the right pane charts: the picked hop as the one host of a lane; empty before a pick.
   * @returns {LaneHost[]}
   */
  chartLane() {
    const row = this.pickedRow();
    const path = this.current();
    if (!row || !path) return [];
    return [{ host: `${path.host} · ${hopLabel(row)}`, color: CHART_COLOR, samples: row.samples, text: "" }];
  }

  /** The right pane's title: the picked hop, or what to do to get one. */
  chartTitleText() {
    const row = this.pickedRow();
    return row ? `${CHART_TITLE} · ${hopLabel(row)}` : CHART_TITLE;
  }

  render() {
    const path = this.current();
    if (!this.active) return;
    const heading = `Hops to ${path ? path.host : this.destinations.selected || ""}`;
    if (this.title.textContent !== heading) this.title.textContent = heading;
    if (!path) {
      this.body.replaceChildren();
      this.note.hidden = true;
      return;
    }
    this.caption.textContent = heading;
    const picked = this.picked[path.host];
    const rows = /** @type {HTMLCollectionOf<HTMLTableRowElement>} */ (this.body.rows);
    while (rows.length > path.hops.length) this.body.deleteRow(-1);
    path.hops.forEach((hop, index) => {
      let row = rows[index];
      if (!row) {
        row = this.body.insertRow();
        row.tabIndex = 0;
        for (let i = 0; i < HEADINGS.length; i++) row.insertCell();
      }
      const texts = [String(hop.hop), addressText(hop.addresses), ...figures(hop)];
      texts.forEach((text, column) => {
        const cell = row.cells[column];
        if (cell.textContent !== text) cell.textContent = text;
      });
      const title = hop.addresses.map((entry) => `${entry.name || entry.address} ${entry.address} · ${Math.round(entry.share)}%`).join("\n");
      if (row.cells[1].title !== title) row.cells[1].title = title;
      row.dataset.hop = String(hop.hop);
      row.classList.toggle("no-reply", hop.received === 0);
      row.classList.toggle("lossy", hop.loss > 0 && hop.received > 0 && !hop.rate_limited);
      row.classList.toggle("rate-limited", Boolean(hop.rate_limited));
      row.classList.toggle("picked", hop.hop === picked);
      row.setAttribute("aria-selected", String(hop.hop === picked));
    });
    this.note.textContent = path.note || "";
    this.note.hidden = !path.note;
  }
}
