"use strict";
// The viewer page: draws the frames the server sends and turns the controls into commands.
// Frames arrive as binary messages: "QXF1", a u32 (little-endian) length of a JSON header,
// the header, then the pixels (raw RGB, or an encoded image named by the header's format).

const $ = (id) => document.getElementById(id);
const canvas = $("frame");
const ctx = canvas.getContext("2d", { alpha: false });
const MIME = { jpeg: "image/jpeg", png: "image/png", webp: "image/webp" };

// Read by the browser tests and the benchmark: frames drawn, the last one's number, and the
// time from the end of a frame's rendering on the server to its drawing here (ms).
const stats = { drawn: 0, frame: 0, scene: "", latencies: [], state: null, errors: [] };
window.qxStats = stats;

let ws = null;
let state = null;
let paramsKey = "";
let image = null;          // ImageData reused while the size stays
let busy = false;          // an encoded frame is being decoded
let pending = null;        // the newest frame that arrived meanwhile
const drawTimes = [];      // when the frames of the last two seconds were drawn

function send(msg) {
  if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(msg));
}

function connect() {
  const format = new URLSearchParams(location.search).get("format");
  const scheme = location.protocol === "https:" ? "wss" : "ws";
  const url = `${scheme}://${location.host}/ws` + (format ? `?format=${encodeURIComponent(format)}` : "");
  ws = new WebSocket(url);
  ws.binaryType = "arraybuffer";
  ws.onopen = () => { $("connection").textContent = "connected"; $("connection").className = "good"; };
  ws.onclose = () => {
    $("connection").textContent = "disconnected, retrying…"; $("connection").className = "bad";
    setTimeout(connect, 1000);
  };
  ws.onmessage = (event) => {
    if (typeof event.data === "string") onText(JSON.parse(event.data));
    else onFrame(event.data);
  };
}

function onText(msg) {
  if (msg.type === "state") showState(msg);
  else if (msg.type === "error") {
    stats.errors.push(msg.message);
    $("error").textContent = msg.message;
  }
}

function onFrame(buffer) {
  const n = new DataView(buffer).getUint32(4, true);
  const meta = JSON.parse(new TextDecoder().decode(new Uint8Array(buffer, 8, n)));
  const pixels = new Uint8Array(buffer, 8 + n);
  if (meta.format === "rgb") { drawRgb(meta, pixels); return; }
  if (busy) { pending = [meta, pixels]; return; }
  drawEncoded(meta, pixels);
}

function sizeTo(meta) {
  if (canvas.width !== meta.width || canvas.height !== meta.height) {
    canvas.width = meta.width; canvas.height = meta.height; image = null;
  }
}

function drawRgb(meta, rgb) {
  sizeTo(meta);
  if (image === null) image = ctx.createImageData(meta.width, meta.height);
  const out = image.data;
  for (let i = 0, j = 0; i < rgb.length; i += 3, j += 4) {
    out[j] = rgb[i]; out[j + 1] = rgb[i + 1]; out[j + 2] = rgb[i + 2]; out[j + 3] = 255;
  }
  ctx.putImageData(image, 0, 0);
  drawn(meta);
}

async function drawEncoded(meta, bytes) {
  busy = true;
  try {
    const bitmap = await createImageBitmap(new Blob([bytes], { type: MIME[meta.format] }));
    sizeTo(meta);
    ctx.drawImage(bitmap, 0, 0);
    bitmap.close();
    drawn(meta);
  } finally {
    busy = false;
  }
  if (pending) { const [m, b] = pending; pending = null; drawEncoded(m, b); }
}

