// The page as it loads, its drive list, its styles, and the way out.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { axeViolations, checkLayout, controls, launchBrowser, makeTree, openPage, removeTree, settled, startService, text,
  trackSettling, waitText } from "./helpers.mjs";

let browser;
const trees = [];
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  trees.forEach(removeTree);
});

function tree(entries) {
  const root = makeTree(entries);
  trees.push(root);
  return root;
}

describe("at load", () => {
  let service;
  let roots;
  before(async () => {
    const parent = tree({ "a.txt": 1 });
    // A root whose name is markup: it must show as the characters it is made of.
    const markup = path.join(parent, "<img src=x onerror=window.pwned=1>&amp;");
    fs.mkdirSync(markup);
    // A mount path of 60 characters without a space, which has to wrap inside its label on a narrow screen.
    const mounts = tree({});
    const long = path.join(mounts, "SAUVEGARDE_EXTERNE_USB_3To_20240115_Copie_de_securite_Famille".slice(0,
      60 - mounts.length - 1));
    fs.mkdirSync(long);
    assert.equal(long.length, 60);
    roots = [tree({ "b.txt": 1 }), tree({}), markup, long];
    service = await startService(roots);
  });
  after(() => service.stop());

  test("only the header, section 1, the exit button and the footer show; the drives are listed", async () => {
    const { page, foreign, problems } = await openPage(browser, service);
    await page.waitForFunction((n) => document.querySelectorAll("#drives label").length === n, roots.length);

    assert.equal(await page.title(), "SORBELUNE – Analyse de sauvegarde");
    assert.equal(await page.getAttribute("html", "lang"), "fr");
    assert.equal(await text(page, "status"), "Prêt.");
    assert.equal(await text(page, "warn"), "");
    const shown = await page.evaluate(() =>
      [...document.querySelectorAll("body > *, main > *")].filter((e) => e.tagName !== "SCRIPT" && e.tagName !== "MAIN")
        .map((e) => [e.id || e.tagName.toLowerCase(), e.checkVisibility()]));
    assert.deepEqual(shown, [["header", true], ["section", true], ["results", false],
      ["report", false], ["exit", true], ["footer", true]]);
    assert.deepEqual(await controls(page), {
      start: true, cancel: false, drives: ["x", "", "", ""], results: false, report: false, consent: false,
      send: false,
    });

    // Each label: a box whose value is the root, then a space and the root, as plain text.
    const labels = await page.$$eval("#drives label", (ls) =>
      ls.map((l) => [l.className, l.querySelector("input").value, l.textContent, l.children.length]));
    assert.deepEqual(labels, roots.map((r) => ["drive", r, " " + r, 1]));
    assert.equal(await page.evaluate(() => window.pwned), undefined);

    const fixed = await page.evaluate(() => ({
      header: document.querySelector("header").innerText.split("\n").filter(Boolean),
      footer: document.querySelector("footer").textContent,
      buttons: [...document.querySelectorAll("button")].map((b) => [b.id, b.className, b.textContent]),
      heads: [...document.querySelectorAll("th")].map((h) => h.textContent),
      consent: document.querySelector("#consent").parentElement.textContent,
    }));
    assert.deepEqual(fixed, {
      header: ["SORBELUNE SYSTEM · OUTIL GRATUIT", "Assistant d’analyse de sauvegarde",
        "Vos données restent sur votre ordinateur."],
      footer: "Version 2.0 · Analyse indicative, aucune sauvegarde effectuée.",
      buttons: [["start", "", "Lancer l’analyse"], ["cancel", "secondary", "Arrêter"],
        ["send", "", "Ouvrir la demande sur le site →"], ["copy", "secondary", "Copier le rapport"],
        ["save", "secondary", "Enregistrer le rapport"], ["exit", "secondary", "Quitter le logiciel"]],
      heads: ["Inclure", "Type de données", "Fichiers", "Volume"],
      consent: " Je souhaite communiquer ce rapport à SORBELUNE.",
    });
    assert.deepEqual(problems, []);
    assert.deepEqual(foreign, []);
  });

  test("the header's lines, and the headings and paragraphs of the sections, hidden ones included", async () => {
    const { page, foreign, problems } = await openPage(browser, service);
    await page.waitForFunction((n) => document.querySelectorAll("#drives label").length === n, roots.length);
    // The last line of the header is bare text, in no paragraph of its own.
    const header = await page.$eval("header", (h) => [...h.childNodes].filter((n) => n.textContent.trim())
      .map((n) => [n.nodeName, n.textContent.trim()]));
    assert.deepEqual(header, [["SMALL", "SORBELUNE SYSTEM · OUTIL GRATUIT"], ["H1", "Assistant d’analyse de sauvegarde"],
      ["#text", "Vos données restent sur votre ordinateur."]]);
    const sections = await page.$$eval("section", (list) =>
      list.map((s) => [s.id, ...[...s.querySelectorAll("h2, p")].map((e) => [e.className, e.textContent])]));
    assert.deepEqual(sections, [
      ["", ["", "1. Choisissez les disques à analyser"],
        ["", "Le logiciel recherche les types de fichiers dans les emplacements accessibles, sans ouvrir leur " +
          "contenu. Les disques réseau ne sont pas analysés. Décochez les disques de sauvegarde existants pour " +
          "éviter les doubles comptes."],
        ["", "Prêt."], ["", ""]],
      ["results", ["", "2. Sélectionnez les données à sauvegarder"],
        ["", "Les catégories sont indicatives, déduites des extensions. Les fichiers inconnus ne sont pas " +
          "sélectionnés par défaut."],
        ["", "Volume sélectionné : 0 Go"],
        ["", "Capacité indicative avec 50 % de marge :  (hors historique des versions et croissance future)."],
        ["note", "Les doublons physiques, fichiers compressés, liens matériels et données distantes peuvent " +
          "affecter l’estimation. Les bases métiers doivent être validées avec leur logiciel."]],
      ["report", ["", "3. Vérifiez et transmettez votre rapport"],
        ["", "Seuls les nombres de fichiers et volumes par catégorie seront communiqués. Aucun chemin, nom de " +
          "fichier ou contenu n’est inclus. La transmission passe par le formulaire Contact du site, que vous " +
          "devrez valider vous-même."],
        ["", ""]],
    ]);
    assert.deepEqual(problems, []);
    assert.deepEqual(foreign, []);
  });

  test("on a phone the page is laid out at the phone's width, not at a desktop one", async () => {
    const { page, foreign, problems } = await openPage(browser, service, { width: 400, mobile: true });
    await page.waitForFunction((n) => document.querySelectorAll("#drives label").length === n, roots.length);
    assert.deepEqual(await page.evaluate(() => [document.documentElement.clientWidth,
      document.documentElement.scrollWidth]), [400, 400]);
    assert.deepEqual(problems, []);
    assert.deepEqual(foreign, []);
  });

  test("the layout at load, the long mount path wrapped in its label", async (t) => {
    const { page, foreign, problems } = await openPage(browser, service);
    await page.waitForFunction((n) => document.querySelectorAll("#drives label").length === n, roots.length);
    await checkLayout(t, page, "load");
    assert.deepEqual(problems, []);
    assert.deepEqual(foreign, []);
  });

  test("no accessibility fault at load", async () => {
    const { page } = await openPage(browser, service);
    await page.waitForFunction((n) => document.querySelectorAll("#drives label").length === n, roots.length);
    assert.deepEqual(await axeViolations(page), []);
  });

  test("styles: header padding, hidden over inline-block, disabled buttons, consent label", async () => {
    const { page, foreign, problems } = await openPage(browser, service, { width: 400 });
    await page.waitForSelector("#drives label");
    const headerPadding = () => page.$eval("header", (h) => getComputedStyle(h).paddingLeft);
    assert.equal(await headerPadding(), "24px");
    await page.setViewportSize({ width: 1008, height: 900 });
    assert.equal(await headerPadding(), "24px");
    await page.setViewportSize({ width: 1280, height: 900 });
    assert.equal(await headerPadding(), "160px");

    const looks = await page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      const style = (e) => getComputedStyle(e);
      const label = document.querySelector("label.drive");
      label.hidden = true;
      $("copy").hidden = true;
      const hidden = [style(label).display, style($("copy")).display];
      label.hidden = false;
      $("copy").hidden = false;
      return {
        hidden,
        shown: [style(label).display, style($("copy")).display],
        disabled: [style($("cancel")).opacity, style($("cancel")).cursor],
        enabled: [style($("start")).opacity, style($("start")).cursor],
        secondary: [style($("exit")).backgroundColor, style($("exit")).color, style($("exit")).padding],
        primary: [style($("start")).backgroundColor, style($("start")).color, style($("start")).padding],
        body: [style(document.body).backgroundColor, style(document.body).margin],
      };
    });
    assert.deepEqual(looks, {
      hidden: ["none", "none"],
      shown: ["inline-block", "inline-block"],
      disabled: ["0.5", "default"],
      enabled: ["1", "pointer"],
      secondary: ["rgb(229, 241, 232)", "rgb(23, 85, 59)", "12px 18px"],
      primary: ["rgb(8, 126, 71)", "rgb(255, 255, 255)", "12px 18px"],
      body: ["rgb(241, 247, 243)", "0px"],
    });

    // A click on the consent text toggles the box (the section is shown here only to reach it).
    await page.evaluate(() => { document.getElementById("report").hidden = false; });
    await page.click("text=Je souhaite communiquer ce rapport à SORBELUNE.");
    assert.equal(await page.isChecked("#consent"), true);
    await page.click("text=Je souhaite communiquer ce rapport à SORBELUNE.");
    assert.equal(await page.isChecked("#consent"), false);
    assert.deepEqual(problems, []);
    assert.deepEqual(foreign, []);
  });

  test("styles of the texts and boxes: headings, sections, status, warnings, totals, report field, footer",
    async () => {
      const { page, foreign, problems } = await openPage(browser, service);
      await page.waitForSelector("#drives label");
      const looks = await page.evaluate(() => {
        const pick = (selector, ...properties) => {
          const style = getComputedStyle(document.querySelector(selector));
          return properties.map((p) => style[p]);
        };
        return {
          h1: pick("h1", "fontSize", "margin"),
          h2: pick("h2", "fontSize", "marginTop"),
          section: pick("section", "backgroundColor", "border", "borderRadius", "padding", "margin", "boxShadow"),
          main: pick("main", "maxWidth", "margin", "padding"),
          small: pick("small", "color"),
          note: pick(".note", "color"),
          status: pick("#status", "fontWeight"),
          warn: pick("#warn", "color"),
          total: pick("#total", "fontSize", "fontWeight"),
          capacity: pick("#capacity", "fontWeight"),
          summary: pick("#summary", "fontSize", "fontFamily", "height", "border", "borderRadius", "padding"),
          drive: pick(".drive", "padding", "margin", "border", "borderRadius"),
          box: pick("#drives input", "accentColor"),
          button: pick("#start", "fontFamily", "fontWeight", "borderStyle", "borderRadius", "margin"),
          cell: pick("th", "padding", "borderBottom"),
          footer: pick("footer", "color", "textAlign", "padding"),
          sizing: pick("#summary", "boxSizing"),
          // A volume never breaks between its number and its unit.
          nowrap: ["#total", "#capacity"].map((selector) => pick(selector, "whiteSpace")[0]),
        };
      });
      assert.deepEqual(looks, {
        h1: ["29px", "5px 0px"],
        h2: ["23px", "0px"],
        section: ["rgb(255, 255, 255)", "1px solid rgb(213, 230, 218)", "16px", "24px", "18px 0px",
          "rgba(16, 76, 53, 0.04) 0px 5px 16px 0px"],
        main: ["960px", "24px 160px", "0px 16px"],
        small: ["rgb(188, 244, 206)"],
        note: ["rgb(82, 107, 96)"],
        status: ["700"],
        warn: ["rgb(132, 91, 18)"],
        total: ["32px", "700"],
        capacity: ["700"],
        summary: ["14px", "monospace", "230px", "1px solid rgb(185, 209, 194)", "8px", "12px"],
        drive: ["10px 20px", "5px", "1px solid rgb(200, 223, 208)", "8px"],
        box: ["rgb(7, 134, 74)"],
        button: ['"Segoe UI", Arial, sans-serif', "650", "none", "9px", "4px"],
        cell: ["9px", "1px solid rgb(229, 238, 232)"],
        footer: ["rgb(82, 107, 96)", "center", "20px"],
        sizing: ["border-box"],
        nowrap: ["nowrap", "nowrap"],
      });
      assert.deepEqual(problems, []);
      assert.deepEqual(foreign, []);
    });

  test("no drive ticked: the start is not sent", async () => {
    const { page, foreign } = await openPage(browser, service);
    await page.waitForSelector("#drives label");
    await page.uncheck("#drives input >> nth=0");
    const posts = [];
    page.on("request", (r) => r.method() === "POST" && posts.push(r.url()));
    await page.click("#start");
    await waitText(page, "status", "Sélectionnez un disque.");
    assert.deepEqual(posts, []);
    assert.deepEqual(foreign, []);
  });
});

