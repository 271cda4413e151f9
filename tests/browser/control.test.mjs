// A running analysis, held at a gated root for as long as each test needs: progress, live selection, cancel,
// a refused start, the service ending under a poll, and the exit.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { Gate, axeViolations, checkLayout, contactHost, controls, focusRing, launchBrowser, makeTree, openPage, removeTree, settled, startService, tableRows,
  text, trackSettling, waitText } from "./helpers.mjs";

// Under CI a missing gate is a fault of the set-up, and the tests then fail rather than skip.
const gateMissing = process.env.CI ? null : Gate.available();

let browser;
let first;
let gated;
let last;
let lastParent;
before(async () => {
  browser = await launchBrowser();
  first = makeTree({ "a/lettre.odt": 1500, "a/photo.heic": 2_000_000, "a/son.wav": 3 });
  gated = makeTree({ "tard.txt": 5, "plus/b.pdf": 6 });
  // The last root is a mount path of 60 characters without a space, for the layout while it is listed.
  lastParent = makeTree({});
  last = path.join(lastParent, "SAUVEGARDE_EXTERNE_USB_3To_20240115_Copie_de_securite_Famille".slice(0,
    60 - lastParent.length - 1));
  fs.mkdirSync(last);
  fs.writeFileSync(path.join(last, "c.mp3"), "1234567");
  assert.equal(last.length, 60);
});
after(async () => {
  await browser?.close();
  [first, gated, lastParent].forEach(removeTree);
});

// The service on the first tree, the gated one and the last one, with the gate closed: an analysis that reaches
// the gated root waits there, Running, with the first tree's three files counted.
async function heldService(t) {
  const gate = await new Gate(gated).open();
  t.after(() => gate.close());
  gate.hold();
  const service = await startService([first, gate.mountPoint, last]);
  t.after(() => service.stop());
  return { gate, service, roots: [first, gate.mountPoint, last] };
}

async function startAll(page) {
  await page.waitForSelector("#drives label >> nth=2");
  await page.check("#drives input >> nth=1");
  await page.check("#drives input >> nth=2");
  const start = page.waitForRequest((r) => r.url().endsWith("/start"));
  await page.click("#start");
  await waitText(page, "status", "Analyse en cours… 3 fichiers classés");
  return start;
}

// Resolves once the page has handled one more answer of state: it asks for the next one only after that.
async function nextPollHandled(page) {
  await page.waitForRequest((r) => r.url().endsWith("/state"));
  await page.waitForRequest((r) => r.url().endsWith("/state"));
}

test("progress while running, a selection that holds across polls, then cancel with the partial mark",
  { skip: gateMissing ?? false }, async (t) => {
    const { gate, service, roots } = await heldService(t);
    const { page, foreign, problems } = await openPage(browser, service);
    let inFlight = 0;
    let most = 0;
    page.on("request", (r) => r.url().endsWith("/state") && (most = Math.max(most, ++inFlight)));
    page.on("requestfinished", (r) => r.url().endsWith("/state") && inFlight--);
    page.on("requestfailed", (r) => r.url().endsWith("/state") && inFlight--);

    // Each behaviour is a subtest of its own, so that one fault hides none of the others.
    const start = await startAll(page);
    await t.test("the start request, and the controls while running", async () => {
      assert.equal(start.postData(), JSON.stringify(roots));
      assert.deepEqual(await controls(page), {
        start: false, cancel: true, drives: ["off", "off", "off"], results: true, report: false, consent: false,
        send: false,
      });
    });
    await t.test("the warnings, the table and the total while running", async () => {
      assert.equal(await text(page, "warn"),
        "0 accès impossibles · 0 entrées cloud ignorées · 0 entrées exclues (dont dossiers entiers).");
      assert.deepEqual((await tableRows(page)).filter((r) => r[2] !== "0"), [
        [true, "Documents", "1", "0 Mo"], [true, "Photos", "1", "2 Mo"], [true, "Musique", "1", "0 Mo"],
      ]);
      assert.equal(await text(page, "total"), "2 Mo");
    });
    await checkLayout(t, page, "analysis");
    await t.test("no accessibility fault while running", async () => {
      assert.deepEqual(await axeViolations(page), []);
    });

    await t.test("the table stays live, and the choice outlives the redrawing of each poll", async () => {
      await page.uncheck("#rows tr:nth-child(3) input");
      assert.deepEqual([await text(page, "total"), await text(page, "capacity")], ["0 Mo", "0 Mo"]);
      await nextPollHandled(page);
      assert.equal(await page.isChecked("#rows tr:nth-child(3) input"), false);
      assert.equal(await text(page, "total"), "0 Mo");
    });

    await t.test("cancel: the request, and nothing changed by the page itself", async () => {
      const cancelled = page.waitForResponse((r) => r.url().endsWith("/cancel"));
      await page.click("#cancel");
      const answer = await cancelled;
      // The page never reads this answer, so its body is not asked for here either.
      assert.deepEqual([answer.request().postData(), answer.request().headers()["content-type"], answer.status()],
        ["{}", "application/json", 200]);
      // The service tells the end, and it cannot before the gate opens.
      await nextPollHandled(page);
      assert.equal(await text(page, "status"), "Analyse en cours… 3 fichiers classés");
      assert.equal(await page.isEnabled("#cancel"), true);
    });

    gate.release();
    await waitText(page, "status", "Analyse interrompue (rapport partiel) : 3 fichiers classés");
    await t.test("the end: the controls, and the report with its partial mark", async () => {
      assert.deepEqual(await controls(page), {
        start: true, cancel: false, drives: ["x", "x", "x"], results: true, report: true, consent: false, send: false,
      });
      const report = (await page.inputValue("#summary")).split("\n");
      assert.deepEqual(report.slice(0, 4), ["SORBELUNE – Analyse de sauvegarde V2", "ANALYSE PARTIELLE",
        "Disques analysés : 3", "[Retenu] Documents : 1 fichiers, 0 Mo"]);
      assert.equal(report[5], "[Non retenu] Photos : 1 fichiers, 2 Mo");
      assert.equal(report.length, 16);
    });
    await t.test("one poll at a time, no page error, no request elsewhere", () => {
      assert.equal(most, 1);
      assert.deepEqual(problems, []);
      assert.deepEqual(foreign, []);
    });
  });

