// The browser side of zolanfs: sign-in hand-over, account and storage, drive
// mount and unmount, the drive's cache on this computer and its kept folders,
// unfinished uploads, the upload queue with its progress, retries and
// discards, the conflicts uploads found until the user dismisses them, and a
// banner while the service is out of reach. It
// speaks only to the local API of the page's own origin.
"use strict";

const $ = (id) => document.getElementById(id);

// Local state (drive, free letters, uploads) is asked for every tick; the
// account and usage, which cost service calls, at most every ACCOUNT_MS, and
// not at all while the service is out of reach, unless a step of the user's
// needs them.
const TICK_MS = 2000;
const ACCOUNT_MS = 30000;

// A request that zolanfs did not answer at all (stopped, or its port closed).
class Lost extends Error {}

// null until the first answer; then whether the last request was answered.
let connected = null;
let signedIn = false;
let serviceDown = false;
let drivesDir = "";
let driveFolder = "";
let uploadCounts = { active: 0, failed: 0 };
// Every unfinished upload: files written here that the service does not have yet.
let notUploaded = { files: 0, size: 0 };
// The drive's word that the service is out of reach: null, or {since, waiting}.
let offline = null;
// The `at` of the session ending this page has explained, and of the drive it
// has offered to mount again; each is said once per page.
let explainedEnding = 0;
let offeredEnding = 0;
// The endings whose offer the user closed, across reloads and tabs.
const DECLINED_KEY = "zolanfs.declinedRemount";

// Counts the times the connection was found lost. An answer to a request sent
// before the latest loss is stale: rendering it (say, a refresh's drive state
// whose body arrived just after its sibling request failed) would claim a
// drive the stopped program no longer has.
let losses = 0;

async function call(path, init) {
  const since = losses;
  let res;
  try {
    res = await fetch(path, init);
  } catch {
    lostConnection();
    throw new Lost();
  }
  if (since !== losses) throw new Lost();
  answered();
  if (res.status === 401) {
    // No key: this browser was not let in by the address zolanfs gave its user.
    say("zolanfs did not let this page in — open the address zolanfs printed when it started " +
        "(http://127.0.0.1:…/?k=…), or start zolanfs again to have it open the page.", { key: "key" });
    throw new Lost();
  }
  let body;
  try {
    body = await res.json();
  } catch {
    body = null;  // not JSON: a 404 or 500 page
  }
  if (since !== losses) throw new Lost();
  return body;
}

// POSTs an HTML form and answers the reply envelope.
function post(path, fields = {}) {
  return call(path, {
    method: "POST",
    headers: { "Content-Type": "application/x-www-form-urlencoded" },
    body: new URLSearchParams(fields),
  });
}

function get(path) { return call(path); }

function code(reply) { return reply && reply.RSP ? reply.RSP.RSP_CODE : ""; }
function data(reply) { return (reply && reply.RSP && reply.RSP.DATA) || null; }

// What the user reads for the replies the page can meet: what happened, then
// what to do next. The API's own texts are for programs and logs.
const NO_ANSWER = "zolanfs did not answer — check that it is still running, then try again.";
const SENTENCES = {
  mount: {
    "1000": () => "The mount request was not understood — reload the page and try again.",
    "1001": (x) => `${x.letter || "That letter"} is in use — choose another letter.`,
    "1002": () => "No drive letter was chosen and none is free — choose a letter, then press Mount.",
  },
  mountStatus: {
    "1": () => "The drive could not be mounted because FUSE is not available — install fuse3, check that /dev/fuse exists, then try again.",
    "2": () => "The system refused to mount the drive — check that nothing else uses its folder, then try again.",
  },
  upload: {
    "1004": () => "That upload is no longer waiting for a decision (it was retried or discarded already) — the list now shows where it is.",
    "400": () => "zolanfs did not know which upload was meant — reload the page and try again.",
  },
  proceed: {
    "400": () => "zolanfs did not understand the choice — reload the page and choose again.",
  },
  signIn: {
    "1000": () => "The sign-in did not hand over a session — sign in again.",
  },
  signOut: {
    "1000": () => "Signing out failed because the cloud service could not be reached — check your network, then try again.",
  },
  openFolder: {
    "1005": () => "The drive is not mounted any more — mount it, then open it.",
  },
  settings: {
    "400": () => "zolanfs did not understand the setting — reload the page and try again.",
  },
  conflict: {
    "400": () => "zolanfs did not know which conflict was meant — reload the page and try again.",
  },
  cache: {
    "1005": () => "The drive is not mounted any more, so it has no cache to change — mount it, then try again.",
    "400": () => "zolanfs did not know which folder was meant — reload the page and try again.",
  },
  any: {
    "401": () => "Your session has ended — sign in again.",
    "403": () => "zolanfs refused the request because it did not seem to come from this page — reload the page and try again.",
  },
};