test("an empty drive list", async () => {
  const service = await startService([]);
  try {
    const { page, foreign } = await openPage(browser, service);
    await waitText(page, "status", "Aucun disque accessible.");
    assert.equal(await page.$$eval("#drives > *", (e) => e.length), 0);
    await page.click("#start");
    await waitText(page, "status", "Sélectionnez un disque.");
    assert.deepEqual(foreign, []);
  } finally {
    await service.stop();
  }
});

test("a request that gets no answer, or an answer that is not JSON: no message, the page as it was", async (t) => {
  const service = await startService([tree({ "a.txt": 1 })]);
  try {
    const { page, foreign, problems } = await openPage(browser, service);
    await page.addInitScript(trackSettling);
    for (const [what, answer] of [
      ["no answer", (route) => route.abort()],
      ["a plain-text refusal", (route) => route.fulfill({ status: 403, contentType: "text/plain", body: "Interdit\n" })],
    ]) {
      await t.test(`the drive list: ${what}`, async () => {
        await page.route("**/drives", answer);
        try {
          await page.reload();
          await settled(page);
          assert.deepEqual([await text(page, "status"), await text(page, "warn"),
            await page.$$eval("#drives > *", (e) => e.length)], ["Prêt.", "", 0]);
        } finally {
          await page.unroute("**/drives");
        }
      });
    }
    await page.reload();
    await page.waitForSelector("#drives label");
    // The exit last: were it to close the page anyway, nothing would be left to check.
    for (const route of ["start", "exit"]) {
      await t.test(`${route}: no answer`, async () => {
        await page.route("**/" + route, (r) => r.abort());
        try {
          const before = await controls(page);
          await page.click("#" + route);
          await settled(page);
          assert.deepEqual([await text(page, "status"), await text(page, "warn"), await controls(page)],
            ["Prêt.", "", before]);
        } finally {
          await page.unroute("**/" + route);
        }
      });
    }
    assert.deepEqual(problems, []);
    assert.deepEqual(foreign, []);
  } finally {
    await service.stop();
  }
});

test("exit: the closing text in the page's style, and the process gone", async () => {
  const service = await startService([tree({ "a.txt": 1 })]);
  try {
    const { page, foreign, problems } = await openPage(browser, service);
    await page.waitForSelector("#drives label");
    const posted = page.waitForRequest((r) => r.url().endsWith("/exit"));
    await page.click("#exit");
    const request = await posted;
    assert.equal(request.postData(), "{}");
    assert.equal(request.headers()["content-type"], "application/json");
    await page.waitForFunction(() => document.body.children.length === 0);
    assert.equal(await page.evaluate(() => document.body.textContent),
      "Le logiciel est arrêté. Vous pouvez fermer cet onglet.");
    assert.deepEqual(await page.evaluate(() => [getComputedStyle(document.body).backgroundColor,
      getComputedStyle(document.body).color]), ["rgb(241, 247, 243)", "rgb(18, 61, 44)"]);
    assert.deepEqual(await service.exited, { code: 0, signal: null });
    assert.deepEqual(problems, []);
    assert.deepEqual(foreign, []);
  } finally {
    await service.stop();
  }
});
