// The service out of reach, in Debian's Chromium against a real zolanfs and
// the service emulator, with the drive's word on it written into the page's
// driveInfo replies (and a fixed upload list): the page says since when and
// how many uploads wait, marks the unfinished ones as waiting for the network,
// asks nothing of the service meanwhile, and goes back to normal, asking for
// the account and usage again, once the drive says it is online. A screenshot
// of the banner goes to <build>/ui-screenshots. Run by CTest with the build and
// source folders.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import assert from "node:assert/strict";
import { buildDir, waitFor, scratchRoot, scratchEnv, startEmulator, emulatorControl, workFolder, startZolanfs, served,
         handOver, accessible, launchChromium, cleanUp } from "./harness.mjs";

const root = scratchRoot("offline");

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
  // The page's clock, to make the next account refresh due without waiting for it.
  await page.clock.install();

  // What the drive says of the service, put into every driveInfo reply.
  let offline = null, driveAsked = 0;
  await page.route("**/zofs/driveInfo", async (route) => {
    const said = offline;
    driveAsked++;
    const reply = await route.fetch();
    const body = await reply.json();
    body.RSP.DATA.offline = said;
    await route.fulfill({ response: reply, json: body });
  });
  // A waiting, an uploading and a failed upload.
  const upload = (id, status, extra) => ({ id, fileName: `${id}.txt`, path: "/", fileSize: 10, upSize: 5, status,
                                           speed: "", error: "", placing: false, ...extra });
  const list = [upload("w", 2), upload("u", 3, { speed: "1k/s" }), upload("f", 6, { error: "HTTP 500" })];
  await page.route("**/zofs/uploadQueue", (route) => route.fulfill({
    json: { STATUS: "200", MSG: "success", LOGID: "",
            RSP: { RSP_CODE: "0000", RSP_DESC: "", DATA: { list, total: list.length } } },
  }));
  // The requests that cost service calls.
  const serviceAsked = [];
  page.on("request", (r) => {
    const path = new URL(r.url()).pathname;
    if (path === "/zofs/getUserInfo" || path === "/zofs/getCloudUsageInfo") serviceAsked.push(path);
  });
  const ticks = async (n) => {
    const until = driveAsked + n;
    await waitFor(() => driveAsked >= until, `${n} more drive states`, 20000);
  };
  const banner = page.locator("#service-offline[role=status]");
  // Waits a while for the banner to read `text`, then says what it reads.
  const reads = async (text) => {
    await page.waitForFunction((t) => document.getElementById("service-offline").textContent === t, text,
                               { timeout: 10000 }).catch(() => {});
    assert.equal(await banner.textContent(), text);
  };
  const states = () => page.locator("#uploads td.state").allTextContents();

  await page.goto(work.address);
  await page.waitForFunction(() => document.getElementById("usage-text").textContent.includes("free") &&
                                   document.querySelectorAll("#uploads td.state").length === 3);
  assert.ok(await banner.isHidden());
  assert.deepEqual(await states(), ["waiting", "uploading 50%", "failed: HTTP 500"]);

  // The time is the browser's own local time; the count is the drive's.
  const at = (h, m) => page.evaluate(([h, m]) => new Date(2031, 4, 6, h, m).getTime(), [h, m]);
  const cases = [
    { since: await at(9, 5), waiting: 3, text: "Offline since 09:05 — 3 uploads waiting; folders you opened are browsable" },
    { since: await at(21, 40), waiting: 1, text: "Offline since 21:40 — 1 upload waiting; folders you opened are browsable" },
    { since: await at(21, 40), waiting: 0, text: "Offline since 21:40 — folders you opened are browsable" },
  ];
  const askedOnline = serviceAsked.length;
  for (const { since, waiting, text } of cases) {
    offline = { since, waiting };
    await reads(text);
    assert.ok(await banner.isVisible());
  }
  assert.deepEqual(await states(), ["waiting for network", "waiting for network", "failed: HTTP 500"]);
  await accessible(page, "the offline banner");
  const shots = join(buildDir, "ui-screenshots");
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: join(shots, "service-offline.png"), fullPage: true });
  // The account is due again, yet while offline a few ticks ask the service nothing.
  await page.clock.fastForward("00:40");
  await ticks(3);
  assert.deepEqual(serviceAsked.slice(askedOnline), [], "no service-backed request while offline");

  // Online: the banner and the marks go, the account and usage are asked for
  // at once (they are due), then not again within a few ticks.
  offline = null;
  await banner.waitFor({ state: "hidden" });
  await waitFor(async () => (await states())[0] === "waiting", "the upload list to show the uploads as before");
  assert.deepEqual(await states(), ["waiting", "uploading 50%", "failed: HTTP 500"]);
  await waitFor(() => serviceAsked.length - askedOnline >= 2, "the account and usage to be asked for");
  await ticks(3);
  assert.deepEqual(serviceAsked.slice(askedOnline).sort(), ["/zofs/getCloudUsageInfo", "/zofs/getUserInfo"]);
  console.log("offline test passed");
} finally {
  if (browser) await browser.close();
  await cleanUp(root);
}