function explain(what, reply, extra = {}) {
  const c = code(reply);
  const say = (SENTENCES[what] || {})[c] || SENTENCES.any[c];
  if (say) return say(extra);
  if (!reply) return NO_ANSWER;
  return `Something went wrong (code ${c || reply.STATUS || "unknown"}) — try again; if it keeps happening, see the logs in ~/.local/state/zolanfs/.`;
}

// One closable alert. `key` lets a later success take back its own alert
// without hiding an unrelated one; `action` adds a button that does the next step.
let alertKey = "";
function say(text, { key = "", action = null } = {}) {
  $("message").textContent = text || "";
  $("alert").hidden = !text;
  alertKey = text ? key : "";
  const button = $("alert-action");
  button.hidden = !action;
  if (action) {
    button.textContent = action.label;
    button.onclick = () => { say(""); action.run(); };
  }
}

function unsay(key) { if (alertKey === key) say(""); }

function failed(what, error, extra) {
  say(error instanceof Lost ? NO_ANSWER : explain(what, null, extra));
  if (!(error instanceof Lost)) console.error(error);
}

function lostConnection() {
  if (connected === false) return;
  connected = false;
  losses++;
  $("connecting").hidden = true;
  $("offline").hidden = false;
  // Whatever was shown may be gone with the program: claim nothing about the drive.
  showReach(null);
  $("mount-state").textContent = "Drive state unknown while zolanfs is not answering.";
  for (const id of ["drive-path", "mount-controls", "unmount-button", "cache"]) $(id).hidden = true;
  showReachable();
  updateTitle();
}

function answered() {
  if (connected === true) return;
  const again = connected === false;
  connected = true;
  $("connecting").hidden = true;
  $("offline").hidden = true;
  showReachable();
  updateTitle();
  if (again) refreshSoon(true);
}

// What acts on zolanfs's own state waits while it does not answer: a click
// would only fail, or (Discard, Sign out) seem to have done what it did not.
function showReachable() {
  const lost = connected === false;
  for (const b of [$("logout"), ...$("uploads").querySelectorAll("td.actions button")]) b.disabled = lost;
}

function show(on) {
  signedIn = on;
  $("signin").hidden = on;
  $("home").hidden = !on;
  $("logout").hidden = !on;
  $("account").hidden = !on;
}

function updateTitle() {
  let title = "zolanfs";
  if (connected === false) title = "Not connected — zolanfs";
  else if (uploadCounts.active > 0) title = `Uploading ${uploadCounts.active} — zolanfs`;
  else if (uploadCounts.failed > 0) title = `${uploadCounts.failed} failed ${uploadCounts.failed === 1 ? "upload" : "uploads"} — zolanfs`;
  document.title = title;
}

// KiB counts from the service as readable sizes.
function kib(n) {
  const units = ["KiB", "MiB", "GiB", "TiB"];
  let v = Number(n) || 0, i = 0;
  // Decided on the rounded figure, so 1048575 KiB reads "1.0 GiB", not "1024.0 MiB".
  while (Number(v.toFixed(i ? 1 : 0)) >= 1024 && i < units.length - 1) { v /= 1024; i++; }
  return `${v.toFixed(i ? 1 : 0)} ${units[i]}`;
}

// Byte counts as readable sizes; under 1 KiB in bytes ("512 B", not "0.50 KiB").
function bytes(n) {
  const v = Number(n) || 0;
  return Math.abs(v) < 1024 ? `${Math.round(v)} B` : kib(v / 1024);
}

// A speed in bytes a second: "1.5 MiB/s".
function perSecond(n) { return `${bytes(n)}/s`; }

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
  if (code(reply) !== "0000") say(explain("signIn", reply));
}

function signIn() {
  const base = document.querySelector('meta[name="zolanfs-signin"]').content;
  if (!base) { say("No sign-in address is configured — set ZOLANFS_SERVICE_URL and restart zolanfs."); return; }
  const state = Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) => b.toString(16).padStart(2, "0")).join("");
  sessionStorage.setItem("signInState", state);
  const url = new URL(base);
  url.searchParams.set("redirect", location.origin + "/main");
  url.searchParams.set("state", state);
  location.assign(url.toString());
}

