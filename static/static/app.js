// The browser side of zolanfs: sign-in hand-over, account and storage, drive
// mount and unmount, unfinished uploads and upload progress. It speaks only to
// the local API of the page's own origin.
"use strict";

const $ = (id) => document.getElementById(id);
let uploadPage = 1;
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

async function refreshUploads() {
  const reply = await get(`/zofs/uploadList?page=${uploadPage}`);
  const data = (reply && reply.RSP && reply.RSP.DATA) || { list: [], total: 0 };
  const list = Array.isArray(data.list) ? data.list : [];
  const rows = list.map((t) => {
    const tr = document.createElement("tr");
    const pct = t.fileSize ? Math.floor((100 * (t.upSize || 0)) / t.fileSize) : 0;
    for (const text of [t.fileName, t.path]) {
      const td = document.createElement("td");
      td.textContent = text || "";
      tr.append(td);
    }
    const bar = document.createElement("td");
    const p = document.createElement("progress");
    p.max = 100;
    p.value = pct;
    p.title = `${bytes(t.upSize)} of ${bytes(t.fileSize)}`;
    bar.append(p);
    const state = document.createElement("td");
    state.textContent = t.status === 3 ? `${pct}%` : "waiting";
    tr.append(bar, state);
    return tr;
  });
  $("uploads").querySelector("tbody").replaceChildren(...rows);
  $("uploads-empty").hidden = rows.length > 0;
  const pages = Math.ceil((data.total || 0) / 10);
  $("uploads-pages").hidden = pages <= 1;
  $("page-label").textContent = `${uploadPage} / ${pages}`;
  $("prev-page").disabled = uploadPage <= 1;
  $("next-page").disabled = uploadPage >= pages;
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
  $("prev-page").onclick = () => { uploadPage = Math.max(1, uploadPage - 1); refreshUploads(); };
  $("next-page").onclick = () => { uploadPage++; refreshUploads(); };
  await takeTokensFromFragment();
  await refreshAccount();
});
