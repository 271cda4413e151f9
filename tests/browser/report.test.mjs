// Analyses from start to report on trees of known names and sizes, and what the user does with the report.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { accessibleNames, artifacts, axeViolations, checkLayout, contactHost, controls, launchBrowser, makeTree, openPage, removeTree, startService, tableRows, text,
  waitText } from "./helpers.mjs";

const g = "\u202f"; // the fr-FR group separator

let browser;
const trees = [];
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  trees.forEach(removeTree);
});

// One big file of the given size and count − 1 empty ones, named with the given extensions.
function category(entries, dir, count, bytes, bigName, smallExt) {
  if (count === 0) return;
  entries[`${dir}/${bigName}`] = bytes;
  for (let i = 1; i < count; i++) entries[`${dir}/f${String(i).padStart(4, "0")}${smallExt}`] = 0;
}

// A sample drive whose sizes land on the formatter's rounding cases, with 7 unreadable directories (for a service
// run without root's rights), 1499 excluded files and one excluded directory.
function sampleDrive() {
  const entries = {};
  category(entries, "docs", 1234, 2_500_000_000, "Rapport annuel.PDF", ".txt");
  category(entries, "tableurs", 56, 12_345_678, "budget.csv", ".xlsx");
  category(entries, "photos", 789, 987_654_321, "vacances.jpg", ".png");
  category(entries, "videos", 12, 4_000_000_000, "film.mp4", ".mkv");
  category(entries, "mail", 3, 1_500_000, "boite.eml", ".msg");
  category(entries, "archives", 5, 999_999_999, "copie.zip", ".7z");
  category(entries, "autres", 400, 100_000_000, "image.vhd", "");
  for (let i = 0; i < 1499; i++) entries[`journaux/j${i}.log`] = 10;
  entries["projet/cache/dedans.docx"] = 1000;
  for (let i = 1; i <= 7; i++) entries[`fermes/d${i}`] = { mode: 0 };
  const root = makeTree(entries);
  trees.push(root);
  return root;
}

const sampleReport = [
  "SORBELUNE – Analyse de sauvegarde V2",
  "Disques analysés : 1",
  "[Retenu] Documents : 1234 fichiers, 2,5 Go",
  "[Retenu] Tableurs : 56 fichiers, 12,35 Mo",
  "[Retenu] Photos : 789 fichiers, 987,65 Mo",
  "[Retenu] Vidéos : 12 fichiers, 4 Go",
  "[Retenu] Musique : 0 fichiers, 0 Mo",
  "[Retenu] Messagerie : 3 fichiers, 1,5 Mo",
  "[Retenu] Bases et données métiers (indices) : 0 fichiers, 0 Mo",
  `[Retenu] Archives : 5 fichiers, 1${g}000 Mo`,
  "[Non retenu] Autres fichiers : 400 fichiers, 100 Mo",
  "Volume retenu : 8,5 Go",
  "Estimation avec marge de 50 % : 12,75 Go (hors versions).",
  "Accès impossibles : 7 ; entrées cloud ignorées : 0 ; entrées exclues : 1500.",
  "Estimation par extensions, à confirmer.",
].join("\n");

async function analyse(page, files) {
  await page.waitForSelector("#drives label");
  await page.click("#start");
  await waitText(page, "status", `Analyse terminée : ${files} fichiers classés`);
  await page.waitForSelector("#report:not([hidden])");
}

