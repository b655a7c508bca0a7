// What every browser test needs around its clicks: scratch folders, the
// service emulator, zolanfs serving its UI, Chromium, and the cleanup after.
import { chromium } from "playwright-core";
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, writeFileSync, symlinkSync, readFileSync, rmSync } from "node:fs";
import { request } from "node:https";
import { createRequire } from "node:module";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import assert from "node:assert/strict";

// The build and source folders, which CTest passes as the first two arguments.
export const buildDir = resolve(process.argv[2]);
export const sourceDir = resolve(process.argv[3]);

// Every program start() ran, so that cleanUp() can end them.
const children = [];

// A TCP port on 127.0.0.1 that nothing listens on just now.
export function freePort() {
  return new Promise((ok) => {
    const s = createServer().listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });
}

// Starts a program and resolves with its first line of standard output that `ready` accepts.
export function start(cmd, args, opts, ready) {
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
    // Unreferenced: once the program is ready this limit must not keep node running.
    setTimeout(() => fail(new Error(`${cmd} did not become ready: ${out} ${err}`)), 30000).unref();
  });
}

// Whether a file system is mounted on `folder`.
export function mounted(folder) {
  return readFileSync("/proc/mounts", "utf8").split("\n").some((l) => l.split(" ")[1] === folder);
}

// Waits until the (possibly async) predicate holds, looking every `every` ms.
export async function waitFor(pred, what, ms = 15000, every = 100) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await pred()) return;
    await new Promise((r) => setTimeout(r, every));
  }
  assert.fail(`timed out waiting for ${what}`);
}

// A fresh scratch folder for one run, named after the test.
export function scratchRoot(name) {
  return mkdtempSync(join(tmpdir(), `zolanfs-${name}-`));
}

// Makes the scratch folders and the environment that keeps everything zolanfs writes inside them.
export function scratchEnv(root) {
  for (const d of ["home", "config", "cache", "drives", "cwd", "emu"]) mkdirSync(join(root, d));
  return {
    ...process.env,
    HOME: join(root, "home"),
    XDG_CONFIG_HOME: join(root, "config"),
    XDG_CACHE_HOME: join(root, "cache"),
    XDG_STATE_HOME: join(root, "home", ".local", "state"),
    ZOLANFS_DRIVES_DIR: join(root, "drives"),
  };
}

// Starts the service emulator on data under `root`, points `env` at it and resolves with its ready line.
export async function startEmulator(root, env) {
  const { line } = await start(join(buildDir, "emulator/zolan-emulator"), ["--data", join(root, "emu")], { env },
                               (l) => l.startsWith("{"));
  const info = JSON.parse(line);
  Object.assign(env, {
    ZOLANFS_SERVICE_URL: info.service,
    ZOLANFS_UPLOAD_URL: info.upload,
    ZOLANFS_LOG_COLLECTOR_URL: info.collector,
    ZOLANFS_CA_FILE: info.ca,
  });
  return info;
}

