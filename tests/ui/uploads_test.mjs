// The Uploads card in Debian's Chromium against a real zolanfs and the service
// emulator: files written into the mounted drive are listed while they wait
// and upload, a failed upload is shown with Retry and Discard, both buttons
// act, and signing out with uploads queued asks first. Run by CTest with the
// build and source folders as its arguments.
import { chromium } from "playwright-core";
import { spawn, execFileSync } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { mkdtempSync, mkdirSync, writeFileSync, symlinkSync, readFileSync, rmSync } from "node:fs";
import { request } from "node:https";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import assert from "node:assert/strict";

const buildDir = resolve(process.argv[2]);
const sourceDir = resolve(process.argv[3]);
const root = mkdtempSync(join(tmpdir(), "zolanfs-uploads-"));
const children = [];

function freePort() {
  return new Promise((ok) => {
    const s = createServer().listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });
}

// Starts a program and resolves with its first line of standard output that
// `ready` accepts.
function start(cmd, args, opts, ready) {
  const child = spawn(cmd, args, { ...opts, stdio: ["ignore", "pipe", "pipe"] });
  children.push(child);
  let out = "", err = "";
  child.stderr.on("data", (d) => (err += d));
  return new Promise((ok, fail) => {
    child.stdout.on("data", (d) => {
      out += d;
      for (const line of out.split("\n")) if (ready(line)) return ok({ child, line });
    });
    child.on("exit", (code) => fail(new Error(`${cmd} ended with ${code}: ${err}`)));
    setTimeout(() => fail(new Error(`${cmd} did not become ready: ${out} ${err}`)), 30000);
  });
}

function mounted(folder) {
  return readFileSync("/proc/mounts", "utf8").split("\n").some((l) => l.split(" ")[1] === folder);
}

// Waits until the (possibly async) predicate holds.
async function until(pred, what, ms = 15000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await pred()) return;
    await new Promise((r) => setTimeout(r, 200));
  }
  assert.fail(`timed out waiting for ${what}`);
}

const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