describe("a full analysis of the sample drive", () => {
  let service;
  let root;
  before(async () => {
    root = sampleDrive();
    service = await startService([root], { asUser: "nobody" });
  });
  after(() => service.stop());

  // One analysis, each of its outcomes checked on its own, so that one wrong figure or a layout fault hides
  // none of the others; the live re-selection comes last, as it changes the choice.
  describe("table, totals, capacity, status, warnings and report, then live re-selection", () => {
    let page;
    let foreign;
    let problems;
    const starts = [];
    before(async () => {
      ({ page, foreign, problems } = await openPage(browser, service));
      page.on("request", (r) => r.url().endsWith("/start") && starts.push([r.postData(), r.headers()["content-type"]]));
      await analyse(page, `2${g}499`);
    });

    test("the start request names the drive", () => {
      assert.deepEqual(starts, [[JSON.stringify([root]), "application/json"]]);
    });

    const table = [
      [true, "Documents", `1${g}234`, "2,5 Go"],
      [true, "Tableurs", "56", "12,35 Mo"],
      [true, "Photos", "789", "987,65 Mo"],
      [true, "Vidéos", "12", "4 Go"],
      [true, "Musique", "0", "0 Mo"],
      [true, "Messagerie", "3", "1,5 Mo"],
      [true, "Bases et données métiers (indices)", "0", "0 Mo"],
      [true, "Archives", "5", `1${g}000 Mo`],
      [false, "Autres fichiers", "400", "100 Mo"],
    ];

    test("the default selection: every category but the last", async () => {
      assert.deepEqual((await tableRows(page)).map((r) => [r[1], r[0]]), table.map((r) => [r[1], r[0]]));
    });

    test("the table's names, counts and volumes", async () => {
      assert.deepEqual((await tableRows(page)).map((r) => r.slice(1)), table.map((r) => r.slice(1)));
    });

    test("the selected volume", async () => {
      assert.equal(await text(page, "total"), "8,5 Go");
    });

    test("the capacity", async () => {
      assert.equal(await text(page, "capacity"), "12,75 Go");
    });

    test("the warnings line", async () => {
      assert.equal(await text(page, "warn"),
        "7 accès impossibles · 0 entrées cloud ignorées · 1500 entrées exclues (dont dossiers entiers).");
    });

    test("the report text", async () => {
      assert.equal(await page.inputValue("#summary"), sampleReport);
    });

    test("the controls at the end", async () => {
      assert.deepEqual(await controls(page), {
        start: true, cancel: false, drives: ["x"], results: true, report: true, consent: false, send: false,
      });
    });

    test("counts and volumes right-aligned, in the heading row as in the body", async () => {
      for (const width of [1280, 320]) {
        await page.setViewportSize({ width, height: 900 });
        const align = await page.$$eval("tr", (rows) =>
          rows.map((r) => [...r.cells].map((c) => getComputedStyle(c).textAlign)));
        assert.ok(align.every((r) => r.join() === "left,left,right,right"), `${width} px: ${JSON.stringify(align)}`);
      }
      await page.setViewportSize({ width: 1280, height: 900 });
    });

    test("the wide layout above 480 px, the narrow one below, the table's rows and cells kept for both", async () => {
      const looks = async (width) => {
        await page.setViewportSize({ width, height: 900 });
        return page.evaluate(() => {
          const style = (selector) => getComputedStyle(document.querySelector(selector));
          return [style("main").paddingLeft, style("section").padding, style("tr").display, style("td").display,
            style("td").padding];
        });
      };
      const roles = async () => {
        const cdp = await page.context().newCDPSession(page);
        const { nodes } = await cdp.send("Accessibility.getFullAXTree");
        await cdp.detach();
        const count = (role) => nodes.filter((n) => !n.ignored && n.role?.value === role).length;
        return ["table", "row", "columnheader", "cell"].map(count);
      };
      try {
        for (const width of [1280, 481])
          assert.deepEqual(await looks(width), ["16px", "24px", "table-row", "table-cell", "9px"], `${width} px`);
        assert.deepEqual(await roles(), [1, 10, 4, 36]);
        for (const width of [480, 320])
          assert.deepEqual(await looks(width), ["8px", "16px", "grid", "block", "4px"], `${width} px`);
        assert.deepEqual(await roles(), [1, 10, 4, 36]);
      } finally {
        await page.setViewportSize({ width: 1280, height: 900 });
      }
    });

    test("the layout with the report shown", async (t) => {
      await checkLayout(t, page, "report");
    });

    test("each box named by its category or its drive, the report field by its name", async () => {
      // In no particular order: the tree of assistive technology is not walked in document order.
      const sorted = (list) => list.map((e) => e.join(": ")).sort();
      assert.deepEqual(sorted(await accessibleNames(page)), sorted([
        ["checkbox", root],
        ...["Documents", "Tableurs", "Photos", "Vidéos", "Musique", "Messagerie", "Bases et données métiers (indices)",
          "Archives", "Autres fichiers"].map((name) => ["checkbox", name]),
        ["textbox", "Rapport"],
        ["checkbox", "Je souhaite communiquer ce rapport à SORBELUNE."],
      ]));
    });

    test("the report field takes no typing", async () => {
      const before = await page.inputValue("#summary");
      await page.click("#summary");
      await page.keyboard.press("End");
      await page.keyboard.press("Backspace");
      await page.keyboard.type("x");
      assert.equal(await page.inputValue("#summary"), before);
    });

    test("the feedback line is a polite live region", async () => {
      const cdp = await page.context().newCDPSession(page);
      try {
        const { nodes } = await cdp.send("DOM.getDocument").then(({ root }) =>
          cdp.send("DOM.querySelector", { nodeId: root.nodeId, selector: "#feedback" }))
          .then(({ nodeId }) => cdp.send("DOM.describeNode", { nodeId }))
          .then(({ node }) => cdp.send("Accessibility.getPartialAXTree", { backendNodeId: node.backendNodeId,
            fetchRelatives: false }));
        const live = (nodes[0].properties ?? []).find((p) => p.name === "live")?.value.value;
        assert.deepEqual([nodes[0].role.value, live], ["status", "polite"]);
      } finally {
        await cdp.detach();
      }
    });

    test("no accessibility fault with the report shown", async () => {
      assert.deepEqual(await axeViolations(page), []);
    });

    // Windows high contrast, as Chromium emulates it: the system's colours replace the page's, and what tells
    // the controls apart has to be borders and the system's colour for disabled text.
    test("high contrast: borders on buttons, table and report, disabled buttons told apart", async (t) => {
      const sides = ["Top", "Right", "Bottom", "Left"];
      const borders = (selector, which = sides) => page.$$eval(selector, (elements, which) => elements.map((e) =>
        [e.id || e.tagName.toLowerCase(), ...which.map((side) => getComputedStyle(e)[`border${side}Style`] +
          " " + (parseFloat(getComputedStyle(e)[`border${side}Width`]) >= 1))]), which);
      const solid = (list, n) => list.map(([name]) => [name, ...Array(n).fill("solid true")]);
      await page.emulateMedia({ forcedColors: "active" });
      try {
        assert.equal(await page.evaluate(() => matchMedia("(forced-colors: active)").matches), true);
        await t.test("every button keeps a border all round", async () => {
          const buttons = await borders("button");
          assert.equal(buttons.length, 6);
          assert.deepEqual(buttons, solid(buttons, 4));
        });
        await t.test("a disabled button is told apart from an enabled one", async () => {
          const looks = await page.$$eval("button", (buttons) => buttons.map((b) =>
            [b.id, b.disabled, getComputedStyle(b).color, getComputedStyle(b).borderTopColor]));
          const enabled = looks.filter((b) => !b.disabled);
          const disabled = looks.filter((b) => b[1]);
          assert.deepEqual(disabled.map((b) => b[0]), ["cancel", "send"]);
          for (const off of disabled) {
            for (const on of looks.filter((b) => !b[1])) {
              assert.notEqual(off[2], on[2], `text of ${off[0]} and ${on[0]}`);
              assert.notEqual(off[3], on[3], `border of ${off[0]} and ${on[0]}`);
            }
          }
          assert.ok(enabled.length > 0);
        });
        await t.test("the table's rows and the report field keep their borders", async () => {
          const cells = await borders("th, td", ["Bottom"]);
          assert.deepEqual(cells, solid(cells, 1));
          assert.deepEqual(await borders("#summary"), [["summary", ...Array(4).fill("solid true")]]);
          await page.setViewportSize({ width: 320, height: 900 });
          const rows = await borders("tr", ["Bottom"]);
          assert.equal(rows.length, 10);
          assert.deepEqual(rows, solid(rows, 1));
        });
        fs.mkdirSync(artifacts, { recursive: true });
        for (const width of [1280, 320]) {
          await page.setViewportSize({ width, height: 900 });
          await page.screenshot({ path: path.join(artifacts, `report-forced-colours-${width}.png`), fullPage: true });
        }
      } finally {
        await page.emulateMedia({ forcedColors: "none" });
        await page.setViewportSize({ width: 1280, height: 900 });
      }
    });

    test("live re-selection", async () => {
      // Only Photos: the volume stays in Mo, the capacity passes into Go.
      const boxes = page.locator("#rows input");
      for (const i of [0, 1, 3, 4, 5, 6, 7]) await boxes.nth(i).uncheck();
      assert.equal(await text(page, "total"), "987,65 Mo");
      assert.equal(await text(page, "capacity"), "1,48 Go");
      await boxes.nth(2).uncheck();
      assert.equal(await text(page, "total"), "0 Mo");
      assert.equal(await text(page, "capacity"), "0 Mo");
      const lines = (await page.inputValue("#summary")).split("\n");
      assert.deepEqual(lines.slice(2, 11).map((l) => l.split("]")[0] + "]"), Array(9).fill("[Non retenu]"));
      assert.deepEqual(lines.slice(11, 13), ["Volume retenu : 0 Mo",
        "Estimation avec marge de 50 % : 0 Mo (hors versions)."]);
      await boxes.nth(8).check();
      assert.equal(await text(page, "total"), "100 Mo");
      assert.equal(lines.length, 15);
    });

    test("no page error, no request elsewhere", () => {
      assert.deepEqual(problems, []);
      assert.deepEqual(foreign, []);
    });
  });

  // The service counts cloud placeholders only on Windows: here its answers carry two, as such a drive would.
  test("cloud entries in the warnings line and the report", async () => {
    const { page, foreign, problems } = await openPage(browser, service);
    await page.route("**/state", async (route) => {
      const response = await route.fetch();
      route.fulfill({ response, json: { ...(await response.json()), Cloud: 2 } });
    });
    await analyse(page, `2${g}499`);
    assert.equal(await text(page, "warn"),
      "7 accès impossibles · 2 entrées cloud ignorées · 1500 entrées exclues (dont dossiers entiers).");
    assert.equal(await page.inputValue("#summary"), sampleReport.replace("entrées cloud ignorées : 0",
      "entrées cloud ignorées : 2"));
    assert.deepEqual(problems, []);
    assert.deepEqual(foreign, []);
  });

  test("copy: granted, then refused by the browser", async () => {
    const granted = await openPage(browser, service, { permissions: ["clipboard-read", "clipboard-write"] });
    await analyse(granted.page, `2${g}499`);
    await granted.page.click("#copy");
    await waitText(granted.page, "feedback", "Rapport copié.");
    assert.equal(await granted.page.evaluate(() => navigator.clipboard.readText()), sampleReport);

    const refused = await openPage(browser, service);
    const pageSession = await refused.context.newCDPSession(refused.page);
    const { targetInfo } = await pageSession.send("Target.getTargetInfo");
    const cdp = await browser.newBrowserCDPSession();
    await cdp.send("Browser.setPermission", { permission: { name: "clipboard-write" }, setting: "denied",
      origin: service.origin, browserContextId: targetInfo.browserContextId });
    await analyse(refused.page, `2${g}499`);
    await refused.page.click("#copy");
    await waitText(refused.page, "feedback", "Utilisez Ctrl+C.");
    const selection = await refused.page.$eval("#summary", (s) =>
      [document.activeElement === s, s.selectionStart, s.selectionEnd, s.value.length]);
    assert.deepEqual(selection, [true, 0, sampleReport.length, sampleReport.length]);
    await cdp.detach();
    assert.deepEqual([...granted.foreign, ...refused.foreign], []);
  });

  test("save: the download's name and bytes", async () => {
    const { page, foreign } = await openPage(browser, service);
    await analyse(page, `2${g}499`);
    const [download] = await Promise.all([page.waitForEvent("download"), page.click("#save")]);
    assert.equal(download.suggestedFilename(), "analyse-sauvegarde.txt");
    const bytes = fs.readFileSync(await download.path());
    assert.ok(bytes.equals(Buffer.from(sampleReport, "utf8")), JSON.stringify(bytes.toString("utf8")));
    assert.equal(await text(page, "feedback"), "");
    assert.deepEqual(foreign, []);
  });

  test("send: nothing without consent, then exactly the contact address", async (t) => {
    const { page, context, foreign } = await openPage(browser, service);
    const opened = [];
    context.on("page", (p) => opened.push(p));
    await analyse(page, `2${g}499`);

    await t.test("the consent box enables and disables the button", async () => {
      assert.equal(await page.isDisabled("#send"), true);
      await page.check("#consent");
      assert.equal(await page.isDisabled("#send"), false);
      await page.uncheck("#consent");
      assert.equal(await page.isDisabled("#send"), true);
    });
    await t.test("even a button enabled by other means opens nothing while consent is not given", async () => {
      await page.evaluate(() => { document.getElementById("send").disabled = false; });
      await page.click("#send");
      assert.equal(await text(page, "feedback"), "");
      assert.deepEqual(opened, []);
      assert.deepEqual(foreign, []);
    });

    await page.click("text=Je souhaite communiquer ce rapport à SORBELUNE.");
    const [tab] = await Promise.all([context.waitForEvent("page"), page.click("#send")]);
    await tab.waitForLoadState();
    await t.test("the contact address, with the report in its fragment", () => {
      const expected = `https://${contactHost}/contact.html?categorie=sauvegarde#analyse-slu=` +
        encodeURIComponent(sampleReport);
      assert.equal(tab.url(), expected);
      assert.ok(expected.includes("%0A%5BRetenu%5D%20Documents%20%3A%201234%20fichiers%2C%202%2C5%20Go%0A"));
    });
    await t.test("the new tab has neither opener nor referrer", async () => {
      assert.equal(await tab.evaluate(() => window.opener), null);
      assert.equal(await tab.evaluate(() => document.referrer), "");
    });
    await t.test("the feedback line", async () => {
      assert.equal(await text(page, "feedback"),
        "Vérifiez le rapport dans le formulaire Contact avant de l’envoyer. Si nécessaire, utilisez Copier le rapport.");
    });
    await t.test("the report travels in the fragment: the one request that left carried none of it", () => {
      assert.deepEqual(foreign, [`https://${contactHost}/contact.html?categorie=sauvegarde`]);
      assert.equal(opened.length, 1);
    });
  });
});

