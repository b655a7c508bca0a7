// The Uploads card in Debian's Chromium against a real zolanfs and the service
// emulator: files written into the mounted drive are listed while they wait
// and upload, a failed upload is shown with Retry and Discard, both buttons
// act, and signing out with uploads queued asks first. Run by CTest with the
// build and source folders as its arguments.
import { createHash, randomBytes } from "node:crypto";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import assert from "node:assert/strict";
import { buildDir, mounted, waitFor, scratchRoot, scratchEnv, startEmulator, emulatorControl, workFolder,
         startZolanfs, served, trustEmulator, launchChromium, cleanUp } from "./harness.mjs";

const root = scratchRoot("uploads");

// Polls every 200 ms: most checks here ask the emulator or the page, not just a file.
const until = (pred, what, ms = 15000) => waitFor(pred, what, ms, 200);

const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

let browser;
try {
  const env = scratchEnv(root);

  // The service, and its control API.
  const info = await startEmulator(root, env);
  const emu = emulatorControl(info);
  const requests = async (target) => (await emu("GET", "/_emu/requests"))[target] || 0;

  // zolanfs in a working folder that holds the UI.
  const work = await workFolder(root);
  const { ui } = work;
  await startZolanfs(env, work);
  await served(ui);

  // Trust exactly the emulator's certificate key for its sign-in page.
  browser = await launchChromium(trustEmulator(root));
  const page = await browser.newPage();
  page.setDefaultTimeout(20000);
  // Answers the next dialog and resolves with its text.
  const answerNext = (accept) => new Promise((ok) => page.once("dialog", async (d) => {
    const text = d.message();
    await (accept ? d.accept() : d.dismiss());
    ok(text);
  }));

  // Sign in and mount.
  await page.goto(work.address);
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

  // Two slow uploads: the service holds each part 25 s before it answers.
  await emu("POST", "/_emu/faults", { target: "upload", kind: "delay", value: 25000, count: 2 });
  write("alpha.bin", 768 * 1024);
  write("bravo.bin", 768 * 1024);
  await until(async () => (await requests("upload")) === 2, "both slow uploads to reach the service");
  for (const name of ["alpha.bin", "bravo.bin"]) {
    await until(async () => /^uploading \d+%$/.test(await state(name)), `${name} to show as uploading`);
    assert.equal(await row(name).locator("td.folder").textContent(), "/docs");
    assert.equal(await row(name).locator("td.size").textContent(), "768 KiB");
    assert.match(await row(name).locator("td.speed").textContent(), /^\d+(\.\d)? (B|KiB|MiB|GiB)\/s$/);
    await row(name).locator("progress").waitFor({ state: "visible" });
    assert.equal(await row(name).locator("button", { hasText: "Retry" }).isVisible(), false);
  }
  await page.screenshot({ path: join(buildDir, "ui-uploads.png") });

  // Every attempt from here fails until the faults are cleared: each of the
  // next two uploads fails after its three attempts, and again at each of
  // its tries by itself.
  await emu("POST", "/_emu/faults", { target: "upload", kind: "status", value: 500, count: 1000 });
  write("charlie.bin", 200 * 1024);
  await until(async () => (await requests("upload")) >= 3, "charlie.bin's first attempt");
  // Three uploads take every worker, so the next one waits.
  write("delta.bin", 512);
  await until(async () => (await state("delta.bin")) === "waiting", "delta.bin to wait", 60000);
  assert.equal(await row("delta.bin").locator("td.size").textContent(), "512 B");
  // A failed row says in plain words what happened, that the file is safe,
  // and when it is tried again, in this computer's time.
  const sentence = /^Service error \(HTTP 500\)\. Your file is safe on this computer; next try at (\d\d:\d\d)\.$/;
  await until(async () => sentence.test(await state("charlie.bin")), "charlie.bin to fail", 90000);
  const nextTry = await page.evaluate(async () => {
    const reply = await fetch("/zofs/uploadQueue").then((r) => r.json());
    const t = new Date(reply.RSP.DATA.list.find((u) => u.fileName === "charlie.bin").nextTry * 1000);
    return [t.getHours(), t.getMinutes()].map((n) => String(n).padStart(2, "0")).join(":");
  });
  assert.equal((await state("charlie.bin")).match(sentence)[1], nextTry);
  assert.equal(await row("charlie.bin").locator("td.state").getAttribute("title"), "resp status: 500 ");
  await row("charlie.bin").locator("button", { hasText: "Retry" }).waitFor({ state: "visible" });
  await page.screenshot({ path: join(buildDir, "ui-uploads-failed.png") });

  // Signing out with uploads queued asks first; cancelling keeps the session.
  const signOutQuestion = answerNext(false);
  await page.click("#logout");
  assert.match(await signOutQuestion, /^\d+ uploads are not finished and will be dropped\. Sign out anyway\?$/);
  assert.ok(await page.locator("#home").isVisible());

  // Discard asks first too; only OK drops the upload.
  await until(async () => sentence.test(await state("delta.bin")), "delta.bin to fail", 90000);
  assert.equal(await row("delta.bin").locator("td.size").textContent(), "512 B");
  const discard = row("delta.bin").locator("button", { hasText: "Discard" });
  let question = answerNext(false);
  await discard.click();
  assert.equal(await question, "Discard the upload of delta.bin? Its data will be lost.");
  question = answerNext(true);
  await discard.click();
  await question;
  await row("delta.bin").waitFor({ state: "detached" });

  // Retry does not wait for the next try: the upload goes back to the queue
  // at once (each of its runs takes some 15 s of attempts before it fails).
  await until(async () => sentence.test(await state("charlie.bin")), "charlie.bin to wait for its next try", 90000);
  await row("charlie.bin").locator("button", { hasText: "Retry" }).click();
  await until(async () => /^(waiting|uploading \d+%)$/.test(await state("charlie.bin")), "charlie.bin to go again");
  // Once the service accepts uploads again, every upload lands by itself.
  await emu("DELETE", "/_emu/faults");
  await page.locator("#uploads-empty").waitFor({ state: "visible", timeout: 120000 });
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
  await cleanUp(root);
}