// The account, and with it everything the home section shows.
async function refreshAccount() {
  const info = await post("/zofs/getUserInfo");
  if (code(info) !== "0000") {
    // A session that the service cannot check now (it is out of reach) is
    // kept by zolanfs; only a session it no longer has means "signed out".
    const drive = await driveInfo();
    if (!drive || !drive.signedIn) { signedOut(drive); return; }
    show(true);
    // Offline, the banner says it all. Otherwise said once per outage, so a
    // closed alert stays closed.
    if (offline) unsay("service");
    else if (!serviceDown) {
      say("The cloud service cannot be reached — zolanfs keeps trying; the page updates when it answers.",
          { key: "service" });
    }
    serviceDown = !offline;
    renderDrive(drive);
    await Promise.all([refreshUploads(), refreshConflicts()]);
    return;
  }
  serviceDown = false;
  unsay("service");
  show(true);
  const user = data(info) || {};
  $("account").textContent = user.userName ? `${user.userName} (${user.userId})` : user.userId || "";
  $("pending-count").textContent = user.taskNum || 0;
  $("pending").hidden = !(user.taskNum > 0);
  if (user.version) {
    $("version").textContent = user.version;
    $("footer").hidden = false;
  }
  // The drives folder first: the letter picker names the folder of each letter.
  await refreshDrive();
  await Promise.all([refreshUsage(), refreshDrives(), refreshUploads(), refreshConflicts(), refreshSettings()]);
}

async function refreshUsage() {
  const reply = await post("/zofs/getCloudUsageInfo");
  const usage = data(reply) && data(reply).usageInfo;
  const meter = $("usage-meter");
  if (!usage) {
    $("usage-text").textContent = "Storage usage is not available right now.";
    if (code(reply) !== "401" && alertKey !== "usage" && !$("usage-text").dataset.failed) {
      say("Storage usage could not be loaded — the cloud service did not answer as expected.",
          { key: "usage", action: { label: "Retry", run: retryUsage } });
    }
    $("usage-text").dataset.failed = "1";
    return;
  }
  delete $("usage-text").dataset.failed;
  unsay("usage");
  const total = Number(usage.totalSize) || 0, used = Number(usage.usedSize) || 0;
  const pct = total ? Math.min(100, (100 * used) / total) : 0;
  $("usage-text").textContent = `${kib(used)} of ${kib(total)} used · ${kib(Math.max(0, total - used))} free`;
  // Any use at all stays visible as a sliver.
  $("usage-bar").style.width = `${pct.toFixed(1)}%`;
  $("usage-bar").style.minWidth = used > 0 ? "4px" : "0";
  meter.setAttribute("aria-valuenow", pct.toFixed(1));
  meter.setAttribute("aria-valuetext", $("usage-text").textContent);
}

function retryUsage() {
  delete $("usage-text").dataset.failed;
  refreshUsage().catch((e) => failed("usage", e));
}

// Signed out: says why when the page had been signed in, or when zolanfs
// itself ended the session (the service refused it).
function signedOut(drive) {
  const was = signedIn;
  show(false);
  unsay("remount");
  const ended = drive && drive.sessionEnded;
  if (ended && ended.why === "refused") {
    if (explainedEnding === ended.at) return;
    explainedEnding = ended.at;
    const drop = ended.mp ? ` and unmounted ${ended.mp}` : "";
    const next = ended.mp ? `; you can then mount ${ended.mp} again` : "";
    say(`You are signed out: the cloud service refused your session (it may have expired or been ended elsewhere), ` +
        `so zolanfs signed out${drop}. Sign in again${next}.`, { key: "ended" });
  } else if (was) {
    say("You are signed out: the session was ended from another window or program. Sign in again to use your drive.",
        { key: "ended" });
  }
}

// Signed in after zolanfs ended a session with a drive mounted: offers that
// drive once, unless it is back or the user has closed this offer before.
function offerRemount(drive) {
  unsay("ended");
  const ended = drive.sessionEnded;
  if (!ended || !ended.mp || drive.mounted) { unsay("remount"); return; }
  if (offeredEnding === ended.at || localStorage.getItem(DECLINED_KEY) === String(ended.at)) return;
  offeredEnding = ended.at;
  const where = folderOf(ended.mp) ? ` (${folderOf(ended.mp)})` : "";
  say(`Your drive was mounted on ${ended.mp}${where} when the session ended.`, {
    key: "remount",
    action: { label: `Mount again on ${ended.mp}`, run: () => mount("1", ended.mp) },
  });
}