// A caller of the emulator's control API that resolves with the JSON of a 200 answer.
export function emulatorControl(info) {
  const ca = readFileSync(info.ca);
  return (method, path, body) => new Promise((ok, fail) => {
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
}

// zolanfs's working folder (the UI and a web.json on a free port) and a stand-in
// desktop opener, as there is no desktop browser here.
export async function workFolder(root, opener = "#!/bin/sh\nexit 0\n") {
  const port = await freePort();
  const cwd = join(root, "cwd");
  symlinkSync(join(sourceDir, "static"), join(cwd, "static"));
  writeFileSync(join(cwd, "web.json"), JSON.stringify({ port }));
  const bin = join(root, "bin");
  mkdirSync(bin);
  writeFileSync(join(bin, "xdg-open"), opener, { mode: 0o755 });
  return { cwd, bin, ui: `http://127.0.0.1:${port}/` };
}

// Starts zolanfs in the working folder, with the stand-in opener first on PATH;
// resolves with its process once it prints the address that lets its user's
// browser in (http://127.0.0.1:PORT/?k=…), which it keeps as `work.address`.
export async function startZolanfs(env, work) {
  const { cwd, bin } = work;
  const { child, line } = await start(join(buildDir, "src/shell/zolanfs"), [],
                                      { env: { ...env, PATH: `${bin}:${env.PATH}` }, cwd },
                                      (l) => l.startsWith("UI: http://"));
  work.address = line.slice("UI: ".length).trim();
  return child;
}

// The header a script of the user's own sends the local API, with the key it
// reads from the user's 0600 secret file.
export function apiHeaders(env) {
  const key = readFileSync(join(env.XDG_CONFIG_HOME, "zolanfs", "ui-secret"), "utf8").trim();
  return { "X-Zolanfs-Key": key };
}

// Hands zolanfs a new session of the emulator the way a program that is not a
// browser may (with the key of the user's secret file).
export async function handOver(emu, ui, env) {
  const s = await emu("POST", "/_emu/session");
  const reply = await fetch(ui + "zofs/sendToken", {
    method: "POST",
    headers: apiHeaders(env),
    body: new URLSearchParams({ accessToken: s.access_token, refreshToken: s.refresh_token, expires: s.expires_in }),
  }).then((r) => r.json());
  assert.equal(reply.RSP.RSP_CODE, "0000");
}

// Fails on the serious and critical accessibility violations axe finds. The
// page runs only its own scripts (its Content-Security-Policy), so axe goes in
// through the browser's debugging protocol, not as a script tag.
const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
export async function accessible(page, what) {
  if (!(await page.evaluate(() => Boolean(window.axe)))) await page.evaluate(axeSource);
  const { violations } = await page.evaluate(() => window.axe.run({ resultTypes: ["violations"] }));
  const bad = violations.filter((v) => v.impact === "serious" || v.impact === "critical")
                        .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
  assert.deepEqual(bad, [], `accessibility of ${what}`);
}

// Asserts that the UI's page gets served within about ten seconds.
export async function served(ui) {
  let up = false;
  for (let i = 0; i < 100 && !up; i++) {
    up = await fetch(ui + "static/app.css").then((r) => r.ok, () => false);
    if (!up) await new Promise((r) => setTimeout(r, 100));
  }
  assert.ok(up, "zolanfs serves its page");
}

// Chromium flags that trust exactly the emulator's certificate key, for its sign-in page.
export function trustEmulator(root) {
  const spki = execFileSync("sh", ["-c",
    `openssl x509 -in '${join(root, "emu/server.pem")}' -pubkey -noout | openssl pkey -pubin -outform der | ` +
    "openssl dgst -sha256 -binary | base64"]).toString().trim();
  return ["--disable-quic", `--ignore-certificate-errors-spki-list=${spki}`];
}

// Debian's Chromium, headless and quiet, with any extra flags.
export function launchChromium(extra = []) {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync", ...extra],
  });
}

// Ends every started program, lifts any mount left under `root` and removes it.
export async function cleanUp(root) {
  // Each program may still write into the folder while it ends (the emulator
  // saves its state): wait for every one to exit, at most 10 s, before removing.
  const ended = children.reverse().map((c) => {
    if (c.exitCode !== null || c.signalCode !== null) return Promise.resolve();
    const gone = new Promise((r) => c.once("exit", r));
    c.kill("SIGTERM");
    return Promise.race([gone, new Promise((r) => setTimeout(r, 10000).unref())]);
  });
  await Promise.all(ended);
  for (const m of readFileSync("/proc/mounts", "utf8").split("\n")) {
    const target = m.split(" ")[1];
    if (target && target.startsWith(root)) try { execFileSync("fusermount3", ["-u", "-z", target]); } catch {}
  }
  rmSync(root, { recursive: true, force: true });
}
