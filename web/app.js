// The browser face of Hopwatch: follows the desktop's state through its pushed updates (or polls
// the state snapshot where the stream cannot be had) and sends its actions.

import { PingPanel, WAITING } from "./ping-panel.js";
import { HOP_SAMPLES, HopPanel, PICK_HINT } from "./hop-panel.js";

/** The request marker that every POST carries; the server refuses POSTs without it. */
const REQUEST_MARKER = "1";
const POLL_VISIBLE_MS = 500;
const POLL_HIDDEN_MS = 5000;
const POLL_ERROR_MS = 2000;
// A server that stops answering must not pass for a connected one: state reads give up soon, so that
// the page says so within a few seconds; actions, reports and imports may take longer.
const STATE_TIMEOUT_MS = 3000;
const REQUEST_TIMEOUT_MS = 30000;
// Pushed updates: the server says it is there every 2 s; a stream silent for longer is taken as
// gone. One that fails is tried again later, less often after each failure; meanwhile the page polls.
const STREAM_SILENCE_MS = 3500;
const STREAM_RETRY_MS = 2000;
const STREAM_RETRY_MAX_MS = 30000;
// A browser opens at most six connections to one server, and each stream holds one: only so many
// tabs of a browser stream (where the browser can count them, through Web Locks), the others and
// hidden tabs poll. Those wait this long before they look for a free place again.
const STREAMS_PER_BROWSER = 3;
const STREAM_PLACE_RETRY_MS = 10000;
// The option flags: the page's boxes marked data-flag, each named by its snapshot key.
const OPTION_NAMES = Array.from(document.querySelectorAll("input[data-flag]"), (box) => box.id);
const LANES = /** @type {const} */ (["info", "left", "right"]);

/**
 * @typedef {Object} WebSettings
 * @property {boolean} enabled
 * @property {boolean} https
 * @property {boolean} force_https
 * @property {string} bind
 * @property {number} http_port
 * @property {number} https_port
 * @property {boolean} require_login
 * @property {string} username
 * @property {string} cert_file
 * @property {string} key_file
 * @property {boolean} password_set
 * @property {string} certificate_sha256
 * @property {string} scrape_token
 */

/**
 * @typedef {Object} Snapshot
 * @property {string} destinations
 * @property {string} port
 * @property {boolean} public_info
 * @property {boolean} trace_all_ips
 * @property {boolean} include_local_info
 * @property {boolean} include_nslookup
 * @property {boolean} enable_tracert
 * @property {boolean} enable_tracetcp
 * @property {boolean} every_hop
 * @property {boolean} running
 * @property {string} operation
 * @property {string} run_id
 * @property {{left?: import("./ping-panel.js").LaneHost[], right?: import("./ping-panel.js").LaneHost[]}} ping
 * @property {import("./hop-panel.js").HopPath[]} hops  per destination of a ping with every hop; empty otherwise
 * @property {string} filename
 * @property {boolean} npcap_installed
 * @property {{status: string, connected: boolean, remote_accounts: string[], account_status: string, accounts_known: boolean}} remote
 * @property {string} update_status
 * @property {boolean} check_updates
 * @property {string} output_folder
 * @property {string} status
 * @property {Record<string, string>} outputs
 * @property {Record<string, string>} lane_status
 * @property {WebSettings} webserver
 * @property {{windows_startup: boolean, tray: boolean, start_hidden: boolean}} startup
 * @property {string} server_error
 * @property {boolean} [window]  false for `hopwatch serve`, which has no window, tray or start at sign-in
 */

/** @typedef {{ok: boolean, status: number, data: any, error: string}} Answer */

/** @param {string} id */
function $(id) {
  const element = document.getElementById(id);
  if (!element) throw new Error(`Missing element #${id}`);
  return element;
}
/** @param {string} id */
const input = (id) => /** @type {HTMLInputElement} */ ($(id));
/** @param {string} id */
const button = (id) => /** @type {HTMLButtonElement} */ ($(id));

/**
 * Sends one API request. Answers carry `error` when the server or the desktop refused.
 * @param {string} path
 * @param {object} [body]  present for POST
 * @returns {Promise<Answer>}
 */
async function api(path, body) {
  /** @type {RequestInit} */
  const init = body === undefined
    ? { method: "GET", credentials: "same-origin", cache: "no-store" }
    : {
        method: "POST",
        credentials: "same-origin",
        cache: "no-store",
        headers: { "Content-Type": "application/json", "X-Hopwatch": REQUEST_MARKER },
        body: JSON.stringify(body),
      };
  const abort = new AbortController();
  init.signal = abort.signal;
  const timer = window.setTimeout(() => abort.abort(), path === "/api/state" ? STATE_TIMEOUT_MS : REQUEST_TIMEOUT_MS);
  let response;
  let data = null;
  try {
    response = await fetch(path, init);
    const type = response.headers.get("Content-Type") || "";
    if (type.startsWith("application/json")) {
      try {
        data = await response.json();
      } catch (failure) {
        if (abort.signal.aborted) throw failure;
        data = null;
      }
    } else {
      data = await response.text();
    }
  } catch (failure) {
    const error = abort.signal.aborted
      ? "Hopwatch is not answering. The page reconnects when it does."
      : "Cannot reach Hopwatch. Check that it is running.";
    return { ok: false, status: 0, data: null, error };
  } finally {
    clearTimeout(timer);
  }
  if (response.status === 401 && path !== "/api/login" && path !== "/api/state") {
    // The session ended (expired, or the server restarted with new settings).
    queueMicrotask(() => showSignedIn(false));
  }
  const error = !response.ok
    ? (data && typeof data === "object" && typeof data.error === "string" ? data.error : `HTTP ${response.status}`)
    : "";
  return { ok: response.ok, status: response.status, data, error };
}