let browser;
try {
  for (const d of ["home", "config", "cache", "drives", "cwd", "emu"]) mkdirSync(join(root, d));
  const env = {
    ...process.env,
    HOME: join(root, "home"),
    XDG_CONFIG_HOME: join(root, "config"),
    XDG_CACHE_HOME: join(root, "cache"),
    ZOLANFS_DRIVES_DIR: join(root, "drives"),
  };

  // The service, and its control API.
  const emuProc = await start(join(buildDir, "emulator/zolan-emulator"), ["--data", join(root, "emu")], { env },
                              (l) => l.startsWith("{"));
  const info = JSON.parse(emuProc.line);
  Object.assign(env, {
    ZOLANFS_SERVICE_URL: info.service,
    ZOLANFS_UPLOAD_URL: info.upload,
    ZOLANFS_LOG_COLLECTOR_URL: info.collector,
    ZOLANFS_CA_FILE: info.ca,
  });
  const ca = readFileSync(info.ca);
  const emu = (method, path, body) => new Promise((ok, fail) => {
    const data = body === undefined ? "" : JSON.stringify(body);
    const req = request(new URL(path, info.service),
                        { method, ca, headers: { "Content-Length": Buffer.byteLength(data) } }, (res) => {
      let text = "";
      res.on("data", (d) => (text += d));
      res.on("end", () => (res.statusCode === 200 ? ok(JSON.parse(text))
                                                  : fail(new Error(`${method} ${path}: ${res.statusCode} ${text}`))));
    });
    req.on("error", fail);
    req.end(data);
  });
  const requests = async (target) => (await emu("GET", "/_emu/requests"))[target] || 0;

  // zolanfs in a working folder that holds the UI.
  const port = await freePort();
  const cwd = join(root, "cwd");
  symlinkSync(join(sourceDir, "static"), join(cwd, "static"));
  writeFileSync(join(cwd, "web.json"), JSON.stringify({ port }));
  const bin = join(root, "bin");
  mkdirSync(bin);
  writeFileSync(join(bin, "xdg-open"), "#!/bin/sh\nexit 0\n", { mode: 0o755 });  // no desktop browser here
  await start(join(buildDir, "src/shell/zolanfs"), [], { env: { ...env, PATH: `${bin}:${env.PATH}` }, cwd },
              (l) => l.includes("Build time"));
  const ui = `http://127.0.0.1:${port}/`;
  let up = false;
  for (let i = 0; i < 100 && !up; i++) {
    up = await fetch(ui + "static/app.css").then((r) => r.ok, () => false);
    if (!up) await new Promise((r) => setTimeout(r, 100));
  }
  assert.ok(up, "zolanfs serves its page");

  // Trust exactly the emulator's certificate key for its sign-in page.
  const spki = execFileSync("sh", ["-c",
    `openssl x509 -in '${join(root, "emu/server.pem")}' -pubkey -noout | openssl pkey -pubin -outform der | ` +
    "openssl dgst -sha256 -binary | base64"]).toString().trim();
  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync", `--ignore-certificate-errors-spki-list=${spki}`],
  });
  const page = await browser.newPage();
  page.setDefaultTimeout(20000);
  // Answers the next dialog and resolves with its text.
  const answerNext = (accept) => new Promise((ok) => page.once("dialog", async (d) => {
    const text = d.message();
    await (accept ? d.accept() : d.dismiss());
    ok(text);
  }));

  // Sign in and mount.
  await page.goto(ui);
  await page.click("#signin-button");
  await page.waitForURL((u) => u.toString().startsWith(info.service));
  await page.click("#signin");
  await page.locator("#home").waitFor({ state: "visible" });
  await page.waitForFunction(() => document.querySelectorAll("#drive-letter option").length > 0);
  const letter = await page.inputValue("#drive-letter");
  const drive = join(root, "drives", letter[0]);
  await page.click("#mount-button");
  await until(() => mounted(drive), "the drive to be mounted");
  await page.locator("#uploads-empty").waitFor({ state: "visible" });

  const files = {};
  const write = (name, size) => {
    files[name] = randomBytes(size);
    writeFileSync(join(drive, "docs", name), files[name]);
  };
  const row = (name) => page.locator("#uploads tbody tr", { hasText: name });
  const state = (name) => row(name).locator("td.state").textContent();
  mkdirSync(join(drive, "docs"));

  // Two slow uploads: the service holds each part 25 s before it answers. (A
  // throttle fault does not slow the emulator's multipart uploads: it paces by
  // the raw body, which its HTTP library leaves empty for multipart forms.)
  await emu("POST", "/_emu/faults", { target: "upload", kind: "delay", value: 25000, count: 2 });
  write("alpha.bin", 768 * 1024);
  write("bravo.bin", 768 * 1024);
  await until(async () => (await requests("upload")) === 2, "both slow uploads to reach the service");
  for (const name of ["alpha.bin", "bravo.bin"]) {
    await until(async () => /^uploading \d+%$/.test(await state(name)), `${name} to show as uploading`);
    assert.equal(await row(name).locator("td.folder").textContent(), "/docs");
    assert.equal(await row(name).locator("td.size").textContent(), "768 KiB");
    assert.notEqual(await row(name).locator("td.speed").textContent(), "");
    await row(name).locator("progress").waitFor({ state: "visible" });
    assert.equal(await row(name).locator("button", { hasText: "Retry" }).isVisible(), false);
  }
  await page.screenshot({ path: join(buildDir, "ui-uploads.png") });

  // Every attempt from here fails until the faults are cleared: each of the
  // next two uploads fails after its three attempts.
  await emu("POST", "/_emu/faults", { target: "upload", kind: "status", value: 500, count: 6 });
  write("charlie.bin", 200 * 1024);
  await until(async () => (await requests("upload")) >= 3, "charlie.bin's first attempt");
  // Three uploads take every worker, so the next one waits.
  write("delta.bin", 100 * 1024);
  await until(async () => (await state("delta.bin")) === "waiting", "delta.bin to wait", 60000);
  await until(async () => /^failed: \S/.test(await state("charlie.bin")), "charlie.bin to fail", 90000);
  await row("charlie.bin").locator("button", { hasText: "Retry" }).waitFor({ state: "visible" });
  await page.screenshot({ path: join(buildDir, "ui-uploads-failed.png") });

  // Signing out with uploads queued asks first; cancelling keeps the session.
  const signOutQuestion = answerNext(false);
  await page.click("#logout");
  assert.match(await signOutQuestion, /^\d+ uploads are not finished and will be dropped\. Sign out anyway\?$/);
  assert.ok(await page.locator("#home").isVisible());

  // Discard asks first too; only OK drops the upload.
  await until(async () => /^failed: \S/.test(await state("delta.bin")), "delta.bin to fail", 90000);
  const discard = row("delta.bin").locator("button", { hasText: "Discard" });
  let question = answerNext(false);
  await discard.click();
  assert.equal(await question, "Discard the upload of delta.bin? Its data will be lost.");
  question = answerNext(true);
  await discard.click();
  await question;
  await row("delta.bin").waitFor({ state: "detached" });

  // Retry, once the service accepts uploads again: every upload ends.
  await emu("DELETE", "/_emu/faults");
  await row("charlie.bin").locator("button", { hasText: "Retry" }).click();
  await page.locator("#uploads-empty").waitFor({ state: "visible", timeout: 90000 });
  assert.equal(await page.locator("#uploads tbody tr").count(), 0);
  const tree = new Map((await emu("GET", "/_emu/tree")).map((e) => [e.path, e]));
  for (const name of ["alpha.bin", "bravo.bin", "charlie.bin"]) {
    assert.equal(tree.get(`/docs/${name}`)?.sha256, sha256(files[name]), `${name} on the service`);
  }
  assert.equal(tree.has("/docs/delta.bin"), false, "the discarded upload never reached the service");
  assert.equal(await requests("AppLogout"), 0, "the cancelled sign-out stayed cancelled");

  // Signing out with OK drops what is queued.
  await emu("POST", "/_emu/faults", { target: "upload", kind: "status", value: 500, count: 1000 });
  write("echo.bin", 1000);
  await row("echo.bin").waitFor();
  const lastQuestion = answerNext(true);
  await page.click("#logout");
  assert.equal(await lastQuestion, "1 uploads are not finished and will be dropped. Sign out anyway?");
  await page.locator("#signin").waitFor({ state: "visible" });
  const queue = await page.evaluate(() => fetch("/zofs/uploadQueue").then((r) => r.json()));
  assert.deepEqual(queue.RSP.DATA, { list: [], total: 0 });
  await emu("DELETE", "/_emu/faults");
  console.log("uploads test passed");
} finally {
  if (browser) await browser.close();
  for (const c of children.reverse()) c.kill("SIGTERM");
  await new Promise((r) => setTimeout(r, 500));
  for (const m of readFileSync("/proc/mounts", "utf8").split("\n")) {
    const target = m.split(" ")[1];
    if (target && target.startsWith(root)) try { execFileSync("fusermount3", ["-u", "-z", target]); } catch {}
  }
  rmSync(root, { recursive: true, force: true });
}