test("a new start hides the last report and takes the consent back until the new one ends",
  { skip: gateMissing ?? false }, async (t) => {
    const { gate, service } = await heldService(t);
    const { page, foreign, problems } = await openPage(browser, service);
    // The first tree alone, which the gate does not hold: the report shows, and the user consents to send it.
    await page.waitForSelector("#drives label >> nth=2");
    await page.click("#start");
    await waitText(page, "status", "Analyse terminée : 3 fichiers classés");
    await page.waitForSelector("#report:not([hidden])");
    await page.check("#consent");
    assert.equal(await page.isEnabled("#send"), true);

    await startAll(page);
    await t.test("while the new analysis runs: no report, no consent, no send", async () => {
      assert.deepEqual(await controls(page), {
        start: false, cancel: true, drives: ["off", "off", "off"], results: true, report: false, consent: false,
        send: false,
      });
    });
    gate.release();
    await waitText(page, "status", "Analyse terminée : 6 fichiers classés");
    await t.test("at its end: its own report, still without consent", async () => {
      assert.deepEqual(await controls(page), {
        start: true, cancel: false, drives: ["x", "x", "x"], results: true, report: true, consent: false, send: false,
      });
      assert.equal((await page.inputValue("#summary")).split("\n")[1], "Disques analysés : 3");
    });
    assert.deepEqual(problems, []);
    assert.deepEqual(foreign, []);
  });

test("cancel changes nothing on the page itself, whether its request is answered or not",
  { skip: gateMissing ?? false }, async (t) => {
    const { gate, service } = await heldService(t);
    // The page's clock stands still, so that no poll comes between a click and the look at the page after it.
    const { page, foreign, problems } = await openPage(browser, service, { clock: true });
    await page.addInitScript(trackSettling);
    await page.reload();
    await startAll(page);
    const looks = async () => [await text(page, "status"), await text(page, "warn"), await controls(page)];
    const running = await looks();
    for (const [what, answer] of [["answered", (route) => route.continue()], ["no answer", (route) => route.abort()]]) {
      await t.test(`cancel, ${what}`, async () => {
        await page.route("**/cancel", answer);
        try {
          await page.click("#cancel");
          await settled(page);
          assert.deepEqual(await looks(), running);
        } finally {
          await page.unroute("**/cancel");
        }
      });
    }
    gate.release();
    await t.test("the polls that follow show the end", async () => {
      const deadline = Date.now() + 20000;
      while ((await text(page, "status")).startsWith("Analyse en cours") && Date.now() < deadline) {
        await page.clock.runFor(700);
        await settled(page);
      }
      assert.equal(await text(page, "status"), "Analyse interrompue (rapport partiel) : 3 fichiers classés");
    });
    assert.deepEqual(problems, []);
    assert.deepEqual(foreign, []);
  });

