// The browser side of zolanfs: sign-in hand-over, account and storage, drive
// mount and unmount, unfinished uploads, and the upload queue with its
// progress, retries and discards. It speaks only to the local API of the
// page's own origin.
"use strict";

const $ = (id) => document.getElementById(id);
let uploadTimer = null;

// POSTs an HTML form and answers the reply envelope.
async function post(path, fields = {}) {
  const res = await fetch(path, {
    method: "POST",
    headers: { "Content-Type": "application/x-www-form-urlencoded" },
    body: new URLSearchParams(fields),
  });
  return res.json();
}

async function get(path) {
  const res = await fetch(path);
  return res.json();
}

function code(reply) { return reply && reply.RSP ? reply.RSP.RSP_CODE : ""; }

function say(text) {
  const m = $("message");
  m.textContent = text || "";
  m.hidden = !text;
}

function show(signedIn) {
  $("signin").hidden = signedIn;
  $("home").hidden = !signedIn;
  $("logout").hidden = !signedIn;
  $("account").hidden = !signedIn;
}

// KiB counts from the service as readable sizes.
function kib(n) {
  const units = ["KiB", "MiB", "GiB", "TiB"];
  let v = Number(n) || 0, i = 0;
  while (v >= 1024 && i < units.length - 1) { v /= 1024; i++; }
  return `${v.toFixed(i ? 1 : 0)} ${units[i]}`;
}

function bytes(n) { return kib((Number(n) || 0) / 1024); }

// Tokens come back from the sign-in page in the address's fragment, with the
// state this tab made when it sent the user there. Any other page can send the
// browser here with tokens of its choosing (its own account), so only tokens
// that bring this tab's state back are handed to the local API. The state
// serves once, and the fragment leaves the address at once.
async function takeTokensFromFragment() {
  if (!location.hash) return;
  const params = new URLSearchParams(location.hash.slice(1));
  history.replaceState(null, "", location.pathname);
  if (!params.has("accessToken")) return;
  const state = sessionStorage.getItem("signInState");
  sessionStorage.removeItem("signInState");
  if (!state || params.get("state") !== state) {
    say("Sign-in was not started from this page; please sign in again.");
    return;
  }
  const reply = await post("/zofs/sendToken", {
    accessToken: params.get("accessToken") || "",
    refreshToken: params.get("refreshToken") || "",
    expires: params.get("expires") || "",
  });
  if (code(reply) !== "0000") say("Signing in failed: " + (reply.MSG || "unknown error"));
}

function signIn() {
  const base = document.querySelector('meta[name="zolanfs-signin"]').content;
  if (!base) { say("No sign-in address is configured."); return; }
  const state = Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) => b.toString(16).padStart(2, "0")).join("");
  sessionStorage.setItem("signInState", state);
  const url = new URL(base);
  url.searchParams.set("redirect", location.origin + "/main");
  url.searchParams.set("state", state);
  location.assign(url.toString());
}

async function refreshAccount() {
  const info = await post("/zofs/getUserInfo");
  if (code(info) !== "0000") { show(false); stopUploads(); return; }
  show(true);
  const user = info.RSP.DATA || {};
  $("account").textContent = user.userName ? `${user.userName} (${user.userId})` : user.userId || "";
  renderMount(user.ismount === 1, user.mp || "");
  $("pending-count").textContent = user.taskNum || 0;
  $("pending").hidden = !(user.taskNum > 0);
  await Promise.all([refreshUsage(), refreshDrives()]);
  startUploads();
}

async function refreshUsage() {
  const reply = await post("/zofs/getCloudUsageInfo");
  const usage = reply && reply.RSP && reply.RSP.DATA && reply.RSP.DATA.usageInfo;
  if (!usage) { $("usage-text").textContent = reply.MSG || "Usage is not available."; return; }
  const total = Number(usage.totalSize) || 0, used = Number(usage.usedSize) || 0;
  $("usage-text").textContent = `${kib(used)} of ${kib(total)} used`;
  $("usage-bar").style.width = total ? `${Math.min(100, (100 * used) / total).toFixed(1)}%` : "0";
}

async function refreshDrives() {
  const letters = await get("/zofs/getDrives");
  const select = $("drive-letter");
  select.replaceChildren(...(Array.isArray(letters) ? letters : []).map((l) => new Option(l, l)));
}

function renderMount(mounted, letter) {
  $("mount-state").textContent = mounted ? `Mounted as drive ${letter}` : "Not mounted";
  $("mount-controls").hidden = mounted;
  $("unmount-button").hidden = !mounted;
}

async function mount(operation) {
  const buttons = [$("mount-button"), $("unmount-button")];
  buttons.forEach((b) => (b.disabled = true));
  try {
    const reply = await post("/zofs/mount", { operation, driveLetter: operation === "1" ? $("drive-letter").value : "" });
    if (code(reply) !== "0000") { say(reply.MSG); return; }
    const data = reply.RSP.DATA || {};
    if (data.status && data.status !== "0") say(`The drive could not be mounted (status ${data.status}).`);
    else say("");
    renderMount(operation === "1" && data.status === "0", data.mp || "");
    await refreshDrives();
  } finally {
    buttons.forEach((b) => (b.disabled = false));
  }
}