/**
 * Shows a message in an error or note element, or hides it when empty.
 * @param {string} id
 * @param {string} text
 */
function say(id, text) {
  const element = $(id);
  element.textContent = text;
  element.hidden = !text;
}

/**
 * Writes a text only when it changed: rewriting a live region, even with the same words, makes
 * screen readers read it again.
 * @param {string} id
 * @param {string} text
 */
function setText(id, text) {
  const element = $(id);
  if (element.textContent !== text) element.textContent = text;
}

/** Runs `work` with `control` disabled, so that a double click sends one request. */
async function busy(/** @type {HTMLButtonElement} */ control, /** @type {() => Promise<void>} */ work) {
  control.disabled = true;
  control.setAttribute("aria-busy", "true");
  try {
    await work();
  } finally {
    control.removeAttribute("aria-busy");
    control.disabled = false;
    render();
  }
}

const state = {
  /** @type {Snapshot | null} */
  snapshot: null,
  signedIn: false,
  polling: false,
  /** @type {number | undefined} */
  timer: undefined,
  /** Fields the user changed since the desktop's values were last shown. */
  dirty: new Set(),
  /** @type {Record<string, unknown>} */
  shown: {},
  runId: "",
  /** When settings were last saved (ms): the server restarts with them and forgets every session. */
  savedAt: 0,
  /** Counts sign-ins and sign-outs: an answer to a request of an earlier session is dropped. */
  session: 0,
  /** @type {Record<string, string>} each lane status with its figures left out, as last announced */
  laneShape: {},
  stream: {
    /** @type {EventSource | null} */
    source: null,
    /** True once the stream's first state arrived: the page then does not poll. */
    live: false,
    /** When the stream was last heard from (ms). */
    heard: 0,
    retry: STREAM_RETRY_MS,
    /** @type {number | undefined} */
    timer: undefined,
    /** @type {number | undefined} */
    watchdog: undefined,
    /** Gives back this tab's place among the browser's streams. */
    /** @type {(() => void) | null} */
    release: null,
    locking: false,
    /** The ping part as the changes build it, also while another operation is shown. */
    /** @type {Record<string, any>} */
    ping: {},
    /** The hop part as the changes build it. */
    /** @type {any[]} */
    hops: [],
  },
};

// The restart follows a save within a second; a sign-out this soon after one comes from it.
const RESTART_NOTICE_MS = 20000;

const panels = {
  left: new PingPanel($("ping-left"), $("tabs-left"), button("graph-left"), $("out-left")),
  right: new PingPanel($("ping-right"), $("tabs-right"), button("graph-right"), $("out-right")),
};
const hopPanel = new HopPanel(panels.left, $("info-title").closest(".card") || $("out-info"), $("info-title"));
hopPanel.onChange = () => render();

// ---- polling -------------------------------------------------------------

function schedulePoll(/** @type {number} */ delay) {
  clearTimeout(state.timer);
  state.timer = window.setTimeout(poll, delay);
}

/** One request in flight at a time; the next is scheduled when it returns. */
async function poll() {
  if (state.polling || state.stream.live) return;
  state.polling = true;
  clearTimeout(state.timer);
  let failed = false;
  let stale = false;
  const session = state.session;
  try {
    const answer = await api("/api/state");
    stale = session !== state.session;
    if (stale) return;
    if (answer.ok && answer.data && typeof answer.data === "object") {
      showSignedIn(true);
      if (state.stream.live) return;
      state.snapshot = /** @type {Snapshot} */ (answer.data);
      say("banner", state.snapshot.server_error || "");
      setConnection(`Connected to ${location.host}`);
      render();
      openStream();
    } else if (answer.status === 401) {
      showSignedIn(false);
      say("banner", "");
      return;
    } else {
      say("banner", answer.error);
      setConnection(answer.status === 0 ? "Not connected" : "Connection problem");
      failed = true;
    }
  } finally {
    state.polling = false;
    // A read begun before a sign-in or sign-out says nothing about the new session: read again.
    if (stale && state.signedIn) schedulePoll(0);
  }
  // Decided after the answer, so that a tab hidden meanwhile slows down at once.
  const delay = document.hidden ? POLL_HIDDEN_MS : POLL_VISIBLE_MS;
  if (state.signedIn) schedulePoll(failed ? Math.max(delay, POLL_ERROR_MS) : delay);
}