test("a start refused while another analysis runs, from a reloaded page", { skip: gateMissing ?? false }, async (t) => {
  const { service, roots } = await heldService(t);
  const started = await service.post("start", [roots[1]]);
  assert.equal(started.status, 200);

  const { page, foreign, problems } = await openPage(browser, service);
  const states = [];
  page.on("request", (r) => r.url().endsWith("/state") && states.push(r.url()));
  await page.waitForSelector("#drives label >> nth=2");
  assert.equal(await text(page, "status"), "Prêt.");
  const before = await controls(page);
  const refused = page.waitForResponse((r) => r.url().endsWith("/start"));
  await page.click("#start");
  assert.equal((await refused).status(), 409);
  await waitText(page, "status", "Impossible de lancer l’analyse.");
  assert.deepEqual(await controls(page), before);
  assert.equal(await text(page, "warn"), "");
  assert.deepEqual(states, []);
  assert.deepEqual(problems, []);
  assert.deepEqual(foreign, []);
});

test("a poll after the service has ended: the message, and every control as it was",
  { skip: gateMissing ?? false }, async (t) => {
    const { service } = await heldService(t);
    const { page, foreign, problems } = await openPage(browser, service);
    await startAll(page);
    const running = await controls(page);
    const table = await tableRows(page);
    assert.equal((await service.post("exit")).status, 200);
    assert.deepEqual(await service.exited, { code: 0, signal: null });

    await waitText(page, "status", "Connexion locale interrompue.");
    assert.deepEqual(await controls(page), running);
    assert.deepEqual(await tableRows(page), table);
    assert.deepEqual(problems, []);
    assert.deepEqual(foreign, []);
  });

test("exit during an analysis: the poll that fails afterwards changes nothing", { skip: gateMissing ?? false },
  async (t) => {
    const { service } = await heldService(t);
    const { page, foreign, problems } = await openPage(browser, service, { clock: true });
    await page.addInitScript(trackSettling);
    await page.reload();
    await startAll(page);
    // The page's clock stands still: its next poll waits on its timer until the service is gone, so none is
    // under way at the exit, and the one the clock then lets go fails.
    const failed = page.waitForEvent("requestfailed", (r) => r.url().endsWith("/state"));
    await page.click("#exit");
    await page.waitForFunction(() => document.body.children.length === 0);
    assert.deepEqual(await service.exited, { code: 0, signal: null });
    await page.clock.runFor(700);
    await failed;
    await settled(page);
    assert.equal(await page.evaluate(() => document.body.textContent),
      "Le logiciel est arrêté. Vous pouvez fermer cet onglet.");
    // Polling ended at the failure: no poll is asked for later.
    const asked = await page.evaluate(() => window.requests.length);
    await page.clock.runFor(7000);
    await settled(page);
    assert.equal(await page.evaluate(() => window.requests.length), asked);
    assert.deepEqual(problems, []);
    assert.deepEqual(foreign, []);
  });