function drawn(meta) {
  stats.drawn += 1;
  stats.frame = meta.frame;
  stats.scene = meta.scene;
  const now = Date.now();
  stats.latencies.push(now - meta.stamp);
  drawTimes.push(now);
  while (drawTimes.length > 1 && now - drawTimes[0] > 2000) drawTimes.shift();
  if (drawTimes.length > 1) {
    const fps = 1000 * (drawTimes.length - 1) / (now - drawTimes[0]);
    $("fps").textContent = `${fps.toFixed(1)} frames/s shown`;
  }
  if (stats.latencies.length > 1000) stats.latencies.shift();
  $("frame-number").textContent = `frame ${meta.frame}`;
  $("sim-time").textContent = `t = ${meta.sim_time.toFixed(3)} s`;
  $("describe").textContent = meta.describe;
  showStages(meta.stages);
}

function showStages(stages) {
  const total = stages.reduce((s, [, ms]) => s + ms, 0) || 1;
  const body = document.createElement("tbody");
  for (const [name, ms] of [...stages, ["frame", total]]) {
    const row = body.insertRow();
    row.insertCell().textContent = name;
    const cell = row.insertCell(); cell.className = "ms"; cell.textContent = ms.toFixed(1) + " ms";
    const bar = row.insertCell(); bar.className = "bar";
    const span = document.createElement("span");
    span.style.width = `${Math.round(100 * ms / total)}%`;
    bar.appendChild(span);
  }
  $("stages").replaceChild(body, $("stages").tBodies[0]);
}

function showState(msg) {
  state = msg;
  stats.state = msg;
  $("play").textContent = msg.playing ? "Pause" : "Play";
  $("scene").value = msg.scene;
  $("notice").textContent = msg.notice || "";
  const list = $("checkpoint");
  const names = msg.checkpoints || [];
  if ([...list.options].map((o) => o.value).join() !== names.join()) {
    const chosen = list.value;
    list.replaceChildren(...names.map((n) => new Option(n, n)));
    list.value = names.includes(chosen) ? chosen : (names[names.length - 1] || "");
  }
  const key = msg.scene + JSON.stringify(msg.params);
  if (key !== paramsKey) { buildParams(msg.params); paramsKey = key; }
  for (const p of msg.params) {
    const input = $("param-" + p.name);
    if (document.activeElement !== input) input.value = msg.values[p.name];
    $("value-" + p.name).textContent = msg.values[p.name];
  }
}

function buildParams(params) {
  const box = $("params");
  box.replaceChildren();
  for (const p of params) {
    const label = document.createElement("label");
    label.className = "param";
    const value = document.createElement("span");
    value.className = "value"; value.id = "value-" + p.name;
    label.append(p.label, value);
    let input;
    if (p.kind === "choice") {
      input = document.createElement("select");
      for (const c of p.choices) input.add(new Option(c, c));
    } else {
      input = document.createElement("input");
      input.type = "range"; input.min = p.min; input.max = p.max; input.step = p.step;
      input.addEventListener("input", () => { value.textContent = input.value; });
    }
    input.id = "param-" + p.name;
    input.addEventListener("change", () => {
      const v = p.kind === "choice" ? input.value : Number(input.value);
      send({ type: "set", name: p.name, value: v });
    });
    label.append(input);
    if (!p.live) {
      const note = document.createElement("span");
      note.className = "note"; note.textContent = " (applies at reset)";
      label.append(note);
    }
    box.append(label);
  }
}

$("play").addEventListener("click", () => send({ type: state && state.playing ? "pause" : "play" }));
$("step").addEventListener("click", () => send({ type: "step" }));
$("reset").addEventListener("click", () => send({ type: "reset" }));
$("checkpoint-save").addEventListener("click", () => send({ type: "save" }));
$("checkpoint-load").addEventListener("click", () => {
  if ($("checkpoint").value) send({ type: "load", name: $("checkpoint").value });
});
$("scene").addEventListener("change", () => send({ type: "scene", name: $("scene").value }));
$("save").addEventListener("click", () => {
  // the server encodes its newest frame losslessly (the file is the frame's exact pixels)
  const a = document.createElement("a");
  a.href = "/frame.png";
  a.download = "";
  document.body.appendChild(a); a.click(); a.remove();
});
connect();