// The drive's state as this process has it (no service call), showing
// whether the service is out of reach.
async function driveInfo() {
  const drive = data(await get("/zofs/driveInfo"));
  if (drive) showReach(drive.signedIn ? drive.offline : null);
  return drive;
}

// "14:02": the local time of `ms`, 24-hour.
function clockTime(ms) {
  const t = new Date(ms);
  return [t.getHours(), t.getMinutes()].map((n) => String(n).padStart(2, "0")).join(":");
}

// The offline banner is a live region that stays on the page (emptied while
// online) and changes its text only when the text changes, so that it is
// announced when the drive goes offline or the count moves, not every tick.
function showReach(next) {
  const was = Boolean(offline);
  offline = next || null;
  let text = "";
  if (offline) {
    const n = Number(offline.waiting) || 0;
    const waiting = n > 0 ? `${n} ${n === 1 ? "upload" : "uploads"} waiting; ` : "";
    text = `Offline since ${clockTime(offline.since)} — ${waiting}folders you opened are browsable`;
  }
  if ($("service-offline").textContent !== text) $("service-offline").textContent = text;
  if (was !== Boolean(offline)) for (const row of uploadRows.values()) fillUploadRow(row, row.upload);
}

async function refreshDrive() {
  const drive = await driveInfo();
  if (!drive) return;
  // Signed out behind the page's back: the account is asked at once.
  if (signedIn && !drive.signedIn) { wantAll = true; return; }
  renderDrive(drive);
  if (signedIn) offerRemount(drive);
}

function renderDrive(drive) {
  drivesDir = drive.drivesDir || drivesDir;
  lastLetter = drive.lastMp || lastLetter;
  driveFolder = drive.mounted ? drive.folder : "";
  $("mount-state").textContent = drive.mounted ? `Mounted (${drive.mp}). Your files are in this folder:` : "Not mounted";
  $("drive-folder").textContent = driveFolder;
  $("drive-path").hidden = !drive.mounted;
  $("mount-controls").hidden = drive.mounted;
  $("unmount-button").hidden = !drive.mounted;
  showLetterFolder();
  renderCache(drive.cache);
  renderRecovered(drive.recovered);
}

// Files found in the write-cache folder at the drive's start that nothing
// knows where to upload: kept there, never deleted by zolanfs.
function renderRecovered(files) {
  const list = Array.isArray(files) ? files : [];
  $("recovered").hidden = list.length === 0;
  const rows = $("recovered-files");
  if (rows.dataset.files === JSON.stringify(list)) return;
  rows.dataset.files = JSON.stringify(list);
  rows.replaceChildren(...list.map((f) => {
    const li = document.createElement("li");
    li.append(Object.assign(document.createElement("code"), { textContent: f.file }), ` (${bytes(f.size)})`);
    return li;
  }));
}

// The mounted drive's cache; null while no drive is mounted.
function renderCache(cache) {
  $("cache").hidden = !cache;
  if (!cache) { $("cache-freed").textContent = ""; return; }
  const kept = Number(cache.kept) || 0;
  $("cache-text").textContent = `Cache on this computer: ${bytes(cache.used)} of ${bytes(cache.budget)}` +
                                (kept > 0 ? ` (${bytes(kept)} in kept folders)` : "");
  const folders = Array.isArray(cache.keptFolders) ? cache.keptFolders : [];
  const list = $("kept-folders");
  // Rebuilt only when the folders change, so that a button under the pointer survives the next poll.
  if (list.dataset.folders !== JSON.stringify(folders)) {
    list.dataset.folders = JSON.stringify(folders);
    list.replaceChildren(...folders.map(keptFolderRow));
  }
  $("kept").hidden = folders.length === 0;
  showNotUploaded();
}

function keptFolderRow(path) {
  const li = document.createElement("li");
  const stop = Object.assign(document.createElement("button"), { textContent: "Stop keeping" });
  stop.setAttribute("aria-label", `Stop keeping ${path} on this computer`);
  stop.onclick = () => stopKeeping(stop, path);
  li.append(Object.assign(document.createElement("code"), { textContent: path }), stop);
  return li;
}

// Written files are kept apart from the cache until uploaded: clearing never touches them.
function showNotUploaded() {
  const { files, size } = notUploaded;
  $("waiting-upload").hidden = files === 0;
  $("waiting-upload").textContent = files === 0 ? "" :
    `Waiting to upload: ${files} ${files === 1 ? "file" : "files"}, ${bytes(size)} (only on this computer)`;
}

