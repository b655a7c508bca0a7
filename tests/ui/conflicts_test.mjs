// The Conflicts card in Debian's Chromium against a real zolanfs and the
// service emulator, with conflict records written into the upload queue's
// store the way the uploads write them: the card is hidden without one; each
// row says in plain words what happened to which file and where our version
// went; Dismiss drops that record alone, and the card goes with the last one.
// A record written while the page is open shows up with the next refresh. No
// drive is mounted: the records are read from the store all the same. A
// screenshot of the card goes to <build>/ui-screenshots. Run by CTest with the
// build and source folders.
import { existsSync, mkdirSync, renameSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import assert from "node:assert/strict";
import { buildDir, scratchRoot, scratchEnv, startEmulator, emulatorControl, workFolder, startZolanfs, served,
         handOver, accessible, launchChromium, cleanUp } from "./harness.mjs";

const root = scratchRoot("conflicts");

let browser;
try {
  const env = scratchEnv(root);
  // The store's collection of conflict records, one document per record.
  const records = join(env.XDG_STATE_HOME, "zolanfs", "conflict");
  mkdirSync(records, { recursive: true, mode: 0o700 });
  const record = (r) => {
    const file = join(records, `${r.id}.json`);
    // Written whole, then renamed into place, as the store does.
    writeFileSync(`${file}.tmp`, JSON.stringify(r, null, "\t"), { mode: 0o600 });
    renameSync(`${file}.tmp`, file);
    return file;
  };
  const emptied = { id: "1797400000000000000-0", path: "/notes.md", keptAs: "", at: 1797400000, kind: "empty" };
  const changed = { id: "1797500645000000000-1", path: "/docs/report.txt",
                    keptAs: "/docs/report (conflict 2026-12-17 10-04-05).txt", at: 1797500645, kind: "changed" };
  const emptiedFile = record(emptied);
  const changedFile = record(changed);

  const info = await startEmulator(root, env);
  const work = await workFolder(root);
  await startZolanfs(env, work);
  await served(work.ui);
  await handOver(emulatorControl(info), work.ui, env);

  browser = await launchChromium();
  const page = await browser.newPage();
  page.setDefaultTimeout(20000);
  const card = page.locator("#conflicts");
  const rows = page.locator("#conflict-list li");
  const listed = () => page.evaluate(() => fetch("/zofs/conflicts").then((r) => r.json()))
                           .then((reply) => reply.RSP.DATA.conflicts.map((c) => c.id));

  await page.goto(work.address);
  await card.waitFor({ state: "visible" });
  await page.waitForFunction(() => document.getElementById("mount-state").textContent === "Not mounted");

  // Oldest first, each in plain words with the time it was found.
  assert.deepEqual(await rows.locator("p.what").evaluateAll((ps) => ps.map((p) => p.firstChild.textContent)), [
    "notes.md was emptied here but changed on another device; the other device's version is kept.",
    "report.txt (in /docs) was changed here and on another device. The other device's version keeps the name; " +
      "yours is saved as report (conflict 2026-12-17 10-04-05).txt.",
  ]);
  for (const [i, r] of [emptied, changed].entries()) {
    const time = rows.nth(i).locator("time");
    assert.match(await time.textContent(), /^Found \d{4}-\d\d-\d\d \d\d:\d\d$/);
    assert.equal(await time.getAttribute("datetime"), new Date(r.at * 1000).toISOString());
  }
  await accessible(page, "the conflicts card");
  const shots = join(buildDir, "ui-screenshots");
  mkdirSync(shots, { recursive: true });
  await card.screenshot({ path: join(shots, "conflicts.png") });

  // Dismiss drops that record alone.
  await page.getByRole("button", { name: "Dismiss the conflict of report.txt" }).click();
  await rows.filter({ hasText: "report.txt" }).waitFor({ state: "detached" });
  assert.equal(await rows.count(), 1);
  assert.deepEqual(await listed(), [emptied.id]);
  assert.equal(existsSync(changedFile), false, "the dismissed record is gone from the store");
  assert.equal(existsSync(emptiedFile), true);

  // The last one takes the card with it.
  await page.getByRole("button", { name: "Dismiss the conflict of notes.md" }).click();
  await card.waitFor({ state: "hidden" });
  assert.deepEqual(await listed(), []);
  assert.equal(await page.locator("#alert").isHidden(), true, "dismissing says nothing went wrong");

  // One found while the page is open comes with the page's refresh.
  record({ ...changed, id: "1797600000000000000-2", at: 1797600000 });
  await card.waitFor({ state: "visible" });
  assert.equal(await rows.count(), 1);
  assert.match(await rows.first().textContent(), /report \(conflict 2026-12-17 10-04-05\)\.txt/);
  console.log("conflicts test passed");
} finally {
  if (browser) await browser.close();
  await cleanUp(root);
}
