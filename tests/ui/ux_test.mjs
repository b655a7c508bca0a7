// What the user reads and can do, at a desktop and a phone width, in Debian's
// Chromium against a real zolanfs and the service emulator: reply codes become
// sentences in a closable alert, the mounted drive shows its folder with Copy
// and Open, a session the service refuses signs the page out with the reason
// and, after the next sign-in, an offer to mount the same letter again, and a
// stopped zolanfs shows "Lost connection" and no drive state until it answers
// again. Screenshots of each state go to <build>/ui-screenshots. Run by CTest
// with the build and source folders.
import { mkdirSync, writeFileSync, readFileSync, rmSync, existsSync } from "node:fs";
import { join } from "node:path";
import assert from "node:assert/strict";
import { buildDir, mounted, waitFor, scratchRoot, scratchEnv, startEmulator, emulatorControl, workFolder,
         startZolanfs as spawnZolanfs, handOver as handOverTo, accessible, launchChromium,
         cleanUp } from "./harness.mjs";

const root = scratchRoot("ux");
const shots = join(buildDir, "ui-screenshots");

// This test's waits default to 20 s.
const until = (pred, what, ms = 20000) => waitFor(pred, what, ms);

// Holds the page's requests to `pattern` until release() is called, so that a
// state that lasts only while a reply is pending can be looked at.
async function hold(page, pattern) {
  let release;
  const held = new Promise((r) => (release = r));
  const passed = [];
  await page.route(pattern, (route) => { passed.push(held.then(() => route.continue())); });
  return async () => {
    release();
    await Promise.all(passed);
    await page.unroute(pattern);
  };
}

// Nothing on the page is left marked busy.
const idle = (page) => page.waitForFunction(() => !document.querySelector("[aria-busy]"));