// ---- pushed updates ---------------------------------------------------------

/**
 * Takes one of the browser's places for a stream; null when all are taken.
 * @returns {Promise<(() => void) | null>}
 */
async function takeStreamPlace() {
  const locks = navigator.locks;
  if (!locks) return () => {};
  for (let n = 0; n < STREAMS_PER_BROWSER; n++) {
    /** @type {(() => void) | null} */
    const release = await new Promise((resolve) => {
      locks.request(`hopwatch-stream-${n}`, { ifAvailable: true }, (lock) => {
        if (!lock) {
          resolve(null);
          return undefined;
        }
        return new Promise((done) => resolve(() => done(undefined)));
      });
    });
    if (release) return release;
  }
  return null;
}

/** Opens the stream of changes unless one is open or due; the polls stop once it delivers. */
async function openStream() {
  const stream = state.stream;
  if (!state.signedIn || document.hidden || stream.source || stream.locking || stream.timer !== undefined ||
      typeof EventSource === "undefined") return;
  stream.locking = true;
  const release = stream.release || await takeStreamPlace();
  stream.locking = false;
  if (!release) {
    stream.timer = window.setTimeout(() => {
      stream.timer = undefined;
      openStream();
    }, STREAM_PLACE_RETRY_MS);
    return;
  }
  stream.release = release;
  if (!state.signedIn || document.hidden || stream.source) return;
  const source = new EventSource("/api/events");
  stream.source = source;
  const session = state.session;
  source.addEventListener("state", (event) => {
    if (session !== state.session) return;
    heard();
    stream.retry = STREAM_RETRY_MS;
    const data = JSON.parse(/** @type {MessageEvent} */ (event).data);
    stream.live = true;
    clearTimeout(state.timer);
    const snapshot = /** @type {Snapshot} */ (data.state);
    stream.ping = snapshot.operation === "ping" && snapshot.ping ? snapshot.ping : {};
    stream.hops = snapshot.operation === "ping" && Array.isArray(snapshot.hops) ? snapshot.hops : [];
    showState(snapshot);
  });
  source.addEventListener("alive", () => heard());
  source.onmessage = (event) => {
    if (session !== state.session || !stream.live) return;
    heard();
    applyChanges(JSON.parse(event.data));
  };
  source.onerror = () => dropStream(true);
  stream.heard = Date.now();
  stream.watchdog = window.setInterval(() => {
    if (Date.now() - stream.heard <= STREAM_SILENCE_MS) return;
    const wasLive = stream.live;
    dropStream(true);
    if (wasLive) {
      say("banner", "Hopwatch is not answering. The page reconnects when it does.");
      setConnection("Not connected");
    }
  }, 500);
}

function heard() {
  state.stream.heard = Date.now();
}

/** Closes the stream; with `retry` the page polls meanwhile and opens it again later. */
function dropStream(/** @type {boolean} */ retry) {
  const stream = state.stream;
  if (stream.source) stream.source.close();
  const wasLive = stream.live;
  stream.source = null;
  stream.live = false;
  clearInterval(stream.watchdog);
  clearTimeout(stream.timer);
  stream.timer = undefined;
  if (!retry || !state.signedIn || document.hidden) {
    if (stream.release) stream.release();
    stream.release = null;
    if (wasLive && state.signedIn && !state.polling) schedulePoll(document.hidden ? POLL_HIDDEN_MS : 0);
    return;
  }
  stream.timer = window.setTimeout(() => {
    stream.timer = undefined;
    openStream();
  }, stream.retry);
  stream.retry = Math.min(stream.retry * 2, STREAM_RETRY_MAX_MS);
  if (wasLive && !state.polling) schedulePoll(0);
}

/** Shows a whole state, from a poll or the stream. */
function showState(/** @type {Snapshot} */ snapshot) {
  state.snapshot = snapshot;
  say("banner", snapshot.server_error || "");
  setConnection(`Connected to ${location.host}`);
  render();
}

/** Drops `bytes` bytes of UTF-8 from the front of `text`, as the server counts them. */
function dropUtf8(/** @type {string} */ text, /** @type {number} */ bytes) {
  let at = 0;
  while (bytes > 0 && at < text.length) {
    const code = text.codePointAt(at) || 0;
    bytes -= code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
    at += code > 0xffff ? 2 : 1;
  }
  return text.slice(at);
}

/**
 * The hop part with one round applied: the path's figures replaced, and per hop the round's
 * samples appended to those held (none twice), the chart's last HOP_SAMPLES kept.
 * @param {any[]} paths
 * @param {any} round
 */
function withHopRound(paths, round) {
  const index = paths.findIndex((path) => path.host === round.host);
  const held = index < 0 ? null : paths[index];
  const hops = round.hops.map((/** @type {any} */ hop) => {
    const before = held?.hops.find((/** @type {any} */ old) => old.hop === hop.hop)?.samples || [];
    const last = before.length ? before[before.length - 1][0] : -Infinity;
    const samples = before.concat(hop.samples.filter((/** @type {any[]} */ sample) => sample[0] > last));
    return { ...hop, samples: samples.slice(-HOP_SAMPLES) };
  });
  const path = { ...round, hops };
  return index < 0 ? [...paths, path] : paths.map((old, i) => (i === index ? path : old));
}

