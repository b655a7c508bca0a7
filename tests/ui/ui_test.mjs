// Clicks through the browser UI in Debian's Chromium against a real zolanfs
// and the service emulator: sign in, account and usage, mount, unmount (asked
// first while a file is open for writing), sign out. Run by CTest with the build folder as its first argument.
import { closeSync, existsSync, openSync, readFileSync, writeSync } from "node:fs";
import { join } from "node:path";
import assert from "node:assert/strict";
import { buildDir, mounted, waitFor, scratchRoot, scratchEnv, startEmulator, workFolder, startZolanfs, served,
         trustEmulator, launchChromium, cleanUp } from "./harness.mjs";

const root = scratchRoot("ui");

let browser;
try {
  const env = scratchEnv(root);

  // The service.
  const info = await startEmulator(root, env);

  // zolanfs in a working folder that holds the UI; the stand-in desktop opener
  // notes what the program asks it to open.
  const opened = join(root, "opened");
  const work = await workFolder(root, `#!/bin/sh\nprintf '%s' "$1" > '${opened}'\n`);
  const { cwd, ui } = work;
  await startZolanfs(env, work);
  await served(ui);

  // Trust exactly the emulator's certificate key for its sign-in page.
  browser = await launchChromium(trustEmulator(root));
  const page = await browser.newPage();
  page.setDefaultTimeout(20000);

  // Signed out: the sign-in section. The browser starts where the program's
  // opener would start it, on its launch page, which sends it on to the
  // address with the key; that lets it in and leaves the key out of the address bar.
  await waitFor(() => existsSync(opened), "zolanfs to open the browser");
  const launch = readFileSync(opened, "utf8");
  assert.match(launch, /^file:\/\/.*\/zolanfs\/open-ui\.html$/);
  await page.goto(launch);
  await page.waitForURL(ui);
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
  // A file open for writing: the page asks first, and a "no" leaves the drive as it is.
  const held = openSync(join(folder, "held.log"), "w");
  writeSync(held, "open while the drive is unmounted\n");
  let asked = "";
  page.once("dialog", (d) => { asked = d.message(); d.dismiss(); });
  await page.click("#unmount-button");
  await waitFor(() => asked !== "", "the question before the unmount");
  assert.match(asked, /^1 file is open for writing; what it holds now is kept and uploaded\./);
  assert.ok(mounted(folder), "still mounted after the user said no");
  page.once("dialog", (d) => d.accept());
  await page.click("#unmount-button");
  await page.waitForFunction(() => document.getElementById("mount-state").textContent === "Not mounted");
  await waitFor(() => !mounted(folder), "the drive to be unmounted");
  try { closeSync(held); } catch { /* the drive is gone: its handle may answer an error */ }

  // Sign out.
  await page.click("#logout");
  await page.locator("#signin").waitFor({ state: "visible" });
  console.log("ui test passed");
} finally {
  if (browser) await browser.close();
  await cleanUp(root);
}