let browser;
try {
  const env = scratchEnv(root);
  mkdirSync(shots, { recursive: true });
  const drives = env.ZOLANFS_DRIVES_DIR;

  // The service, and its control API.
  const info = await startEmulator(root, env);
  const emu = emulatorControl(info);

  // zolanfs in a working folder that holds the UI; its "desktop opener" notes
  // each thing it is asked to open.
  const opened = join(root, "opened");
  const work = await workFolder(root, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  const { ui } = work;
  const startZolanfs = async () => {
    const child = await spawnZolanfs(env, work);
    await until(() => fetch(ui + "static/app.css").then((r) => r.ok, () => false), "zolanfs to serve its page");
    return child;
  };
  let zolanfs = await startZolanfs();

  // A session, handed over the way a program that is not a browser may.
  const handOver = () => handOverTo(emu, ui, env);
  await handOver();
  // A tiny use of the account: a few bytes.
  await emu("PUT", "/_emu/files?path=/tiny.txt", "x");

  browser = await launchChromium();

  const alertText = (page) => page.locator("#alert[role=alert] #message").textContent();
  const widths = [{ name: "wide", width: 1280, height: 900 }, { name: "narrow", width: 400, height: 850 }];
  const pages = [];
  let driveFolder = "";
  for (const w of widths) {
    const context = await browser.newContext({ viewport: { width: w.width, height: w.height } });
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: ui.slice(0, -1) });
    const page = await context.newPage();
    page.setDefaultTimeout(20000);
    // The page's clock, so that its next account refresh can be made due at once.
    await page.clock.install();
    // Every address the page loads exists (the icon included).
    const missing = [];
    page.on("response", (r) => { if (r.status() === 404) missing.push(r.url()); });
    pages.push({ ...w, page });

    // While zolanfs has not answered yet the page says it is connecting, and
    // shows neither the sign-in nor the drive.
    const answer = await hold(page, "**/zofs/**");
    await page.goto(work.address);
    const connecting = page.locator("#connecting");
    assert.ok(await connecting.isVisible());
    assert.equal((await connecting.textContent()).trim(), "Connecting to zolanfs…");
    assert.ok((await page.locator("#home").isHidden()) && (await page.locator("#signin").isHidden()));
    await page.screenshot({ path: join(shots, `connecting-${w.name}.png`), fullPage: true });
    await accessible(page, `connecting at ${w.width} px`);
    await answer();
    await page.locator("#home").waitFor({ state: "visible" });
    assert.ok(await connecting.isHidden());
    assert.deepEqual(missing, []);
    assert.ok(await page.locator("main").count(), "the page has a main landmark");
    assert.ok(await page.locator("#offline").isHidden(), "no lost-connection banner while zolanfs answers");
    await page.waitForFunction(() => document.querySelectorAll("#drive-letter option").length > 0);
    const letter = await page.inputValue("#drive-letter");
    const folder = join(drives, letter[0]);

    // The letter picker says which folder each letter gives.
    assert.ok((await page.locator("#drive-letter option").first().textContent()).includes(folder));
    assert.ok((await page.textContent("#letter-folder")).includes(folder));

    // A letter taken after the list was shown: the mount answers 1001, which
    // reads as a sentence with the next step, in an alert that closes.
    mkdirSync(folder);
    writeFileSync(join(folder, "someone-elses.txt"), "x");
    await page.evaluate((l) => {
      const select = document.getElementById("drive-letter");
      if (![...select.options].some((o) => o.value === l)) select.add(new Option(l, l));
      select.value = l;
      document.getElementById("mount-button").click();
    }, letter);
    await page.locator("#alert").waitFor({ state: "visible" });
    assert.equal(await alertText(page), `${letter} is in use — choose another letter.`);
    await page.screenshot({ path: join(shots, `letter-taken-${w.name}.png`), fullPage: true });
    await accessible(page, `an alert at ${w.width} px`);
    await page.click("#alert-close");
    await page.locator("#alert").waitFor({ state: "hidden" });
    rmSync(folder, { recursive: true });

    // The service fails the usage query: a sentence with Retry, which works
    // once the service is back.
    await emu("POST", "/_emu/faults", { target: "QueryCloudUsageInfo", kind: "status", value: 500, count: 1000 });
    await page.reload();
    await page.locator("#alert").waitFor({ state: "visible" });
    assert.match(await alertText(page), /^Storage usage could not be loaded/);
    assert.doesNotMatch(await page.innerText("body"), /StatusCode|resp\./, "no raw service error is shown");
    await page.screenshot({ path: join(shots, `usage-failed-${w.name}.png`), fullPage: true });
    assert.equal(await page.textContent("#alert-action"), "Retry");
    await emu("DELETE", "/_emu/faults");
    // A poll may get there first; either way the usage comes back and the alert goes.
    await page.evaluate(() => { const b = document.getElementById("alert-action"); if (!b.hidden) b.click(); });
    await page.waitForFunction(() => document.getElementById("usage-text").textContent.includes("free"));
    assert.ok(await page.locator("#alert").isHidden());
    const meter = page.locator("[role=meter]");
    assert.notEqual(await meter.getAttribute("aria-valuenow"), null);
    // A few KiB of a large account: well below 1 %, yet a sliver shows, and
    // the free space reads as the whole account (not "1024.0 GiB" of "1.0 TiB").
    assert.ok(Number(await meter.getAttribute("aria-valuenow")) < 1);
    assert.ok((await page.locator("#usage-bar").boundingBox()).width >= 3, "a tiny usage shows a sliver");
    assert.match(await page.textContent("#usage-text"), /^\d+ KiB of (\d+\.\d [GT]iB) used · \1 free$/);

    // The service out of reach: the session is kept, so the page stays signed
    // in and says what is going on, until the service answers again.
    await emu("POST", "/_emu/faults", { target: "AppQueryUserV2", kind: "status", value: 502, count: 1000 });
    await page.reload();
    await page.locator("#alert").waitFor({ state: "visible" });
    assert.match(await alertText(page), /^The cloud service cannot be reached/);
    assert.ok(await page.locator("#home").isVisible());
    await emu("DELETE", "/_emu/faults");
    await page.clock.fastForward("00:31");
    await page.locator("#alert").waitFor({ state: "hidden" });

    // Mounted: the drive's folder, with Copy and Open.
    await page.waitForFunction(() => document.querySelectorAll("#drive-letter option").length > 0);
    const chosen = await page.inputValue("#drive-letter");
    driveFolder = join(drives, chosen[0]);
    // While the mount is under way its button says so and neither can be pressed.
    const mountAnswer = await hold(page, "**/zofs/mount");
    await page.click("#mount-button");
    await page.waitForFunction(() => document.getElementById("mount-button").getAttribute("aria-busy") === "true");
    assert.ok(await page.locator("#mount-button").isDisabled());
    assert.equal(await page.textContent("#mount-button"), "Mounting…");
    // The header stays one line, the account name giving way first.
    assert.ok(await page.evaluate(() => {
      const boxes = [...document.querySelectorAll("header > :not([hidden])")].map((e) => e.getBoundingClientRect());
      return Math.max(...boxes.map((b) => b.top)) < Math.min(...boxes.map((b) => b.bottom));
    }), "the header is one line");
    await page.screenshot({ path: join(shots, `mounting-${w.name}.png`), fullPage: true });
    await accessible(page, `mounting at ${w.width} px`);
    await mountAnswer();
    await until(() => mounted(driveFolder), "the drive to be mounted");
    await idle(page);
    assert.equal(await page.textContent("#mount-button"), "Mount");
    await page.waitForFunction((f) => document.getElementById("drive-folder").textContent === f, driveFolder);
    await page.locator("#copy-button").waitFor({ state: "visible" });
    await page.click("#copy-button");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), driveFolder);
    await page.click("#open-button");
    const openedLines = () => (existsSync(opened) ? readFileSync(opened, "utf8").split("\n").filter(Boolean) : []);
    await until(() => openedLines().includes(driveFolder), "the opener to be given the drive's folder");
    // Nothing but the drive's folder (or, at start, the page that sends the
    // browser on to the address with the key, never on a command line) is ever opened.
    const launch = join(env.XDG_CONFIG_HOME, "zolanfs", "open-ui.html");
    for (const l of openedLines()) assert.ok(l === driveFolder || l === `file://${launch}`, l);
    if (openedLines().includes(`file://${launch}`)) assert.ok(readFileSync(launch, "utf8").includes(work.address));
    // An upload the service holds a while: the title counts it; a long name
    // ends in an ellipsis with the whole name as its title; narrow screens
    // show the upload as a stacked card.
    const name = `a-rather-long-file-name-for-a-${w.name}-screen-${"x".repeat(60)}.txt`;
    await emu("POST", "/_emu/faults", { target: "upload", kind: "delay", value: 8000, count: 1 });
    writeFileSync(join(driveFolder, name), "held a while");
    const row = page.locator("#uploads tbody tr", { hasText: name });
    await row.waitFor({ state: "visible" });
    await page.waitForFunction(() => document.title === "Uploading 1 — zolanfs");
    assert.equal(await row.locator("td.name").getAttribute("title"), name);
    assert.ok(await row.locator("td.name .clip").evaluate((e) => e.scrollWidth > e.clientWidth), "the long name is cut");
    assert.equal(await row.evaluate((tr) => getComputedStyle(tr).display), w.width < 560 ? "block" : "table-row");
    await page.screenshot({ path: join(shots, `mounted-${w.name}.png`), fullPage: true });
    await accessible(page, `the mounted drive at ${w.width} px`);

    // The next width starts unmounted.
    if (w !== widths[widths.length - 1]) {
      const unmountAnswer = await hold(page, "**/zofs/mount");
      await page.click("#unmount-button");
      await page.waitForFunction(() => document.getElementById("unmount-button").getAttribute("aria-busy") === "true");
      assert.ok(await page.locator("#unmount-button").isDisabled());
      assert.equal(await page.textContent("#unmount-button"), "Unmounting…");
      await page.screenshot({ path: join(shots, `unmounting-${w.name}.png`), fullPage: true });
      await unmountAnswer();
      await until(() => !mounted(driveFolder), "the drive to be unmounted");
      await idle(page);
      await page.waitForFunction(() => document.getElementById("mount-state").textContent === "Not mounted");
    }
  }

  // The service refuses the session while a drive is mounted (its upload done):
  // zolanfs signs out and unmounts, and every page says why and which drive went.
  const letter = `${driveFolder.slice(-1)}:`;
  await pages[pages.length - 1].page.waitForFunction(() => document.title === "zolanfs");
  await emu("POST", "/_emu/faults", { target: "AppQueryUserV2", kind: "code", value: "1001", count: 1 });
  for (const { name, width, page } of pages) {
    await page.locator("#signin").waitFor({ state: "visible" });
    const why = await alertText(page);
    assert.match(why, /^You are signed out: the cloud service refused your session/);
    assert.ok(why.includes(`unmounted ${letter}`), why);
    await page.screenshot({ path: join(shots, `signed-out-${name}.png`), fullPage: true });
    await accessible(page, `signed out by the service at ${width} px`);
  }
  assert.ok(!mounted(driveFolder));

  // Signed in again: each page offers that letter, and one click mounts it there.
  await handOver();
  for (const { name, width, page } of pages) {
    await page.locator("#home").waitFor({ state: "visible" });
    await page.waitForFunction((l) => document.getElementById("alert-action").textContent === `Mount again on ${l}`,
                               letter);
    assert.ok((await alertText(page)).includes(driveFolder));
    await page.screenshot({ path: join(shots, `mount-again-${name}.png`), fullPage: true });
    await accessible(page, `the offer to mount again at ${width} px`);
  }
  await pages[0].page.click("#alert-action");
  await until(() => mounted(driveFolder), "the drive to be mounted again on its letter");
  // Taken in one page, the offer leaves every page.
  for (const { page } of pages) {
    await page.waitForFunction((f) => document.getElementById("drive-folder").textContent === f, driveFolder);
    await page.locator("#alert").waitFor({ state: "hidden" });
  }

  // zolanfs stops without a word: every page says so and claims no drive. On the
  // first page the stop falls inside a refresh: its drive state was answered
  // before the stop but arrives after another request found zolanfs gone.
  const first = pages[0].page;
  let releaseDrive, driveFetched;
  const driveHeld = new Promise((r) => (releaseDrive = r));
  const fetched = new Promise((r) => (driveFetched = r));
  await first.route("**/zofs/driveInfo", async (route) => {
    const answer = await route.fetch().catch(() => null);
    if (!answer) return route.abort("connectionrefused");
    driveFetched();
    await driveHeld;
    // A reply fulfilled here with "Cache-Control: no-store" never reports its
    // end (requestfinished) in this Chromium; the page reads it the same without.
    const headers = Object.fromEntries(Object.entries(answer.headers()).filter(([k]) => k !== "cache-control"));
    await route.fulfill({ response: answer, headers });
  });
  await fetched;
  zolanfs.kill("SIGKILL");
  await first.click("#open-button");  // its request finds the connection lost
  await first.locator("#offline").waitFor({ state: "visible" });
  // Later requests wait, so nothing but the stale answer can change the page.
  let releaseOthers;
  const othersHeld = new Promise((r) => (releaseOthers = r));
  await first.route("**/zofs/**", async (route) => {
    await othersHeld;
    await route.abort("connectionrefused");
  });
  const staleArrived = first.waitForEvent("requestfinished", (r) => r.url().endsWith("/zofs/driveInfo"));
  releaseDrive();
  await staleArrived;
  await first.evaluate(() => new Promise((r) => setTimeout(r, 200)));
  assert.ok(await first.locator("#offline").isVisible(), "a stale answer took the lost-connection banner away");
  assert.doesNotMatch(await first.innerText("body"), /Mounted/);
  releaseOthers();
  await first.unroute("**/zofs/**");
  await first.unroute("**/zofs/driveInfo");
  for (const { name, page } of pages) {
    await page.locator("#offline").waitFor({ state: "visible" });
    assert.match(await page.textContent("#offline"), /Lost connection to zolanfs/);
    assert.doesNotMatch(await page.innerText("body"), /Mounted/);
    assert.equal(await page.title(), "Not connected — zolanfs");
    await page.screenshot({ path: join(shots, `lost-connection-${name}.png`), fullPage: true });
  }

  // Back again: the banner goes by itself.
  zolanfs = await startZolanfs();
  for (const { page } of pages) {
    await page.locator("#offline").waitFor({ state: "hidden" });
    await page.locator("#home").waitFor({ state: "visible" });
  }
  console.log("ux test passed");
} finally {
  if (browser) await browser.close();
  await cleanUp(root);
}
