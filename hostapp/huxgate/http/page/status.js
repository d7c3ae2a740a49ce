// huxgate's status page: polls /api/v1/status once a second and updates the
// controllers' cards and the gates' table in place (a value being typed is
// never disturbed). Writes go to the REST API with the bearer token, which
// is asked for once and kept in this tab (sessionStorage).
"use strict";

const POLL_MS = 1000;
const REQUEST_TIMEOUT_MS = 4000;

const $ = (id) => document.getElementById(id);
let gateRows = new Map(); // "controller/gate" -> {row, cells, last}
let cards = new Map(); // controller -> {card, fields}
let layoutKey = "";
let lastGood = 0;
let canWrite = false;

function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

function pad(n, width) {
  return String(n).padStart(width, "0");
}

function clock(iso) {
  if (!iso) return "—";
  const d = new Date(iso);
  return pad(d.getHours(), 2) + ":" + pad(d.getMinutes(), 2) + ":" + pad(d.getSeconds(), 2);
}

function ago(ms) {
  if (ms === null || ms === undefined || ms < 0) return "—";
  if (ms < 10000) return (ms / 1000).toFixed(1) + " s";
  const s = Math.round(ms / 1000);
  if (s < 120) return s + " s";
  const m = Math.round(s / 60);
  if (m < 120) return m + " min";
  const h = Math.round(m / 60);
  if (h < 48) return h + " h";
  return Math.round(h / 24) + " d";
}

function sinceText(iso, nowIso) {
  if (!iso) return "";
  const ms = new Date(nowIso) - new Date(iso);
  return "since " + clock(iso) + " (" + ago(ms) + ")";
}

function hex(v, width) {
  if (v === null || v === undefined) return "—";
  if (width === "bit") return "—";
  return v.toString(16).toUpperCase().padStart(width === "word" ? 4 : 2, "0") + "h";
}

function rate(bytes) {
  return bytes >= 100 ? Math.round(bytes) + " B/s" : bytes.toFixed(1) + " B/s";
}

function meter(fraction, text) {
  const wrap = el("div", "meter");
  const bar = el("div", "bar");
  const fill = el("div", "fill");
  bar.appendChild(fill);
  const label = el("span", "text", text);
  wrap.append(bar, label);
  return { wrap, fill, label };
}

function setMeter(m, fraction, text) {
  const f = Math.max(0, Math.min(1, fraction));
  m.fill.style.width = (f * 100).toFixed(1) + "%";
  m.fill.classList.toggle("high", fraction >= 0.7 && fraction < 1);
  m.fill.classList.toggle("over", fraction >= 1);
  m.label.textContent = text;
}

function makeCard(c) {
  const card = el("article", "card");
  card.dataset.controller = c.name;
  const head = el("div", "card-head");
  const title = el("h2", "", c.name);
  const state = el("span", "state");
  head.append(title, state);
  const since = el("div", "since");
  const dl = el("dl", "kv");
  const f = { card, state, since };
  const row = (label, key, node) => {
    dl.append(el("dt", "", label));
    const dd = el("dd");
    if (node) dd.appendChild(node);
    dl.append(dd);
    f[key] = dd;
  };
  row("Port", "port");
  row("Marker area", "area");
  f.cycleMeter = meter(0, "");
  row("Poll cycle", "cycle", f.cycleMeter.wrap);
  f.loadMeter = meter(0, "");
  row("Line load", "load", f.loadMeter.wrap);
  row("Transactions", "tx");
  row("Retries", "retries");
  row("Errors", "errors");
  row("Last error", "lasterror");
  card.append(head, since, dl);
  return f;
}