/** Applies one message of the stream: the fields that changed, then the panes' and ping changes. */
function applyChanges(/** @type {{fields?: Record<string, unknown>, changes?: any[]}} */ message) {
  const previous = state.snapshot;
  if (!previous) return;
  /** @type {Snapshot} */
  const snapshot = { ...previous, ...(message.fields || {}) };
  const outputs = { ...(previous.outputs || {}) };
  const stream = state.stream;
  for (const change of message.changes || []) {
    if (change.panes === "clear") {
      for (const lane of LANES) outputs[lane] = "";
    } else if ("pane" in change && !("ping" in change)) {
      if ("append" in change) outputs[change.pane] = (outputs[change.pane] || "") + change.append;
      else outputs[change.pane] = dropUtf8(outputs[change.pane] || "", change.drop);
    } else if (change.hop_paths) {
      stream.hops = change.hop_paths;
    } else if (change.hop_path) {
      stream.hops = withHopRound(stream.hops, change.hop_path);
    } else if (change.ping === "reset") {
      stream.ping = {};
    } else if (change.clear) {
      stream.ping[change.ping] = [];
    } else if (change.add) {
      (stream.ping[change.ping] ||= []).push(change.add);
    } else if (change.sample) {
      const host = (stream.ping[change.ping] || [])[change.host];
      if (!host) continue;
      host.samples.push(change.sample);
      host.text += change.text;
      if (change.drop !== undefined) {
        host.samples.shift();
        host.text = dropUtf8(host.text, change.drop);
      }
      if ("summary" in change) host.summary = change.summary;
      if ("outages" in change) host.outages = change.outages;
      if (change.pane) outputs[change.ping] = (outputs[change.ping] || "") + change.text;
    }
  }
  snapshot.outputs = outputs;
  snapshot.ping = snapshot.operation === "ping" ? stream.ping : {};
  snapshot.hops = snapshot.operation === "ping" ? stream.hops : [];
  state.snapshot = snapshot;
  if (message.fields && "server_error" in message.fields) say("banner", snapshot.server_error || "");
  render();
}

document.addEventListener("visibilitychange", () => {
  // A hidden tab gives its stream's connection back and polls slowly.
  if (document.hidden) dropStream(false);
  else if (state.signedIn) openStream();
  if (!state.signedIn || state.polling || state.stream.live) return;
  if (document.hidden) schedulePoll(POLL_HIDDEN_MS);
  else poll();
});

function setConnection(/** @type {string} */ text) {
  setText("connection", text);
}

/** Whether the page was reached on this computer, where a password does not cross the network. */
function onLoopback() {
  const host = location.hostname.replace(/^\[|\]$/g, "");
  return host === "localhost" || host === "::1" || /^127\./.test(host);
}

/** Forgets everything the last session showed, so that the next person at this browser sees none of it. */
function forgetSession() {
  state.snapshot = null;
  state.runId = "";
  state.dirty.clear();
  state.shown = {};
  state.laneShape = {};
  panels.left.reset();
  panels.right.reset();
  hopPanel.reset();
  // It names the picked hop.
  $("title-right").textContent = "TCP Trace Route";
  const fields = /** @type {NodeListOf<HTMLInputElement | HTMLTextAreaElement>} */ (
    document.querySelectorAll("#app-view input, #app-view textarea, #settings-form input"));
  for (const field of fields) {
    if (field instanceof HTMLInputElement && field.type === "checkbox") field.checked = field.defaultChecked;
    else if (!(field instanceof HTMLInputElement && field.type === "file")) field.value = field.defaultValue;
  }
  for (const lane of LANES) {
    $(`out-${lane}`).textContent = "";
    $(`lane-${lane}`).textContent = "Ready";
  }
  $("status").textContent = "Ready";
  $("lane-announce").textContent = "";
  for (const element of document.querySelectorAll("#app-view .error, #app-view .note, #settings-dialog .error, #settings-dialog .note")) {
    element.textContent = "";
    /** @type {HTMLElement} */ (element).hidden = true;
  }
  for (const id of ["ws-password-state", "ws-fingerprint", "ws-scrape-token", "update-status", "remote-status", "remote-accounts"]) {
    $(id).textContent = "";
  }
  const remote = $("remote-indicator");
  remote.textContent = "Remote: offline";
  remote.classList.remove("online");
  remote.title = "Remote account: not connected";
  say("banner", "");
}

// ---- sign in and out -------------------------------------------------------