test("fmt's edge values, the capacity switching unit, and the default back only at a new start", async (t) => {
  const entries = {};
  category(entries, "a", 1, 0, "vide.txt", "");
  category(entries, "b", 1, 123_456, "petit.csv", "");
  category(entries, "c", 1, 1_500_000, "photo.jpg", "");
  category(entries, "d", 1, 999_999_999, "film.mov", "");
  category(entries, "e", 1, 1_000_000_000, "son.flac", "");
  category(entries, "f", 1, 2_345_678_901, "courrier.pst", "");
  category(entries, "g", 1, 800_000_000, "compta.sqlite", "");
  category(entries, "h", 1, 1_005_000, "demi.rar", "");
  category(entries, "i", 1234, 1_234_567, "inconnu.bin", ".bin");
  const root = makeTree(entries);
  trees.push(root);
  const service = await startService([root]);
  try {
    const { page, foreign, problems } = await openPage(browser, service, { width: 400 });
    await analyse(page, `1${g}242`);
    await t.test("fmt's edge values", async () => {
      assert.deepEqual((await tableRows(page)).map((r) => r.slice(2)), [
        ["1", "0 Mo"], ["1", "0,12 Mo"], ["1", "1,5 Mo"], ["1", `1${g}000 Mo`], ["1", "1 Go"], ["1", "2,35 Go"],
        ["1", "800 Mo"], ["1", "1,01 Mo"], [`1${g}234`, "1,23 Mo"],
      ]);
    });
    const boxes = page.locator("#rows input");
    await t.test("the capacity switches unit when the volume does not", async () => {
      for (let i = 0; i < 9; i++) if (i !== 6) await boxes.nth(i).uncheck();
      assert.deepEqual([await text(page, "total"), await text(page, "capacity")], ["800 Mo", "1,2 Go"]);
    });

    await t.test("the capacity is the margin on the exact volume, not on the volume as rounded for the eye", async () => {
      await boxes.nth(6).uncheck();
      await boxes.nth(1).check();
      try {
        // 123,456 bytes × 1.5 = 185,184 bytes, where 0,12 Mo × 1.5 would give 0,18 Mo.
        assert.deepEqual([await text(page, "total"), await text(page, "capacity")], ["0,12 Mo", "0,19 Mo"]);
        assert.deepEqual((await page.inputValue("#summary")).split("\n").slice(11, 13), ["Volume retenu : 0,12 Mo",
          "Estimation avec marge de 50 % : 0,19 Mo (hors versions)."]);
      } finally {
        await boxes.nth(1).uncheck();
        await boxes.nth(6).check();
      }
    });

    await t.test("nothing selected stays so until a new start brings the default back", async () => {
      await boxes.nth(6).uncheck();
      assert.deepEqual((await tableRows(page)).map((r) => r[0]), Array(9).fill(false));
      await page.check("#consent");
      // The status and the report read as they did before the new start, until its first poll: wait for the
      // first box the new analysis ticks.
      await page.click("#start");
      await page.waitForSelector("#rows input:checked");
      await waitText(page, "status", `Analyse terminée : 1${g}242 fichiers classés`);
      await page.waitForSelector("#report:not([hidden])");
      assert.deepEqual((await tableRows(page)).map((r) => r[0]), [...Array(8).fill(true), false]);
      assert.deepEqual(await controls(page), {
        start: true, cancel: false, drives: ["x"], results: true, report: true, consent: false, send: false,
      });
    });
    assert.deepEqual(problems, []);
    assert.deepEqual(foreign, []);
  } finally {
    await service.stop();
  }
});