async function clearCache() {
  if (!window.confirm("Clear the cache on this computer? Files read from the drive are downloaded again when next " +
                      "opened, and cannot be read offline until then; kept folders and open files stay. " +
                      "Files waiting to upload are not affected.")) return;
  const button = $("clear-cache-button");
  button.disabled = true;
  $("cache-freed").textContent = "";
  try {
    const reply = await post("/zofs/clearCache");
    if (code(reply) === "0000") $("cache-freed").textContent = `Freed ${bytes((data(reply) || {}).freed)}`;
    else say(explain("cache", reply));
    await refreshDrive();
  } catch (e) {
    failed("cache", e);
  } finally {
    button.disabled = false;
  }
}

// Nothing is removed: the folder's files become cache like any other.
async function stopKeeping(button, path) {
  button.disabled = true;
  try {
    const reply = await post("/zofs/stopKeepingFolder", { path });
    if (code(reply) === "0000") unsay("");
    else say(explain("cache", reply));
    await refreshDrive();
  } catch (e) {
    failed("cache", e);
  } finally {
    button.disabled = false;
  }
}

// The letter last mounted (kept by zolanfs, so every browser offers it), and
// whether the user picked one here since: that choice stands.
let lastLetter = "";
let letterPicked = false;

function folderOf(letter) { return drivesDir && letter ? `${drivesDir}/${letter[0]}` : ""; }

function showLetterFolder() {
  const folder = folderOf($("drive-letter").value);
  $("letter-folder").textContent = folder ? `Mounting makes your drive appear as the folder ${folder}` : "";
}

async function refreshDrives() {
  const letters = await get("/zofs/getDrives");
  const list = Array.isArray(letters) ? letters : [];
  const select = $("drive-letter");
  const label = (l) => (drivesDir ? `${l}  ${folderOf(l)}` : l);
  // Rebuilt only when the letters change, so a choice being made survives.
  if ([...select.options].map((o) => o.textContent).join() !== list.map(label).join()) {
    const chosen = letterPicked ? select.value : lastLetter;
    select.replaceChildren(...list.map((l) => new Option(label(l), l)));
    if (list.includes(chosen)) select.value = chosen;
  }
  showLetterFolder();
}

// Files open for writing are handed over with what they hold at the unmount:
// the user is told first, and may wait for the program writing them.
async function askUnmount() {
  const drive = await driveInfo();
  const open = drive ? Number(drive.openForWriting) || 0 : 0;
  if (open > 0 && !window.confirm(`${open} ${open === 1 ? "file is" : "files are"} open for writing; what ` +
                                  `${open === 1 ? "it holds" : "they hold"} now is kept and uploaded. Unmount anyway?`))
    return;
  return mount("0");
}

// Mounts (operation "1") the chosen letter, or `letter` when given, or unmounts ("0").
async function mount(operation, letter = operation === "1" ? $("drive-letter").value : "") {
  const buttons = [$("mount-button"), $("unmount-button")];
  const busy = operation === "1" ? buttons[0] : buttons[1];
  const label = busy.textContent;
  buttons.forEach((b) => (b.disabled = true));
  busy.setAttribute("aria-busy", "true");
  busy.textContent = operation === "1" ? "Mounting…" : "Unmounting…";
  try {
    const reply = await post("/zofs/mount", { operation, driveLetter: letter });
    if (code(reply) !== "0000") {
      say(explain("mount", reply, { letter }));
      // Signed out meanwhile: the account refresh says why.
      if (code(reply) === "401") refreshSoon(true);
      return;
    }
    letterPicked = false;
    const status = (data(reply) || {}).status;
    if (status && status !== "0") say((SENTENCES.mountStatus[status] || SENTENCES.mountStatus["2"])());
    else unsay("");
    await Promise.all([refreshDrive(), refreshDrives()]);
    // The rest follows: a mount can bring back uploads left unfinished last time.
    refreshSoon(true);
  } catch (e) {
    failed("mount", e, { letter });
  } finally {
    buttons.forEach((b) => (b.disabled = false));
    busy.removeAttribute("aria-busy");
    busy.textContent = label;
  }
}

async function copyFolder() {
  const folder = driveFolder;
  try {
    await navigator.clipboard.writeText(folder);
    $("copy-button").textContent = "Copied";
    setTimeout(() => ($("copy-button").textContent = "Copy"), 2000);
  } catch {
    // Select it instead, so a keyboard copy is one step away.
    getSelection().selectAllChildren($("drive-folder"));
    say("The browser did not allow copying — the path is selected; press Ctrl+C to copy it.");
  }
}

