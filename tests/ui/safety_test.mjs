// Other web pages on this machine against the UI, in Debian's Chromium: a page
// on another 127.0.0.1 port is the same site as the UI, so the browser lets it
// navigate to the UI with tokens of its choosing, load the UI's addresses as
// images and post forms to them. None of that may sign in, sign out or mount.
// Run by CTest with the build folder and the source folder as arguments.
import { chromium } from "playwright-core";
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, writeFileSync, symlinkSync, readFileSync, rmSync } from "node:fs";
import { createServer as createHttpServer } from "node:http";
import { request as httpsRequest } from "node:https";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import assert from "node:assert/strict";

const buildDir = resolve(process.argv[2]);
const sourceDir = resolve(process.argv[3]);
const root = mkdtempSync(join(tmpdir(), "zolanfs-safety-"));
const children = [];
const notMine = "Sign-in was not started from this page; please sign in again.";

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

// A fresh session from the emulator's control API.
function newSession(info) {
  return new Promise((ok, fail) => {
    const req = httpsRequest(`${info.service}/_emu/session`,
                             { method: "POST", ca: readFileSync(info.ca), headers: { "Content-Length": 0 } }, (res) => {
      let body = "";
      res.on("data", (d) => (body += d));
      res.on("end", () => (res.statusCode === 200 ? ok(JSON.parse(body)) : fail(new Error(body))));
    });
    req.on("error", fail);
    req.end();
  });
}

let browser, other;
try {
  for (const d of ["home", "config", "cache", "drives", "cwd", "emu"]) mkdirSync(join(root, d));
  const env = {
    ...process.env,
    HOME: join(root, "home"),
    XDG_CONFIG_HOME: join(root, "config"),
    XDG_CACHE_HOME: join(root, "cache"),
    ZOLANFS_DRIVES_DIR: join(root, "drives"),
  };

  const emu = await start(join(buildDir, "emulator/zolan-emulator"), ["--data", join(root, "emu")], { env },
                          (l) => l.startsWith("{"));
  const info = JSON.parse(emu.line);
  Object.assign(env, {
    ZOLANFS_SERVICE_URL: info.service,
    ZOLANFS_UPLOAD_URL: info.upload,
    ZOLANFS_LOG_COLLECTOR_URL: info.collector,
    ZOLANFS_CA_FILE: info.ca,
  });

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
  const saved = () => JSON.parse(readFileSync(join(cwd, "web.json"), "utf8"));

  // The other page: whatever HTML the test puts under a path.
  const pages = new Map();
  other = createHttpServer((req, res) => {
    res.writeHead(pages.has(req.url) ? 200 : 404, { "Content-Type": "text/html" });
    res.end(pages.get(req.url) || "");
  });
  await new Promise((ok) => other.listen(0, "127.0.0.1", ok));
  const otherPage = `http://127.0.0.1:${other.address().port}`;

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
  const handOvers = [];
  page.on("request", (r) => { if (r.url().endsWith("/zofs/sendToken")) handOvers.push(r.url()); });
  const response = (path) => page.waitForResponse((r) => new URL(r.url()).pathname === path);

  // Asked the way curl would, which the local API always answers.
  const signedIn = async () => {
    const reply = await fetch(ui + "zofs/getUserInfo", { method: "POST" }).then((r) => r.json());
    return reply.RSP.RSP_CODE === "0000";
  };

  // The other page sends the browser to the UI with tokens of its choosing.
  // The UI hands nothing over and says why; it stays signed in or out as it was.
  async function forgedSignIn(s) {
    const before = await signedIn();
    pages.set("/forged", `<script>location.href = ${JSON.stringify(
      `${ui}main#accessToken=${s.access_token}&refreshToken=${s.refresh_token}&expires=${s.expires_in}`)};</script>`);
    handOvers.length = 0;
    const checked = response("/zofs/getUserInfo");  // the page looks at the account after the fragment
    await page.goto(`${otherPage}/forged`);
    await checked;
    assert.deepEqual(handOvers, [], "no tokens are handed over");
    assert.equal(await signedIn(), before, "signed in or out as before");
    assert.equal(new URL(page.url()).hash, "", "the fragment is cleared");
    assert.equal(await page.textContent("#message"), notMine);
    assert.ok(await page.locator(before ? "#home" : "#signin").isVisible());
  }

  // A valid session would sign the signed-out UI in.
  await page.goto(ui);
  await page.locator("#signin").waitFor({ state: "visible" });
  await forgedSignIn(await newSession(info));
  assert.equal(saved().accesstoken, "");

  // The user's own sign-in on the service's page still works.
  await page.click("#signin-button");
  await page.waitForURL((u) => u.toString().startsWith(info.service));
  assert.match(new URL(page.url()).searchParams.get("state"), /^[0-9a-f]{32}$/);
  await page.click("#signin");
  await page.locator("#home").waitFor({ state: "visible" });
  assert.equal(new URL(page.url()).hash, "", "tokens are taken out of the address");
  assert.ok(await signedIn(), "the session was handed over");

  // Tokens the service refuses would end the signed-in session.
  await forgedSignIn({ access_token: "forged-access", refresh_token: "forged-refresh", expires_in: 3600 });

  // An image that would sign out. The browser keeps the answer from the other
  // page, which only learns that the image is done with.
  pages.set("/image", `<img src="${ui}zofs/logout" onload="document.title='done'" onerror="document.title='done'">`);
  await page.goto(otherPage + "/image");
  await page.waitForFunction(() => document.title === "done");
  assert.ok(await signedIn(), "still signed in");

  // A form that would mount a drive.
  pages.set("/form", `<form method="post" action="${ui}zofs/mount">` +
    '<input name="operation" value="1"><input name="driveLetter" value="X:"></form>' +
    "<script>document.forms[0].submit();</script>");
  const answered = response("/zofs/mount");
  await page.goto(otherPage + "/form");
  assert.equal((await answered).status(), 403);
  assert.equal(saved().ismount, 0, "not mounted");
  assert.ok(!readFileSync("/proc/mounts", "utf8").includes(join(root, "drives")), "no drive in the mount table");
  assert.ok(await signedIn(), "still signed in");
  await page.goto(ui);
  await page.locator("#home").waitFor({ state: "visible" });
  console.log("safety test passed");
} finally {
  if (browser) await browser.close();
  if (other) { other.closeAllConnections(); other.close(); }
  for (const c of children.reverse()) c.kill("SIGTERM");
  await new Promise((r) => setTimeout(r, 500));
  for (const m of readFileSync("/proc/mounts", "utf8").split("\n")) {
    const target = m.split(" ")[1];
    if (target && target.startsWith(root)) try { execFileSync("fusermount3", ["-u", "-z", target]); } catch {}
  }
  rmSync(root, { recursive: true, force: true });
}