test("an analysis that classifies nothing shows zeros and no report", async () => {
  const root = makeTree({ "x.log": 5, "Thumbs.db": 5, "tmp/a.txt": 5 });
  trees.push(root);
  const service = await startService([root]);
  try {
    const { page, foreign } = await openPage(browser, service);
    await page.waitForSelector("#drives label");
    await page.click("#start");
    await waitText(page, "status", "Aucun fichier classé : analyse à vérifier. Aucun rapport ne peut être envoyé.");
    assert.equal(await text(page, "warn"),
      "0 accès impossibles · 0 entrées cloud ignorées · 3 entrées exclues (dont dossiers entiers).");
    assert.deepEqual((await tableRows(page)).map((r) => r.slice(2)), Array(9).fill(["0", "0 Mo"]));
    assert.deepEqual(await controls(page), {
      start: true, cancel: false, drives: ["x"], results: true, report: false, consent: false, send: false,
    });
    assert.deepEqual(foreign, []);
  } finally {
    await service.stop();
  }
});

test("one classified file is enough for the report", async () => {
  const root = makeTree({ "seul.pdf": 10, "x.log": 5 });
  trees.push(root);
  const service = await startService([root]);
  try {
    const { page, foreign } = await openPage(browser, service);
    await analyse(page, "1");
    assert.deepEqual(await controls(page), {
      start: true, cancel: false, drives: ["x"], results: true, report: true, consent: false, send: false,
    });
    assert.equal((await page.inputValue("#summary")).split("\n")[2], "[Retenu] Documents : 1 fichiers, 0 Mo");
    assert.deepEqual(foreign, []);
  } finally {
    await service.stop();
  }
});
