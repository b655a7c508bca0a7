// The page's settings, its letter picker, its buttons while zolanfs does not
// answer, and "Drop them", in Debian's Chromium against a real zolanfs and the
// service emulator: the two switches are saved in web.json; the letter last
// mounted is offered again after an unmount, a reload and a restart; Retry,
// Discard and Sign out wait while zolanfs does not answer; dropping the
// uploads a stopped run left names them first and keeps them when cancelled.
// A session bus of the test's own, watched by dbus-monitor, shows the desktop
// notification each failed upload raises.
// Run by CTest with the build and source folders as its arguments.
import { readFileSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import assert from "node:assert/strict";
import { mounted, waitFor, scratchRoot, scratchEnv, startEmulator, emulatorControl, workFolder, startZolanfs,
         served, trustEmulator, launchChromium, accessible, start, cleanUp } from "./harness.mjs";

const root = scratchRoot("settings");
const until = (pred, what, ms = 15000) => waitFor(pred, what, ms, 200);

let browser;
try {
  const env = scratchEnv(root);
  const info = await startEmulator(root, env);
  const emu = emulatorControl(info);
  // A private session bus (no service of this machine starts on it) and a
  // watcher of the notification calls made on it.
  const bus = `unix:path=${join(root, "bus")}`;
  writeFileSync(join(root, "bus.conf"), "<busconfig><type>session</type><listen>" + bus + "</listen>" +
    "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>" +
    "<allow own=\"*\"/></policy></busconfig>\n");
  await start("dbus-daemon", [`--config-file=${join(root, "bus.conf")}`, "--nofork", "--print-address"], { env },
              (l) => l.startsWith("unix:"));
  const { child: monitor } = await start("dbus-monitor", ["--address", bus, "interface='org.freedesktop.Notifications'"],
                                         { env }, (l) => l.includes("NameAcquired"));
  let watched = "";
  monitor.stdout.on("data", (d) => (watched += d));
  const notices = (summary) => watched.split("\n").filter((l) => l.trim() === `string "${summary}"`).length;
  env.DBUS_SESSION_BUS_ADDRESS = bus;

  const work = await workFolder(root);
  let zolanfs = await startZolanfs(env, work);
  await served(work.ui);
  const saved = () => JSON.parse(readFileSync(join(work.cwd, "web.json"), "utf8"));

  browser = await launchChromium(trustEmulator(root));
  const page = await browser.newPage();
  page.setDefaultTimeout(20000);
  const answerNext = (accept) => new Promise((ok) => page.once("dialog", async (d) => {
    const text = d.message();
    await (accept ? d.accept() : d.dismiss());
    ok(text);
  }));
  const api = (path) => page.evaluate((p) => fetch(p).then((r) => r.json()), path);

  await page.goto(work.address);
  await page.click("#signin-button");
  await page.waitForURL((u) => u.toString().startsWith(info.service));
  await page.click("#signin");
  await page.locator("#home").waitFor({ state: "visible" });

  // Both switches start on (the file has neither) and are saved when flipped.
  await until(() => page.isChecked("#error-reports"), "the error-reports switch to show on");
  assert.ok(await page.isChecked("#notifications"));
  assert.match(await page.textContent("#error-reports-what"), /phone number, your user name and the names of the files/);
  await page.click("#error-reports");
  await until(() => saved().errorreports === false, "error reports off in web.json");
  await page.click("#notifications");
  await until(() => saved().notifications === false, "notifications off in web.json");
  await page.reload();
  await page.locator("#home").waitFor({ state: "visible" });
  await until(async () => !(await page.isChecked("#notifications")), "the switch to stay off after a reload");
  assert.equal(await page.isChecked("#error-reports"), false);
  await page.click("#error-reports");
  await until(() => saved().errorreports === true, "error reports on again");
  await page.click("#notifications");
  await until(() => saved().notifications === true, "notifications on again");
  await accessible(page, "the settings card");

  // Mount on a letter other than the first one offered.
  await page.waitForFunction(() => document.querySelectorAll("#drive-letter option").length > 1);
  const letters = await page.$$eval("#drive-letter option", (os) => os.map((o) => o.value));
  const letter = letters[2];
  await page.selectOption("#drive-letter", letter);
  await page.click("#mount-button");
  const drive = join(root, "drives", letter[0]);
  await until(() => mounted(drive), "the drive to be mounted");

  // Two uploads that fail: their rows get Retry and Discard.
  await emu("POST", "/_emu/faults", { target: "upload", kind: "status", value: 500, count: 1000 });
  mkdirSync(join(drive, "docs"));
  writeFileSync(join(drive, "docs", "alpha.txt"), "a".repeat(3000));
  writeFileSync(join(drive, "bravo.txt"), "b".repeat(10));
  const failedRows = page.locator("#uploads tr.failed");
  await until(async () => (await failedRows.count()) === 2, "both uploads to fail", 120000);
  // One desktop notification for each.
  await until(() => notices("Upload failed") === 2, "a notification for each failed upload");
  assert.match(watched, /string "alpha\.txt could not be uploaded: Service error \(HTTP 500\)\. It is safe on this computer; zolanfs will try again\."/);

  // zolanfs stops answering: what would act on it waits; it answers again: they act.
  const actions = [page.locator("#logout"), page.locator("#uploads td.actions button").first(),
                   page.locator("#uploads td.actions button").last()];
  await page.route("**/zofs/**", (route) => route.abort("connectionrefused"));
  await page.locator("#offline").waitFor({ state: "visible" });
  for (const b of actions) assert.ok(await b.isDisabled(), "disabled while zolanfs does not answer");
  await page.unroute("**/zofs/**");
  await page.locator("#offline").waitFor({ state: "hidden" });
  for (const b of actions) await until(() => b.isEnabled(), "enabled once zolanfs answers");

  // Unmounted, then reloaded: the picker offers the letter last mounted.
  await page.click("#unmount-button");
  await until(() => !mounted(drive), "the drive to be unmounted");
  await page.reload();
  await page.locator("#home").waitFor({ state: "visible" });
  await page.waitForFunction((l) => [...document.querySelectorAll("#drive-letter option")].some((o) => o.value === l),
                             letter);
  assert.equal(await page.inputValue("#drive-letter"), letter);

  // Stopped with the two uploads unfinished: the next run offers them.
  zolanfs.kill("SIGKILL");
  await page.locator("#offline").waitFor({ state: "visible" });
  zolanfs = await startZolanfs(env, work);
  await page.locator("#offline").waitFor({ state: "hidden" });
  await page.locator("#pending").waitFor({ state: "visible" });
  assert.equal(await page.textContent("#pending-count"), "2");
  await page.waitForFunction((l) => document.querySelector("#drive-letter").value === l, letter);

  // "Drop them" names what it would delete; cancelled, nothing goes.
  let question = answerNext(false);
  await page.click("#drop-button");
  const text = await question;
  assert.match(text, /^Drop these 2 files \(3 KiB\)\? They have not reached the cloud drive and are only on this computer; dropping deletes them\./);
  assert.match(text, /• alpha\.txt in \/docs \(3 KiB\)/);
  assert.match(text, /• bravo\.txt \(10 B\)/);
  assert.ok(await page.locator("#pending").isVisible());
  assert.equal((await api("/zofs/storedUploads")).RSP.DATA.total, 2);
  question = answerNext(true);
  await page.click("#drop-button");
  await question;
  await page.locator("#pending").waitFor({ state: "hidden" });
  assert.equal((await api("/zofs/storedUploads")).RSP.DATA.total, 0);
  await emu("DELETE", "/_emu/faults");
  console.log("settings test passed");
} finally {
  if (browser) await browser.close();
  await cleanUp(root);
}
