// The drive's cache on this computer, in Debian's Chromium against a real
// zolanfs and the service emulator, with the cache written into the page's
// driveInfo replies and a fixed upload list: the card is hidden without a
// cache; with one it shows its use, the kept folders (Stop keeping posts the
// folder) and the written files not uploaded yet; Clear cache asks first,
// posts only when the user agrees, and says what it freed. No drive is
// mounted, so the real answer to each post is "not mounted"; the page is
// given a mounted drive's answer instead. A screenshot of the card goes to
// <build>/ui-screenshots. Run by CTest with the build and source folders.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import assert from "node:assert/strict";
import { buildDir, scratchRoot, scratchEnv, startEmulator, emulatorControl, workFolder, startZolanfs, served,
         handOver, accessible, launchChromium, cleanUp } from "./harness.mjs";

const root = scratchRoot("cache");
const MiB = 1024 * 1024, GiB = 1024 * MiB;

let browser;
try {
  const env = scratchEnv(root);
  const info = await startEmulator(root, env);
  const work = await workFolder(root);
  await startZolanfs(env, work);
  await served(work.ui);
  await handOver(emulatorControl(info), work.ui, env);

  browser = await launchChromium();
  const page = await browser.newPage();
  page.setDefaultTimeout(20000);
  // Answers the next dialog and resolves with its text.
  const answerNext = (accept) => new Promise((ok) => page.once("dialog", async (d) => {
    const text = d.message();
    await (accept ? d.accept() : d.dismiss());
    ok(text);
  }));
  const envelope = (DATA) => ({ STATUS: "200", MSG: "success", LOGID: "",
                                RSP: { RSP_CODE: "0000", RSP_DESC: "", DATA } });

  // The drive's cache, put into every driveInfo reply.
  let cache = null;
  await page.route("**/zofs/driveInfo", async (route) => {
    const said = cache;
    const reply = await route.fetch();
    const body = await reply.json();
    body.RSP.DATA.cache = said;
    await route.fulfill({ response: reply, json: body });
  });
  // A waiting and a failed upload: both only on this computer.
  const upload = (id, status, fileSize) => ({ id, fileName: `${id}.bin`, path: "/", fileSize, upSize: 0, status,
                                              speed: "", error: status === 6 ? "HTTP 500" : "", placing: false });
  const list = [upload("w", 2, 15 * MiB), upload("f", 6, 5 * MiB)];
  await page.route("**/zofs/uploadQueue", (route) => route.fulfill({ json: envelope({ list, total: list.length }) }));
  // The cache's posts: each goes to zolanfs (which knows the route, and has no
  // drive), then the page gets what the drive would answer.
  const posted = [];
  const answer = (act) => async (route) => {
    const request = route.request();
    const form = Object.fromEntries(new URLSearchParams(request.postData() || ""));
    const real = await (await route.fetch()).json();
    posted.push({ path: new URL(request.url()).pathname, form, real: real.RSP.RSP_CODE });
    await route.fulfill({ json: envelope(act(form)) });
  };
  // Clearing leaves what kept folders hold.
  await page.route("**/zofs/clearCache", answer(() => {
    const freed = cache.used - cache.kept;
    cache = { ...cache, used: cache.kept };
    return { freed };
  }));
  await page.route("**/zofs/stopKeepingFolder", answer(({ path }) => {
    cache = { ...cache, keptFolders: cache.keptFolders.filter((f) => f !== path) };
    return { ok: true };
  }));

  const card = page.locator("#cache");
  const text = (id) => page.locator(`#${id}`).textContent();
  const keptShown = () => page.locator("#kept-folders li code").allTextContents();

  await page.goto(work.address);
  await page.waitForFunction(() => document.getElementById("usage-text").textContent.includes("free") &&
                                   document.getElementById("mount-state").textContent === "Not mounted");
  assert.ok(await card.isHidden(), "no cache, no card");

  cache = { used: 1228 * MiB, budget: 10 * GiB, kept: 300 * MiB, contents: 42, keptFolders: ["/docs", "/photos/2024"] };
  await card.waitFor({ state: "visible" });
  assert.equal(await text("cache-text"), "Cache on this computer: 1.2 GiB of 10.0 GiB (300.0 MiB in kept folders)");
  assert.deepEqual(await keptShown(), ["/docs", "/photos/2024"]);
  assert.equal(await text("waiting-upload"), "Waiting to upload: 2 files, 20.0 MiB (only on this computer)");
  await accessible(page, "the cache card");
  const shots = join(buildDir, "ui-screenshots");
  mkdirSync(shots, { recursive: true });
  await card.screenshot({ path: join(shots, "cache.png") });

  // Stop keeping posts that folder alone; the list follows the drive.
  await page.getByRole("button", { name: "Stop keeping /photos/2024 on this computer" }).click();
  await page.waitForFunction(() => document.querySelectorAll("#kept-folders li").length === 1);
  assert.deepEqual(await keptShown(), ["/docs"]);
  assert.deepEqual(posted, [{ path: "/zofs/stopKeepingFolder", form: { path: "/photos/2024" }, real: "1005" }]);

  // Clear cache asks first: declined, nothing is posted; agreed, the cache is cleared.
  const declined = answerNext(false);
  await page.click("#clear-cache-button");
  const question = await declined;
  assert.match(question, /^Clear the cache on this computer\?/);
  assert.match(question, /Files waiting to upload are not affected\./);
  const agreed = answerNext(true);
  await page.click("#clear-cache-button");
  assert.equal(await agreed, question);
  await page.waitForFunction(() => document.getElementById("cache-freed").textContent !== "");
  assert.equal(await text("cache-freed"), "Freed 928.0 MiB");
  assert.deepEqual(posted.slice(1), [{ path: "/zofs/clearCache", form: {}, real: "1005" }],
                   "one clear, after the user agreed");
  // The page asks for the drive again after the clear.
  const after = "Cache on this computer: 300.0 MiB of 10.0 GiB (300.0 MiB in kept folders)";
  await page.waitForFunction((t) => document.getElementById("cache-text").textContent === t, after).catch(() => {});
  assert.equal(await text("cache-text"), after);

  // The drive unmounted: no cache, no card.
  cache = null;
  await card.waitFor({ state: "hidden" });
  console.log("cache test passed");
} finally {
  if (browser) await browser.close();
  await cleanUp(root);
}