async function proceed(isClear) {
  await post("/zofs/proceedTask", { isClear });
  $("pending").hidden = true;
}

// The upload queue's rows by upload id; rows are updated in place so that a
// button under the pointer survives the next poll.
const uploadRows = new Map();
let uploadsSeen = 0;   // entries in the last list shown
let uploadsAsked = 0;  // the newest list request; older answers are dropped

function uploadState(t, pct) {
  if (t.status === 6) {
    const why = t.error || "unknown error";
    return t.placing ? `uploaded, but renaming/moving failed: ${why}` : `failed: ${why}`;
  }
  return t.status === 3 ? `uploading ${pct}%` : "waiting";
}

function uploadRow() {
  const tr = document.createElement("tr");
  const cell = (name) => {
    const td = document.createElement("td");
    td.className = name;
    tr.append(td);
    return td;
  };
  const cells = { name: cell("name"), folder: cell("folder"), size: cell("size") };
  const p = document.createElement("progress");
  p.max = 100;
  cell("progress").append(p);
  Object.assign(cells, { progress: p, speed: cell("speed"), state: cell("state") });
  const actions = cell("actions");
  const retry = document.createElement("button");
  retry.textContent = "Retry";
  retry.onclick = () => actOnFailed(retry, "/zofs/retryUpload", tr.dataset.id);
  const discard = document.createElement("button");
  discard.textContent = "Discard";
  discard.onclick = () => {
    if (!window.confirm(`Discard the upload of ${cells.name.textContent}? Its data will be lost.`)) return;
    actOnFailed(discard, "/zofs/discardUpload", tr.dataset.id);
  };
  actions.append(retry, discard);
  Object.assign(cells, { retry, discard });
  return { tr, cells };
}

function fillUploadRow({ tr, cells }, t) {
  const size = Number(t.fileSize) || 0, done = Number(t.upSize) || 0;
  const pct = size ? Math.floor((100 * done) / size) : 0;
  tr.dataset.id = t.id || "";
  tr.className = t.status === 6 ? "failed" : t.status === 3 ? "running" : "waiting";
  cells.name.textContent = t.fileName || "";
  cells.folder.textContent = t.path || "";
  cells.size.textContent = bytes(size);
  cells.progress.value = pct;
  cells.progress.title = `${bytes(done)} of ${bytes(size)}`;
  cells.speed.textContent = t.status === 3 ? t.speed || "" : "";
  cells.state.textContent = uploadState(t, pct);
  cells.retry.hidden = cells.discard.hidden = t.status !== 6;
}

async function refreshUploads() {
  const asked = ++uploadsAsked;
  let reply;
  try {
    reply = await get("/zofs/uploadQueue");
  } catch {
    return;  // the next poll tries again
  }
  if (asked !== uploadsAsked) return;
  const data = (reply && reply.RSP && reply.RSP.DATA) || {};
  const list = Array.isArray(data.list) ? data.list : [];
  const shown = new Map();
  for (const t of list) {
    const key = String(t.id);
    const row = uploadRows.get(key) || uploadRow();
    fillUploadRow(row, t);
    shown.set(key, row);
  }
  uploadRows.clear();
  for (const [key, row] of shown) uploadRows.set(key, row);
  $("uploads").querySelector("tbody").replaceChildren(...[...shown.values()].map((r) => r.tr));
  uploadsSeen = list.length;
  $("uploads-empty").hidden = list.length > 0;
}

// Retries or discards one failed upload, then shows the list as it is now.
async function actOnFailed(button, path, id) {
  button.disabled = true;
  try {
    const reply = await post(path, { id });
    say(code(reply) === "0000" ? "" : reply.MSG);
  } catch {
    say("zolanfs did not answer; try again.");
  } finally {
    button.disabled = false;
  }
  await refreshUploads();
}

// The number of uploads a sign-out would drop, asked now; the last list shown
// when the question fails.
async function uploadsQueued() {
  try {
    const reply = await get("/zofs/uploadQueue");
    const data = reply && reply.RSP && reply.RSP.DATA;
    if (data && Number.isFinite(data.total)) return data.total;
  } catch {}
  return uploadsSeen;
}

function startUploads() {
  if (uploadTimer) return;
  refreshUploads();
  uploadTimer = setInterval(refreshUploads, 2000);
}

function stopUploads() {
  clearInterval(uploadTimer);
  uploadTimer = null;
}

async function logout() {
  const queued = await uploadsQueued();
  if (queued > 0 && !window.confirm(`${queued} uploads are not finished and will be dropped. Sign out anyway?`)) return;
  const reply = await get("/zofs/logout");
  if (code(reply) !== "0000") { say(reply.MSG); return; }
  stopUploads();
  say("");
  show(false);
}

window.addEventListener("DOMContentLoaded", async () => {
  $("signin-button").onclick = signIn;
  $("logout").onclick = logout;
  $("mount-button").onclick = () => mount("1");
  $("unmount-button").onclick = () => mount("0");
  $("resume-button").onclick = () => proceed("0");
  $("drop-button").onclick = () => proceed("1");
  await takeTokensFromFragment();
  await refreshAccount();
});