function updateCard(f, c, now) {
  f.card.className = "card " + c.state;
  f.state.className = "state " + c.state;
  f.state.textContent = c.state;
  f.since.textContent = sinceText(c.since, now) + (c.lines_lost ? " · lost " + c.lines_lost + "× so far" : "");
  f.port.textContent = c.port + " · " + c.line.settings + " · timeout " + c.line.timeout_ms + " ms";
  f.area.textContent = c.marker_area || "not known yet";
  // One figure per poll class: its last round against its interval; the
  // slowest class's share fills the meter.
  const classes = c.classes && c.classes.length ? c.classes
    : [{class: c.poll_ms + "ms", interval_ms: c.poll_ms, round_ms: c.poll_cycle_ms}];
  let worst = 0;
  const parts = classes.map(k => {
    if (k.round_ms !== null) {
      worst = Math.max(worst, k.round_ms / k.interval_ms);
    }
    return (k.round_ms === null ? "—" : k.round_ms + " ms") + " of " + k.interval_ms + " ms";
  });
  setMeter(f.cycleMeter, worst, parts.join(" · ") + (c.overloaded ? " · the line cannot keep up" : ""));
  const load = c.line_load;
  setMeter(f.loadMeter, load.fraction,
           rate(load.bytes_per_second) + " of " + rate(load.capacity_bytes_per_second) +
           " (" + Math.round(load.fraction * 100) + " %)");
  let ok = 0, failed = 0, refused = 0;
  for (const k of Object.keys(c.transactions)) {
    ok += c.transactions[k].ok;
    failed += c.transactions[k].failed;
    refused += c.transactions[k].refused;
  }
  f.tx.replaceChildren(el("span", "", ok + " ok"), document.createTextNode(" · "),
                       el("span", failed ? "bad" : "", failed + " failed"), document.createTextNode(" · "),
                       el("span", "", refused + " refused"));
  f.tx.className = "counts";
  f.retries.textContent = String(c.retries) + (c.confirmations ? " · " + c.confirmations + " confirmation reads" : "");
  f.errors.textContent = String(c.errors);
  if (c.last_error) {
    f.lasterror.className = "lasterror";
    f.lasterror.textContent = c.last_error.text + " — " + clock(c.last_error.at) + " (" +
      ago(new Date(now) - new Date(c.last_error.at)) + " ago)";
  } else {
    f.lasterror.className = "muted";
    f.lasterror.textContent = "none";
  }
}

function makeRow(c, g) {
  const row = el("tr");
  row.dataset.gate = c.name + "/" + g.gate;
  const cells = {
    ctl: el("td", "ctl", c.name),
    gate: el("td", "gate mono", g.gate),
    kind: el("td", "kind", g.kinds.join(", ")),
    nm: el("td", "nm nm-col", g.name || ""),
    v: el("td", "num v"),
    hex: el("td", "num hex mono"),
    q: el("td", "q-cell"),
    age: el("td", "num age"),
    write: el("td", "write-col"),
  };
  cells.qChip = el("span", "q");
  cells.q.appendChild(cells.qChip);
  if (g.writable) {
    const form = el("form", "write");
    const input = el("input");
    input.type = "number";
    input.min = "0";
    input.max = g.width === "bit" ? "1" : g.width === "byte" ? "255" : "65535";
    input.step = "1";
    input.required = true;
    input.setAttribute("aria-label", "New value for " + g.gate + " of " + c.name);
    const button = el("button", "", "Set");
    button.type = "submit";
    const result = el("span", "result");
    form.append(input, button, result);
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      write(c.name, g.gate, input, button, result);
    });
    cells.write.appendChild(form);
  }
  row.append(cells.ctl, cells.gate, cells.kind, cells.nm, cells.v, cells.hex, cells.q, cells.age, cells.write);
  return { row, cells, last: undefined };
}

function updateRow(r, g) {
  const v = g.v === null ? "—" : String(g.v);
  if (r.last !== undefined && r.last !== v) {
    r.row.classList.remove("changed");
    void r.row.offsetWidth; // restart the flash
    r.row.classList.add("changed");
  }
  r.last = v;
  r.cells.v.textContent = v;
  r.cells.hex.textContent = hex(g.v, g.width);
  r.cells.qChip.className = "q " + g.q;
  r.cells.qChip.textContent = g.q;
  r.row.classList.toggle("stale", g.q === "stale");
  r.row.classList.toggle("never", g.q === "never");
  r.cells.age.textContent = g.q === "never" ? "—" : ago(g.age_ms);
  r.cells.age.title = g.ts || "";
}

function layout(status) {
  const key = JSON.stringify(status.controllers.map((c) => [c.name, c.gates.map((g) => [g.gate, g.writable])]));
  if (key === layoutKey) return;
  layoutKey = key;
  const holder = $("controllers");
  holder.replaceChildren();
  cards = new Map();
  const body = $("gates").tBodies[0];
  body.replaceChildren();
  gateRows = new Map();
  let count = 0;
  for (const c of status.controllers) {
    const f = makeCard(c);
    cards.set(c.name, f);
    holder.appendChild(f.card);
    for (const g of c.gates) {
      const r = makeRow(c, g);
      gateRows.set(c.name + "/" + g.gate, r);
      body.appendChild(r.row);
      count++;
    }
  }
  $("gate-count").textContent = "(" + count + ")";
  // The name column only when a gate has a name.
  document.body.classList.toggle("no-names", !status.controllers.some((c) => c.gates.some((g) => g.name)));
  applyFilter();
}