/** @param {boolean} signedIn */
function showSignedIn(signedIn) {
  const formWasShown = !$("login-view").hidden;
  if (state.signedIn !== signedIn) state.session++;
  state.signedIn = signedIn;
  $("login-view").hidden = signedIn;
  $("app-view").hidden = !signedIn;
  $("settings-open").hidden = !signedIn;
  if (!signedIn) {
    if (state.savedAt && Date.now() - state.savedAt < RESTART_NOTICE_MS) {
      say("login-note", "The web server restarted with the new settings. Sign in again.");
    }
    state.savedAt = 0;
    dropStream(false);
    state.stream.retry = STREAM_RETRY_MS;
    $("sign-out").hidden = true;
    forgetSession();
    say("login-warning", location.protocol === "http:" && !onLoopback()
      ? "This connection is not encrypted: the password crosses the network readable by anyone on the way. " +
        "Turn on HTTPS in Settings, or sign in on the Hopwatch computer itself."
      : "");
    clearTimeout(state.timer);
    setConnection("Signed out");
    const dialog = /** @type {HTMLDialogElement} */ ($("settings-dialog"));
    if (dialog.open) dialog.close();
    if (!formWasShown) input("login-username").focus();
  }
}

$("login-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  const submit = button("login-submit");
  await busy(submit, async () => {
    const answer = await api("/api/login", {
      username: input("login-username").value,
      password: input("login-password").value,
    });
    if (!answer.ok) {
      say("login-error", answer.error);
      input("login-password").select();
      return;
    }
    say("login-error", "");
    say("login-note", "");
    input("login-password").value = "";
    showSignedIn(true);
    state.dirty.clear();
    state.shown = {};
    await poll();
  });
});

$("sign-out").addEventListener("click", async () => {
  const answer = await api("/api/logout", {});
  if (!answer.ok && answer.status !== 401) {
    say("banner", answer.error);
    return;
  }
  showSignedIn(false);
});

// ---- destinations and options ----------------------------------------------

/**
 * Puts the desktop's value into a field unless the person has changed that field since.
 * @param {string} name
 * @param {unknown} value
 * @param {(value: any) => void} apply
 */
function sync(name, value, apply) {
  if (state.dirty.has(name) || state.shown[name] === value) return;
  state.shown[name] = value;
  apply(value);
}

for (const name of OPTION_NAMES) {
  input(name).addEventListener("change", () => {
    state.dirty.add(name);
    render();
  });
}
$("targets").addEventListener("input", () => state.dirty.add("destinations"));
input("port").addEventListener("input", () => state.dirty.add("port"));

/** The start request built from the fields, as the window would start it. */
function startData(/** @type {"trace" | "ping"} */ operation) {
  /** @type {Record<string, unknown>} */
  const data = {
    operation,
    destinations: /** @type {HTMLTextAreaElement} */ ($("targets")).value,
    port: input("port").value.trim() || "443",
  };
  for (const name of OPTION_NAMES) data[name] = input(name).checked;
  return data;
}

/** Start the operation when idle, or stop the running one. */
async function startOrStop(/** @type {"trace" | "ping"} */ operation) {
  const snapshot = state.snapshot;
  const control = button(operation === "trace" ? "start-trace" : "start-ping");
  say("action-note", "");
  await busy(control, async () => {
    if (snapshot && snapshot.running) {
      const answer = await api("/api/stop", {});
      say("action-error", answer.ok ? "" : answer.error);
    } else {
      const answer = await api("/api/start", startData(operation));
      if (answer.ok) {
        say("action-error", "");
        say("import-error", "");
        say("import-note", "");
        state.dirty.clear();
        state.shown = {};
      } else {
        say("action-error", answer.error);
      }
    }
    await poll();
  });
}

$("start-trace").addEventListener("click", () => startOrStop("trace"));
$("start-ping").addEventListener("click", () => startOrStop("ping"));

$("targets").addEventListener("keydown", (event) => {
  const key = /** @type {KeyboardEvent} */ (event);
  if (key.key === "Enter" && !key.shiftKey) {
    key.preventDefault();
    if (!state.snapshot || !state.snapshot.running) startOrStop("trace");
  }
});

// ---- copy, report, import ----------------------------------------------------

$("copy-output").addEventListener("click", async () => {
  await busy(button("copy-output"), async () => {
    const answer = await api("/api/report");
    if (!answer.ok) {
      say("action-error", answer.error);
      return;
    }
    const text = String(answer.data);
    if (await copyText(text)) {
      say("action-error", "");
      say("action-note", text ? "Output copied to the clipboard." : "There is no output to copy yet.");
    } else {
      say("action-error", "The browser refused the clipboard. Use Download Report instead.");
    }
  });
});