async function openFolder() {
  try {
    const reply = await post("/zofs/openFolder");
    if (code(reply) !== "0000") say(explain("openFolder", reply));
  } catch (e) {
    failed("openFolder", e);
  }
}

async function proceed(isClear) {
  try {
    if (isClear === "1" && !(await confirmDrop())) return;
    const reply = await post("/zofs/proceedTask", { isClear });
    if (code(reply) !== "0000") { say(explain("proceed", reply)); return; }
    $("pending").hidden = true;
  } catch (e) {
    failed("proceed", e);
  }
}

// The files a drop would delete are on this computer only: name them (asked
// now, from the stored queue) and let the user say no.
const DROP_LISTED = 15;
async function confirmDrop() {
  const reply = await get("/zofs/storedUploads");
  if (code(reply) !== "0000") { say(explain("proceed", reply)); return false; }
  const { list = [], size = 0 } = data(reply) || {};
  if (list.length === 0) return true;
  const lines = list.slice(0, DROP_LISTED).map((u) => {
    const where = u.path && u.path !== "/" ? ` in ${u.path}` : "";
    return `• ${u.fileName}${where} (${bytes(u.fileSize)})`;
  });
  if (list.length > DROP_LISTED) lines.push(`…and ${list.length - DROP_LISTED} more`);
  const files = list.length === 1 ? "this file" : `these ${list.length} files`;
  return window.confirm(`Drop ${files} (${bytes(size)})? They have not reached the cloud drive and are ` +
                        `only on this computer; dropping deletes them.\n\n${lines.join("\n")}`);
}

// The settings card: each switch is saved at once; one that could not be
// saved goes back to what zolanfs holds.
async function refreshSettings() {
  const s = data(await get("/zofs/settings"));
  if (!s) return;
  $("error-reports").checked = Boolean(s.errorReports);
  $("notifications").checked = Boolean(s.notifications);
}

async function saveSetting(input, name) {
  input.disabled = true;
  try {
    const reply = await post("/zofs/settings", { [name]: input.checked ? "1" : "0" });
    if (code(reply) !== "0000") say(explain("settings", reply));
    await refreshSettings();
  } catch (e) {
    failed("settings", e);
  } finally {
    input.disabled = false;
  }
}

// The upload queue's rows by upload id; rows are updated in place so that a
// button under the pointer survives the next poll.
const uploadRows = new Map();
let uploadsSeen = 0;   // entries in the last list shown
let uploadsAsked = 0;  // the newest list request; older answers are dropped

// A failed upload in plain words: what happened (the server's reason), whether
// the file is still safe here, and what comes next: its next try by itself,
// shown in this computer's time, or what the user can do.
function failedState(t) {
  if (!t.reason) {
    const why = t.error || "unknown error";
    return t.placing ? `uploaded, but renaming/moving failed: ${why}` : `failed: ${why}`;
  }
  const what = t.placing ? `Uploaded, but renaming or moving it failed: ${t.reason}` : t.reason;
  if (t.safe === false) return `${what}. Press "Retry" once the file can be read again, or "Discard" it.`;
  if (t.nextTry) return `${what}. Your file is safe on this computer; next try at ${clockTime(t.nextTry * 1000)}.`;
  return `${what}. Your file is safe on this computer; rename it or "Discard" it, or press "Retry" once it is fixed.`;
}

function uploadState(t, pct) {
  if (t.status === 6) return failedState(t);
  // Nothing moves while the service is out of reach.
  if (offline) return "waiting for network";
  return t.status === 3 ? `uploading ${pct}%` : "waiting";
}