function render(status) {
  const gw = status.gateway;
  $("version").textContent = "v" + gw.version + " · started " + clock(gw.started);
  canWrite = gw.writes && !gw.read_only;
  document.body.classList.toggle("no-writes", !canWrite);
  const mode = $("mode");
  mode.hidden = !gw.read_only && gw.writes;
  mode.textContent = gw.read_only ? "read only" : "no writes";
  $("token-button").hidden = !canWrite;
  layout(status);
  for (const c of status.controllers) {
    updateCard(cards.get(c.name), c, gw.now);
    for (const g of c.gates) updateRow(gateRows.get(c.name + "/" + g.gate), g);
  }
}

function applyFilter() {
  const words = $("filter").value.trim().toLowerCase().split(/\s+/).filter(Boolean);
  for (const [key, r] of gateRows) {
    const text = (key + " " + r.cells.nm.textContent + " " + r.cells.kind.textContent).toLowerCase();
    r.row.hidden = !words.every((w) => text.includes(w));
  }
}

function setLive(ok, text) {
  const live = $("live");
  live.classList.toggle("ok", ok);
  live.classList.toggle("down", !ok);
  $("live-text").textContent = text;
  document.body.classList.toggle("offline", !ok);
  const problem = $("problem");
  problem.hidden = ok;
  if (!ok) {
    problem.textContent = "The gateway does not answer" +
      (lastGood ? ": what is shown is from " + clock(new Date(lastGood).toISOString()) : "") + ".";
  }
}

async function fetchWithTimeout(url, options) {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), REQUEST_TIMEOUT_MS);
  try {
    return await fetch(url, Object.assign({ cache: "no-store", signal: abort.signal }, options || {}));
  } finally {
    clearTimeout(timer);
  }
}

async function poll() {
  try {
    const response = await fetchWithTimeout("/api/v1/status");
    if (!response.ok) throw new Error("status " + response.status);
    const status = await response.json();
    render(status);
    lastGood = Date.now();
    setLive(true, "live · " + clock(status.gateway.now));
  } catch (e) {
    setLive(false, "no answer");
  } finally {
    setTimeout(poll, POLL_MS);
  }
}

// The token: asked once, kept for this tab.
function askToken() {
  return new Promise((resolve) => {
    const dialog = $("token-dialog");
    const input = $("token-input");
    input.value = "";
    const done = (token) => {
      dialog.close();
      resolve(token);
    };
    $("token-form").onsubmit = (event) => {
      event.preventDefault();
      const token = input.value.trim();
      if (token) sessionStorage.setItem("huxgate-token", token);
      done(token || null);
    };
    $("token-cancel").onclick = () => done(null);
    dialog.showModal();
    input.focus();
  });
}

async function write(controller, gate, input, button, result) {
  result.className = "result";
  result.textContent = "";
  let token = sessionStorage.getItem("huxgate-token");
  if (!token) token = await askToken();
  if (!token) return;
  const value = Number(input.value);
  button.disabled = true;
  result.textContent = "…";
  try {
    const url = "/api/v1/controllers/" + encodeURIComponent(controller) + "/gates/" + encodeURIComponent(gate);
    const response = await fetchWithTimeout(url, {
      method: "PUT",
      headers: { "Authorization": "Bearer " + token, "Content-Type": "application/json" },
      body: JSON.stringify({ v: value }),
    });
    const answer = await response.json().catch(() => ({}));
    if (response.ok) {
      result.className = "result ok";
      result.textContent = "✓ " + answer.v;
      input.value = "";
    } else {
      if (response.status === 401) sessionStorage.removeItem("huxgate-token");
      result.className = "result err";
      result.textContent = response.status + ": " + (answer.error || "refused");
    }
  } catch (e) {
    result.className = "result err";
    result.textContent = "no answer";
  } finally {
    button.disabled = false;
  }
}

document.addEventListener("DOMContentLoaded", () => {
  $("filter").addEventListener("input", applyFilter);
  $("token-button").addEventListener("click", () => askToken());
  poll();
});