test("the whole flow by keyboard alone, with a focus ring on every control it reaches",
  { skip: gateMissing ?? false }, async (t) => {
    const { gate, service, roots } = await heldService(t);
    const { page, context, foreign, problems } = await openPage(browser, service,
      { permissions: ["clipboard-read", "clipboard-write"] });
    await page.waitForSelector("#drives label >> nth=2");
    // Each key pressed, then where the focus went and how its ring showed there.
    const rings = [];
    const press = async (key) => {
      await page.keyboard.press(key);
      const ring = await focusRing(page);
      rings.push({ key, ...ring });
      return ring.name;
    };
    // Tab until the control is reached, through whatever lies between (each stop's ring is checked too).
    const tabTo = async (name) => {
      for (let i = 0; i < 20; i++) if (await press("Tab") === name) return;
      assert.fail(`Tab never reached ${name}`);
    };
    const starts = [];
    page.on("request", (r) => r.url().endsWith("/start") && starts.push(r.postData()));

    // Tick and untick a drive, back with Shift+Tab, tick the gated one, start.
    assert.equal(await press("Tab"), "drive 0");
    assert.equal(await press("Tab"), "drive 1");
    await press("Space");
    assert.equal(await press("Tab"), "drive 2");
    await press("Space");
    assert.equal(await page.isChecked("#drives label:nth-child(3) input"), true);
    await press("Space");
    assert.equal(await press("Shift+Tab"), "drive 1");
    assert.equal(await press("Tab"), "drive 2");
    assert.equal(await press("Tab"), "start");
    assert.deepEqual((await controls(page)).drives, ["x", "x", ""]);
    await press("Enter");
    await waitText(page, "status", "Analyse en cours… 3 fichiers classés");
    assert.deepEqual(starts, [JSON.stringify(roots.slice(0, 2))]);

    // While it runs: untick Photos, keep the focus on its box across a poll, then cancel.
    assert.equal(await press("Tab"), "cancel");
    assert.equal(await press("Tab"), "row 0");
    assert.equal(await press("Tab"), "row 1");
    assert.equal(await press("Tab"), "row 2");
    await press("Space");
    assert.equal(await text(page, "total"), "0 Mo");
    await nextPollHandled(page);
    const redrawn = await focusRing(page);
    rings.push({ key: "poll", ...redrawn });
    assert.equal(redrawn.name, "row 2");
    assert.equal(await page.isChecked("#rows tr:nth-child(3) input"), false);
    for (const expected of ["row 1", "row 0", "cancel"]) assert.equal(await press("Shift+Tab"), expected);
    // The gate is let go once the cancel is answered: the service has asked the scan to stop by then, so the
    // scan cannot end whole in between.
    const cancelled = page.waitForResponse((r) => r.url().endsWith("/cancel"));
    await press("Enter");
    await cancelled;
    gate.release();
    await waitText(page, "status", "Analyse interrompue (rapport partiel) : 3 fichiers classés");
    await page.waitForSelector("#report:not([hidden])");

    // The report: consent, send, copy, save, exit.
    await tabTo("consent");
    await press("Space");
    assert.equal(await page.isChecked("#consent"), true);
    assert.equal(await press("Tab"), "send");
    const [tab] = await Promise.all([context.waitForEvent("page"), press("Enter")]);
    await tab.waitForLoadState();
    assert.ok(tab.url().startsWith(`https://${contactHost}/contact.html?categorie=sauvegarde#analyse-slu=`), tab.url());
    await tab.close();
    assert.equal(await press("Tab"), "copy");
    await press("Enter");
    await waitText(page, "feedback", "Rapport copié.");
    assert.equal(await press("Tab"), "save");
    const [download] = await Promise.all([page.waitForEvent("download"), press("Enter")]);
    assert.equal(download.suggestedFilename(), "analyse-sauvegarde.txt");
    assert.equal(await press("Tab"), "exit");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.body.children.length === 0);
    assert.deepEqual(await service.exited, { code: 0, signal: null });

    await t.test("the focus ring at every stop: drawn for the keyboard, solid, at least 3:1 all round", () => {
      const faults = rings.filter((r) => !r.keyboard || r.style !== "solid" || r.width < 2 || !r.opaque ||
        r.onControl < 3 || r.around < 3);
      assert.deepEqual(faults, []);
      // Every kind of control was reached: drives, buttons, category boxes, the report field and consent.
      const reached = new Set(rings.map((r) => r.name));
      for (const name of ["drive 0", "drive 2", "start", "cancel", "row 2", "summary", "consent", "send", "copy",
        "save", "exit"]) assert.ok(reached.has(name), name);
    });
    assert.deepEqual(problems, []);
    assert.deepEqual(foreign, [`https://${contactHost}/contact.html?categorie=sauvegarde`]);
  });

// While an analysis runs, the page asks for the state again 700 ms after it has handled each answer: never
// sooner, however long the answer took to come, and not later. Each answer here is held back 300 ms of the
// page's clock, which a page polling on a fixed beat, or timing from its request, would show.
test("a running analysis is polled 700 ms after each answer has been handled", { skip: gateMissing ?? false },
  async (t) => {
    const { service } = await heldService(t);
    const { page, foreign, problems } = await openPage(browser, service, { clock: true });
    await page.addInitScript(trackSettling);
    await page.reload();
    await startAll(page);
    await settled(page);
    const held = [];
    let arrived = null;
    await page.route("**/state", (route) => {
      held.push(route);
      arrived?.();
    });
    const nextHeld = async () => {
      while (held.length === 0) await new Promise((resolve) => (arrived = resolve));
      return held.shift();
    };
    const polls = () => page.evaluate(() => window.requests.filter((r) => r === "state").length);
    for (const round of [1, 2, 3]) {
      await t.test(`answer ${round}`, async () => {
        const before = await polls();
        await page.clock.runFor(699);
        assert.equal(await polls(), before, "a poll before 700 ms");
        await page.clock.runFor(1);
        assert.equal(await polls(), before + 1, "no poll at 700 ms");
        const route = await nextHeld();
        await page.clock.runFor(300);
        assert.equal(await polls(), before + 1, "a poll while an answer was awaited");
        await route.continue();
        await settled(page);
      });
    }
    await page.unroute("**/state");
    assert.deepEqual(problems, []);
    assert.deepEqual(foreign, []);
  });