function uploadRow() {
  const tr = document.createElement("tr");
  // The labels head each cell when the rows are shown as stacked cards.
  const cell = (name, label) => {
    const td = document.createElement("td");
    td.className = name;
    td.dataset.label = label;
    tr.append(td);
    return td;
  };
  // Names sit in a clipping box: table cells themselves do not keep a maximum width.
  const clipped = (td) => td.appendChild(Object.assign(document.createElement("span"), { className: "clip" }));
  const cells = { name: cell("name", "File"), folder: cell("folder", "Folder"), size: cell("size", "Size") };
  Object.assign(cells, { nameText: clipped(cells.name), folderText: clipped(cells.folder) });
  const p = document.createElement("progress");
  p.max = 100;
  cell("progress", "Progress").append(p);
  Object.assign(cells, { progress: p, speed: cell("speed", "Speed"), state: cell("state", "State") });
  const actions = cell("actions", "");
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

function fillUploadRow(row, t) {
  const { tr, cells } = row;
  row.upload = t;
  const size = Number(t.fileSize) || 0, done = Number(t.upSize) || 0;
  const pct = size ? Math.floor((100 * done) / size) : 0;
  tr.dataset.id = t.id || "";
  tr.className = t.status === 6 ? "failed" : t.status === 3 ? "running" : "waiting";
  cells.nameText.textContent = cells.name.title = t.fileName || "";
  cells.folderText.textContent = cells.folder.title = t.path || "";
  cells.size.textContent = bytes(size);
  cells.progress.value = pct;
  cells.progress.title = `${bytes(done)} of ${bytes(size)}`;
  cells.progress.setAttribute("aria-label", `Upload of ${t.fileName || "a file"}`);
  cells.speed.textContent = t.status === 3 && !offline ? perSecond(t.rate) : "";
  cells.state.textContent = uploadState(t, pct);
  // The service's own words stay at hand.
  cells.state.title = t.status === 6 ? t.error || "" : "";
  cells.retry.hidden = cells.discard.hidden = t.status !== 6;
  cells.retry.setAttribute("aria-label", `Retry the upload of ${t.fileName}`);
  cells.discard.setAttribute("aria-label", `Discard the upload of ${t.fileName}`);
}

async function refreshUploads() {
  const asked = ++uploadsAsked;
  const reply = await get("/zofs/uploadQueue");
  if (asked !== uploadsAsked) return;
  const list = Array.isArray((data(reply) || {}).list) ? data(reply).list : [];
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
  $("uploads").hidden = list.length === 0;
  $("uploads-empty").hidden = list.length > 0;
  const failedCount = list.filter((t) => t.status === 6).length;
  uploadCounts = { active: list.length - failedCount, failed: failedCount };
  notUploaded = { files: list.length, size: list.reduce((sum, t) => sum + (Number(t.fileSize) || 0), 0) };
  showNotUploaded();
  updateTitle();
}

// Retries or discards one failed upload, then shows the list as it is now.
async function actOnFailed(button, path, id) {
  button.disabled = true;
  try {
    const reply = await post(path, { id });
    if (code(reply) === "0000") unsay("");
    else say(explain("upload", reply));
    await refreshUploads();
  } catch (e) {
    failed("upload", e);
  } finally {
    button.disabled = connected === false;
  }
}

// Conflicts: a file saved here that another device changed on the service
// meanwhile. The list is rebuilt only when its conflicts change, so that a
// Dismiss under the pointer survives the next poll.
let conflictsAsked = 0;  // the newest list request; older answers are dropped

async function refreshConflicts() {
  const asked = ++conflictsAsked;
  const reply = await get("/zofs/conflicts");
  if (asked !== conflictsAsked) return;
  const list = Array.isArray((data(reply) || {}).conflicts) ? data(reply).conflicts : [];
  const ul = $("conflict-list");
  const ids = JSON.stringify(list.map((c) => c.id));
  if (ul.dataset.ids !== ids) {
    ul.dataset.ids = ids;
    ul.replaceChildren(...list.map(conflictRow));
  }
  $("conflicts").hidden = list.length === 0;
}

// Drive paths ("/docs/report.txt") split into folder and name.
function nameOf(path) { return String(path || "").slice(String(path || "").lastIndexOf("/") + 1); }
function parentOf(path) {
  const p = String(path || ""), slash = p.lastIndexOf("/");
  return slash <= 0 ? "/" : p.slice(0, slash);
}

// What happened to the file, in the user's words.
function conflictSentence(c) {
  const name = nameOf(c.path) || c.path;
  const where = parentOf(c.path) === "/" ? "" : ` (in ${parentOf(c.path)})`;
  if (c.kind === "empty") {
    return `${name}${where} was emptied here but changed on another device; the other device's version is kept.`;
  }
  if (!c.keptAs) return `${name}${where} was changed here and on another device; the other device's version is kept.`;
  // Ours sits beside the file unless the file moved meanwhile: then its whole path.
  const kept = parentOf(c.keptAs) === parentOf(c.path) ? nameOf(c.keptAs) : c.keptAs;
  return `${name}${where} was changed here and on another device. The other device's version keeps the name; ` +
         `yours is saved as ${kept}.`;
}

// "2026-12-17 10:04": the local time of `seconds` since 1970.
function dateTime(seconds) {
  const t = new Date(Number(seconds) * 1000);
  const two = (n) => String(n).padStart(2, "0");
  return `${t.getFullYear()}-${two(t.getMonth() + 1)}-${two(t.getDate())} ${two(t.getHours())}:${two(t.getMinutes())}`;
}

function conflictRow(c) {
  const li = document.createElement("li");
  li.dataset.id = c.id;
  const what = Object.assign(document.createElement("p"), { className: "what", textContent: conflictSentence(c) });
  const when = Object.assign(document.createElement("time"), { textContent: `Found ${dateTime(c.at)}` });
  when.dateTime = new Date(Number(c.at) * 1000).toISOString();
  what.append(when);
  const dismiss = Object.assign(document.createElement("button"), { textContent: "Dismiss" });
  dismiss.setAttribute("aria-label", `Dismiss the conflict of ${nameOf(c.path) || c.path}`);
  dismiss.onclick = () => dismissConflict(dismiss, c.id);
  li.append(what, dismiss);
  return li;
}

// Only the notice goes: both versions stay on the drive.
async function dismissConflict(button, id) {
  button.disabled = true;
  try {
    const reply = await post("/zofs/dismissConflict", { id });
    // "1004": dismissed already (another tab); the list catches up below.
    if (code(reply) !== "0000" && code(reply) !== "1004") say(explain("conflict", reply));
    await refreshConflicts();
  } catch (e) {
    failed("conflict", e);
  } finally {
    button.disabled = false;
  }
}

// The number of uploads a sign-out would drop, asked now; the last list shown
// when the question fails.
async function uploadsQueued() {
  try {
    const d = data(await get("/zofs/uploadQueue"));
    if (d && Number.isFinite(d.total)) return d.total;
  } catch {}
  return uploadsSeen;
}

async function logout() {
  try {
    const queued = await uploadsQueued();
    if (queued > 0 && !window.confirm(`${queued} uploads are not finished and will be dropped. Sign out anyway?`)) return;
    const reply = await post("/zofs/logout");
    if (code(reply) !== "0000") { say(explain("signOut", reply)); return; }
    say("");
    show(false);
  } catch (e) {
    failed("signOut", e);
  }
}

// One refresh at a time; a refresh asked for while one runs follows it.
// `everything` (a sign-in, a mount, zolanfs answering again, a session found
// gone) asks for the account too, offline or not.
let wantAll = true, running = null, timer = null, accountAt = -Infinity;
function refreshSoon(everything) {
  if (everything) wantAll = true;
  clearTimeout(timer);
  if (running) return;
  running = (async () => {
    try {
      let all = wantAll || (signedIn && !offline && performance.now() - accountAt >= ACCOUNT_MS);
      wantAll = false;
      if (!signedIn && !all) {
        // Signed out: only the local state, until a session arrives.
        const drive = await driveInfo();
        all = Boolean(drive && drive.signedIn);
      }
      if (all) {
        accountAt = performance.now();
        await refreshAccount();
      } else if (signedIn) {
        // The drive first, as for the account: the letters are named after its
        // folder, and a session found gone asks for everything at once.
        await refreshDrive();
        if (!wantAll) await Promise.all([refreshDrives(), refreshUploads(), refreshConflicts()]);
      }
    } catch (e) {
      if (!(e instanceof Lost)) console.error(e);
    } finally {
      running = null;
      timer = setTimeout(refreshSoon, wantAll ? 0 : TICK_MS);
    }
  })();
}

window.addEventListener("DOMContentLoaded", async () => {
  $("signin-button").onclick = signIn;
  $("logout").onclick = logout;
  $("mount-button").onclick = () => mount("1");
  $("unmount-button").onclick = () => askUnmount();
  $("resume-button").onclick = () => proceed("0");
  $("drop-button").onclick = () => proceed("1");
  $("copy-button").onclick = copyFolder;
  $("open-button").onclick = openFolder;
  $("clear-cache-button").onclick = clearCache;
  $("alert-close").onclick = () => {
    if (alertKey === "remount") localStorage.setItem(DECLINED_KEY, String(offeredEnding));
    say("");
  };
  $("drive-letter").onchange = () => { letterPicked = true; showLetterFolder(); };
  $("error-reports").onchange = () => saveSetting($("error-reports"), "errorReports");
  $("notifications").onchange = () => saveSetting($("notifications"), "notifications");
  try {
    await takeTokensFromFragment();
  } catch (e) {
    if (!(e instanceof Lost)) console.error(e);
  }
  refreshSoon(true);
});
