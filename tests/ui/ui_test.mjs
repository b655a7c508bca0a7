// Clicks through the browser UI in Debian's Chromium against a real zolanfs
// and the service emulator: sign in, account and usage, mount, unmount, sign
// out. Run by CTest with the build folder as its first argument.
import { chromium } from "playwright-core";
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, writeFileSync, symlinkSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import assert from "node:assert/strict";

const buildDir = resolve(process.argv[2]);
const sourceDir = resolve(process.argv[3]);
const root = mkdtempSync(join(tmpdir(), "zolanfs-ui-"));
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

async function waitFor(pred, what, ms = 15000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (pred()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`timed out waiting for ${what}`);
}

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

  // The service.
  const emu = await start(join(buildDir, "emulator/zolan-emulator"), ["--data", join(root, "emu")], { env },
                          (l) => l.startsWith("{"));
  const info = JSON.parse(emu.line);
  Object.assign(env, {
    ZOLANFS_SERVICE_URL: info.service,
    ZOLANFS_UPLOAD_URL: info.upload,
    ZOLANFS_LOG_COLLECTOR_URL: info.collector,
    ZOLANFS_CA_FILE: info.ca,
  });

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

  // Signed out: the sign-in section.
  await page.goto(ui);
  await page.locator("#signin").waitFor({ state: "visible" });

  // Sign in on the service's page; it sends the browser back with the tokens.
  await page.click("#signin-button");
  await page.waitForURL((u) => u.toString().startsWith(info.service));
  await page.click("#signin");
  await page.locator("#home").waitFor({ state: "visible" });
  assert.equal(new URL(page.url()).hash, "", "tokens are taken out of the address");
  await page.waitForFunction(() => document.getElementById("usage-text").textContent.includes("used"));
  assert.match(await page.textContent("#account"), /\S/);
  const cnf = JSON.parse(readFileSync(join(cwd, "web.json"), "utf8"));
  assert.notEqual(cnf.accesstoken, "", "the session was handed over");

  // Mount on the chosen letter, then unmount. The letters arrive with their own request.
  await page.waitForFunction(() => document.querySelectorAll("#drive-letter option").length > 0);
  const letter = await page.inputValue("#drive-letter");
  assert.match(letter, /^[D-Z]:$/);
  const folder = join(root, "drives", letter[0]);
  await page.click("#mount-button");
  await page.waitForFunction((l) => document.getElementById("mount-state").textContent.includes(l), letter);
  await waitFor(() => mounted(folder), "the drive to be mounted");
  await page.screenshot({ path: join(buildDir, "ui-mounted.png") });
  await page.click("#unmount-button");
  await page.waitForFunction(() => document.getElementById("mount-state").textContent === "Not mounted");
  await waitFor(() => !mounted(folder), "the drive to be unmounted");

  // Sign out.
  await page.click("#logout");
  await page.locator("#signin").waitFor({ state: "visible" });
  console.log("ui test passed");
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