/** Copies through the Clipboard API, or through a selection where that is not offered (plain HTTP). */
async function copyText(/** @type {string} */ text) {
  try {
    if (navigator.clipboard && window.isSecureContext) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch (failure) {
    // fall back to the selection below
  }
  const area = document.createElement("textarea");
  area.value = text;
  area.className = "visually-hidden";
  document.body.append(area);
  area.select();
  let copied = false;
  try {
    copied = document.execCommand("copy");
  } catch (failure) {
    copied = false;
  }
  area.remove();
  return copied;
}

/** Base64 of the file's bytes, as the import action expects. */
async function fileToBase64(/** @type {Blob} */ file) {
  const bytes = new Uint8Array(await file.arrayBuffer());
  let binary = "";
  const chunk = 0x8000;
  for (let i = 0; i < bytes.length; i += chunk) {
    binary += String.fromCharCode.apply(null, Array.from(bytes.subarray(i, i + chunk)));
  }
  return btoa(binary);
}

/** @param {File} file */
async function importFile(file) {
  say("import-note", "");
  if (state.snapshot && state.snapshot.running) {
    say("import-error", "A trace is already running. Stop it before changing destinations or folder.");
    return;
  }
  const answer = await api("/api/import", { content: await fileToBase64(file) });
  if (!answer.ok) {
    say("import-error", answer.error);
    return;
  }
  say("import-error", "");
  const settings = answer.data || {};
  /** @type {HTMLTextAreaElement} */ ($("targets")).value = settings.destinations || "";
  input("port").value = String(settings.ports || settings.port || "443");
  state.dirty.add("destinations");
  state.dirty.add("port");
  // The flags that an import sets are those it answers with.
  for (const name of OPTION_NAMES) {
    if (typeof settings[name] !== "boolean") continue;
    input(name).checked = settings[name];
    state.dirty.add(name);
  }
  say("import-note", `Imported ${file.name}.`);
  render();
}

input("import-file").addEventListener("change", async () => {
  const file = input("import-file").files?.[0];
  input("import-file").value = "";
  if (file) await importFile(file);
});

const dropZone = $("targets-card");
dropZone.addEventListener("dragover", (event) => {
  event.preventDefault();
  dropZone.classList.add("targets-card-drop");
});
dropZone.addEventListener("dragleave", () => dropZone.classList.remove("targets-card-drop"));
dropZone.addEventListener("drop", async (event) => {
  event.preventDefault();
  dropZone.classList.remove("targets-card-drop");
  const file = event.dataTransfer?.files?.[0];
  if (file) await importFile(file);
});
// A file dropped beside the card would otherwise replace the page.
window.addEventListener("dragover", (event) => event.preventDefault());
window.addEventListener("drop", (event) => event.preventDefault());

// ---- footer ------------------------------------------------------------------

$("npcap-indicator").addEventListener("click", async () => {
  await busy(button("npcap-indicator"), async () => {
    const answer = await api("/api/install_npcap", {});
    say("npcap-error", answer.ok ? "" : answer.error);
  });
});

// ---- settings ------------------------------------------------------------------

const dialog = /** @type {HTMLDialogElement} */ ($("settings-dialog"));

function openSettings() {
  const snapshot = state.snapshot;
  if (!snapshot) return;
  const web = snapshot.webserver;
  input("ws-enabled").checked = web.enabled;
  input("ws-bind").value = web.bind;
  input("ws-http-port").value = String(web.http_port);
  input("ws-https").checked = web.https;
  input("ws-https-port").value = String(web.https_port);
  input("ws-force-https").checked = web.force_https;
  input("ws-cert").value = web.cert_file;
  input("ws-key").value = web.key_file;
  input("ws-require-login").checked = web.require_login;
  input("ws-username").value = web.username;
  input("ws-password").value = "";
  input("ws-current-password").value = "";
  input("su-windows-startup").checked = snapshot.startup.windows_startup;
  input("su-tray").checked = snapshot.startup.tray;
  input("su-start-hidden").checked = snapshot.startup.start_hidden;
  input("folder-path").value = snapshot.output_folder;
  input("check-updates").checked = snapshot.check_updates;
  for (const id of ["settings-error", "settings-note", "folder-error", "folder-note", "update-error", "remote-key-error"]) {
    say(id, "");
  }
  renderSettings();
  dialog.showModal();
  input("ws-enabled").focus();
}

function renderSettings() {
  const snapshot = state.snapshot;
  if (!snapshot) return;
  $("ws-password-state").textContent = snapshot.webserver.password_set
    ? "A password is set. Leave the field blank to keep it."
    : "No password is set yet.";
  $("ws-fingerprint").textContent = snapshot.webserver.certificate_sha256
    ? `Certificate fingerprint (SHA-256), to compare with the one the browser shows: ${snapshot.webserver.certificate_sha256}`
    : "Certificate fingerprint (SHA-256): none yet; HTTPS makes one when it starts.";
  $("ws-scrape-token").textContent = snapshot.webserver.scrape_token
    ? `Scrape token for /metrics (Prometheus's bearer token): ${snapshot.webserver.scrape_token}`
    : "Scrape token for /metrics: made when the web server starts.";
  $("update-status").textContent = snapshot.update_status || "No update check yet.";
  $("remote-status").textContent = snapshot.remote.status || "Remote access is not set up.";
  $("remote-accounts").textContent = snapshot.remote.account_status || "Not connected to remote account : None";
  // `hopwatch serve`: the web server is the program itself, and there is no window to start or hide.
  const serve = snapshot.window === false;
  input("ws-enabled").disabled = serve;
  $("ws-enabled-note").hidden = !serve;
  $("startup-options").hidden = serve;
  $("startup-note").hidden = !serve;
  input("ws-https-port").disabled = !input("ws-https").checked;
  input("ws-force-https").disabled = !input("ws-https").checked;
  input("su-start-hidden").disabled = !input("su-tray").checked;
}

$("settings-open").addEventListener("click", openSettings);
$("folder-open").addEventListener("click", () => {
  openSettings();
  input("folder-path").focus();
});
$("settings-close").addEventListener("click", () => dialog.close());
input("ws-https").addEventListener("change", renderSettings);
input("su-tray").addEventListener("change", renderSettings);

$("settings-save").addEventListener("click", async () => {
  await busy(button("settings-save"), async () => {
    /** @type {Record<string, unknown>} */
    const webserver = {
      enabled: input("ws-enabled").checked,
      bind: input("ws-bind").value.trim(),
      http_port: input("ws-http-port").value.trim(),
      https: input("ws-https").checked,
      https_port: input("ws-https-port").value.trim(),
      force_https: input("ws-force-https").checked,
      require_login: input("ws-require-login").checked,
      username: input("ws-username").value,
      cert_file: input("ws-cert").value,
      key_file: input("ws-key").value,
    };
    if (input("ws-password").value) webserver.password = input("ws-password").value;
    const startup = {
      windows_startup: input("su-windows-startup").checked,
      tray: input("su-tray").checked,
      start_hidden: input("su-start-hidden").checked,
    };
    /** @type {Record<string, unknown>} */
    const request = { webserver, startup };
    if (input("ws-current-password").value) request.current_password = input("ws-current-password").value;
    const answer = await api("/api/settings", request);
    if (answer.ok) {
      state.savedAt = Date.now();
      const restart = webserver.require_login
        ? "The web server restarts with them: sign in again."
        : "The web server restarts with them.";
      say("settings-error", "");
      say("settings-note", `${(answer.data && answer.data.message) || "Settings saved."} ${restart}`);
      input("ws-password").value = "";
      input("ws-current-password").value = "";
    } else {
      say("settings-note", "");
      say("settings-error", answer.error);
    }
  });
});

$("folder-save").addEventListener("click", async () => {
  await busy(button("folder-save"), async () => {
    const answer = await api("/api/folder", { path: input("folder-path").value.trim() });
    say("folder-error", answer.ok ? "" : answer.error);
    say("folder-note", answer.ok ? "Output folder changed." : "");
    await poll();
  });
});

$("open-folder").addEventListener("click", async () => {
  await busy(button("open-folder"), async () => {
    const answer = await api("/api/open_folder", {});
    say("folder-error", answer.ok ? "" : answer.error);
    say("folder-note", answer.ok ? "The folder opens on the Hopwatch computer." : "");
  });
});

input("check-updates").addEventListener("change", async () => {
  const wanted = input("check-updates").checked;
  const answer = await api("/api/update_settings", { enabled: wanted });
  if (!answer.ok) input("check-updates").checked = !wanted;
  say("update-error", answer.ok ? "" : answer.error);
});

$("check-now").addEventListener("click", async () => {
  await busy(button("check-now"), async () => {
    const answer = await api("/api/check_updates", {});
    say("update-error", answer.ok ? "" : answer.error);
    await poll();
  });
});

$("remote-key-show").addEventListener("click", async () => {
  await busy(button("remote-key-show"), async () => {
    const answer = await api("/api/remote_key", {});
    if (answer.ok) {
      input("remote-key").value = String(answer.data.key || "");
      say("remote-key-error", "");
    } else {
      input("remote-key").value = "";
      say("remote-key-error", answer.error);
    }
  });
});

// ---- rendering -----------------------------------------------------------------------

/**
 * Replaces a pane's text, keeping the reader's place unless they were at the end.
 * @param {HTMLElement} element
 * @param {string} text
 */
function setOutput(element, text) {
  if (element.textContent === text) return;
  const atEnd = element.scrollTop + element.clientHeight >= element.scrollHeight - 4;
  element.textContent = text;
  if (atEnd) element.scrollTop = element.scrollHeight;
}

function render() {
  const snapshot = state.snapshot;
  if (!snapshot) return;

  sync("destinations", snapshot.destinations, (value) => {
    /** @type {HTMLTextAreaElement} */ ($("targets")).value = value;
  });
  sync("port", snapshot.port, (value) => {
    input("port").value = value;
  });
  const flags = /** @type {Record<string, unknown>} */ (/** @type {unknown} */ (snapshot));
  for (const name of OPTION_NAMES) {
    sync(name, flags[name], (value) => {
      input(name).checked = Boolean(value);
    });
  }

  const running = snapshot.running;
  const ping = snapshot.operation === "ping";
  const trace = button("start-trace");
  const pingButton = button("start-ping");
  if (!trace.hasAttribute("aria-busy")) {
    trace.textContent = running && !ping ? "Stop Trace" : "Start Trace";
    trace.classList.toggle("danger", running && !ping);
    trace.classList.toggle("primary", !(running && !ping));
    trace.disabled = running && ping;
  }
  if (!pingButton.hasAttribute("aria-busy")) {
    pingButton.textContent = running && ping ? "Stop Ping" : "Start Ping";
    pingButton.classList.toggle("danger", running && ping);
    pingButton.classList.toggle("primary", !(running && ping));
    pingButton.disabled = running && !ping;
  }
  input("port").disabled = !input("enable_tracetcp").checked;
  input("import-file").disabled = running;
  $("import-label").setAttribute("aria-disabled", String(running));
  /** @type {HTMLTextAreaElement} */ ($("targets")).readOnly = running;

  const download = /** @type {HTMLAnchorElement} */ ($("download-report"));
  download.setAttribute("aria-disabled", String(!snapshot.run_id));

  $("title-left").textContent = ping ? "Ping" : "ICMP Trace Route";
  /** @type {string[]} */
  const news = [];
  for (const lane of LANES) {
    setOutput($(`out-${lane}`), (snapshot.outputs && snapshot.outputs[lane]) || "");
    const text = (snapshot.lane_status && snapshot.lane_status[lane]) || "";
    // With every hop the right pane charts a hop, while its status still tells of the gateway.
    const underHopChart = lane === "right" && hopPanel.active && !text.startsWith("Gateway");
    setText(`lane-${lane}`, underHopChart ? `Gateway: ${text}` : text);
    // "Pinging · 12/12 replies" becomes "Pinging · 13/13 replies" every second: that is no news.
    const shape = text.replace(/\d+(\.\d+)?/g, "#");
    if (lane in state.laneShape && state.laneShape[lane] !== shape) {
      const title = lane === "info" ? $("info-title").textContent : $(`title-${lane}`).textContent;
      news.push(`${title}: ${text}`);
    }
    state.laneShape[lane] = shape;
  }
  if (news.length) $("lane-announce").textContent = news.join(". ");
  setText("status", snapshot.status);

  if (snapshot.run_id !== state.runId) {
    state.runId = snapshot.run_id;
    panels.left.reset();
    panels.right.reset();
    hopPanel.reset();
  }
  // As the window's gateway pane says when the ping finds no default gateway.
  const noGateway = ping && snapshot.lane_status?.right === "Gateway unavailable";
  const gatewayNote = noGateway ? "No IPv4 default gateway was found.\nDestination pings continue." : WAITING;
  const pingState = snapshot.ping || {};
  if (ping && Array.isArray(pingState.left)) panels.left.update(pingState.left);
  else if (panels.left.active) panels.left.reset();
  panels.left.setLive(running && ping);
  hopPanel.update(ping ? snapshot.hops : []);
  renderRightPane(snapshot, running && ping, hopPanel.active ? PICK_HINT : gatewayNote);

  const remote = $("remote-indicator");
  remote.textContent = snapshot.remote.connected ? "Remote: online" : "Remote: offline";
  remote.classList.toggle("online", snapshot.remote.connected);
  remote.title = `${snapshot.remote.status || "Remote access"}\n${snapshot.remote.account_status || ""}`;
  const npcap = button("npcap-indicator");
  if (!npcap.hasAttribute("aria-busy")) {
    npcap.textContent = snapshot.npcap_installed ? "Capture driver: installed" : "Install capture driver";
    npcap.disabled = snapshot.npcap_installed;
    npcap.classList.toggle("missing", !snapshot.npcap_installed);
  }
  $("sign-out").hidden = !state.signedIn || !snapshot.webserver.require_login;
  $("settings-open").title = snapshot.window === false
    ? "Configure the web server, HTTPS and browser login."
    : "Configure the web server, HTTPS, browser login, start at sign-in, and system tray.";
  if (dialog.open) renderSettings();
}

/**
 * The gateway pane, or with every hop the chart of the hop picked in the left pane's table.
 * @param {Snapshot} snapshot
 * @param {boolean} live
 * @param {string} emptyNote
 */
function renderRightPane(snapshot, live, emptyNote) {
  const panel = panels.right;
  if (panel.emptyNote !== emptyNote) {
    panel.emptyNote = emptyNote;
    panel.scheduleRedraw();
  }
  const hosts = hopPanel.active ? hopPanel.chartLane() : (snapshot.ping || {}).right;
  if (snapshot.operation === "ping" && Array.isArray(hosts)) panel.update(hosts);
  else if (panel.active) panel.reset();
  setText("title-right", hopPanel.active ? hopPanel.chartTitleText() : snapshot.operation === "ping" ? "Gateway Ping"
    : "TCP Trace Route");
  panel.setLive(live);
}

$("download-report").addEventListener("click", (event) => {
  if ($("download-report").getAttribute("aria-disabled") === "true") event.preventDefault();
});

// Neither view shows until the first state read tells which one applies.
setConnection("Connecting…");
poll();

// For the browser tests and the chart benchmark.
Object.assign(window, { hopwatch: { panels, hopPanel, state, poll, dropStream } });
