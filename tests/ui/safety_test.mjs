// Other web pages on this machine against the UI, in Debian's Chromium: a page
// on another 127.0.0.1 port is the same site as the UI, so the browser lets it
// navigate to the UI with tokens of its choosing, load the UI's addresses as
// images, post forms to them and show the UI in a frame. None of that may sign
// in, sign out or mount, and neither may a link to the sign-out nor a browser
// that was never given the address with the key.
// Run by CTest with the build folder and the source folder as arguments.
import { readFileSync } from "node:fs";
import { createServer as createHttpServer } from "node:http";
import { join } from "node:path";
import assert from "node:assert/strict";
import { scratchRoot, scratchEnv, startEmulator, emulatorControl, workFolder, startZolanfs, served, trustEmulator,
         launchChromium, apiHeaders, cleanUp } from "./harness.mjs";

const root = scratchRoot("safety");
const notMine = "Sign-in was not started from this page; please sign in again.";

let browser, other;
try {
  const env = scratchEnv(root);

  const info = await startEmulator(root, env);
  const emu = emulatorControl(info);

  const work = await workFolder(root);
  const { cwd, ui } = work;
  await startZolanfs(env, work);
  await served(ui);
  const saved = () => JSON.parse(readFileSync(join(cwd, "web.json"), "utf8"));

  // The other page: whatever HTML the test puts under a path.
  const pages = new Map();
  other = createHttpServer((req, res) => {
    res.writeHead(pages.has(req.url) ? 200 : 404, { "Content-Type": "text/html" });
    res.end(pages.get(req.url) || "");
  });
  await new Promise((ok) => other.listen(0, "127.0.0.1", ok));
  const otherPage = `http://127.0.0.1:${other.address().port}`;

  browser = await launchChromium(trustEmulator(root));
  const page = await browser.newPage();
  page.setDefaultTimeout(20000);
  const handOvers = [];
  page.on("request", (r) => { if (r.url().endsWith("/zofs/sendToken")) handOvers.push(r.url()); });
  const response = (path) => page.waitForResponse((r) => new URL(r.url()).pathname === path);

  // Asked the way the user's own script would, with the key from the 0600 file.
  const signedIn = async () => {
    const reply = await fetch(ui + "zofs/getUserInfo", { method: "POST", headers: apiHeaders(env) })
      .then((r) => r.json());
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
  await page.goto(work.address);
  await page.locator("#signin").waitFor({ state: "visible" });
  await forgedSignIn(await emu("POST", "/_emu/session"));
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
  // A link to the sign-out, opened from mail or chat (no page sends it).
  const linked = response("/zofs/logout");
  await page.goto(ui + "zofs/logout");
  assert.equal((await linked).status(), 405);
  assert.ok(await signedIn(), "still signed in");

  // The UI in a frame of the other page, where a click could be stolen.
  pages.set("/frame", `<iframe src="${ui}" width="800" height="600"></iframe>`);
  const framed = response("/");
  await page.goto(otherPage + "/frame");
  const frame = await framed;
  assert.equal(frame.status(), 403);
  assert.match(frame.headers()["content-security-policy"], /frame-ancestors 'none'/);
  assert.equal(frame.headers()["x-frame-options"], "DENY");

  // A browser that never opened the address with the key (another user's, or
  // a page opened by hand) gets the page but nothing of the account.
  const stranger = await browser.newContext();
  const strange = await stranger.newPage();
  const refused = strange.waitForResponse((r) => new URL(r.url()).pathname.startsWith("/zofs/"));
  await strange.goto(ui);
  assert.equal((await refused).status(), 401);
  await strange.locator("#message").waitFor({ state: "visible" });
  assert.match(await strange.textContent("#message"), /open the address zolanfs printed/);
  assert.ok(await strange.locator("#home").isHidden());
  await stranger.close();

  await page.goto(ui);
  await page.locator("#home").waitFor({ state: "visible" });
  console.log("safety test passed");
} finally {
  if (browser) await browser.close();
  if (other) { other.closeAllConnections(); other.close(); }
  await cleanUp(root);
}
