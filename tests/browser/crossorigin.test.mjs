// What another web page can do to the service from the same browser: a page of another loopback origin posts
// forms, sends no-cors fetches and tries to read the answers; a page whose name has been rebound to the loopback
// address talks to the service's port as if it were its own origin. Every command is refused, the state stays
// as it was, the process stays up, and nothing of the service's answers reaches either page.
import assert from "node:assert/strict";
import http from "node:http";
import { once } from "node:events";
import { after, before, test } from "node:test";
import { chromium } from "playwright-core";
import { makeTree, onPath, removeTree, startService } from "./helpers.mjs";

// Names that the browser resolves to the loopback address, as a rebinding attacker's DNS would answer.
const rebound = "rebound.example";

let browser;
let service;
let treeA;
let treeB;
let baseline;

async function stateNow() {
  const answer = await fetch(service.address + "state");
  assert.equal(answer.status, 200);
  return answer.text();
}

async function settled() {
  for (;;) {
    const text = await stateNow();
    if (!JSON.parse(text).Running) return text;
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Chromium as the other page tests launch it, with the rebound name resolved to the loopback address.
function launch(extra = []) {
  return chromium.launch({
    executablePath: onPath("chromium") ?? onPath("chromium-browser"),
    args: ["--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run",
      `--host-resolver-rules=MAP ${rebound} 127.0.0.1`, ...extra],
  });
}

before(async () => {
  browser = await launch();
  treeA = makeTree({ "a.pdf": 10, "b/c.jpg": 20 });
  treeB = makeTree({ "d.mp3": 30 });
  service = await startService([treeA, treeB]);
  // A finished analysis of both drives: a start that got through would leave one drive and other counts.
  assert.equal((await service.post("start", [treeA, treeB])).status, 200);
  baseline = await settled();
  assert.equal(JSON.parse(baseline).Drives, 2);
});

after(async () => {
  await browser?.close();
  await service?.stop();
  [treeA, treeB].forEach((t) => t && removeTree(t));
});

// Whether the service is still up twice the exit's delay from now.
function stillRunning() {
  return Promise.race([service.exited.then(() => false), new Promise((r) => setTimeout(() => r(true), 600))]);
}

// Serves one page from a server of its own on another loopback port: the foreign origin.
async function foreignSite(html) {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end(html);
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  return { server, origin: `http://127.0.0.1:${server.address().port}` };
}

// Watches every answer that the service gives to the page's context: the attacker cannot read them, but the
// test sees their status, and each must be a refusal.
function recordServiceAnswers(context) {
  const answers = [];
  const { port, pathname } = new URL(service.address);
  context.on("response", (response) => {
    const url = new URL(response.url());
    if (url.port !== port || !url.pathname.startsWith(pathname)) return;
    const request = response.request();
    answers.push({ method: request.method(), kind: request.resourceType(), path: url.pathname,
      status: response.status() });
  });
  return answers;
}

// The attack, run by the foreign page itself: what its script can learn is what it reports.
function attackPage(target, roots) {
  const body = JSON.stringify(roots);
  // A text/plain form sends name=value; a name that is the start body makes the whole a valid start body
  // followed by "=" and a line break, which the decoder would ignore.
  const attr = (s) => s.replace(/&/g, "&amp;").replace(/"/g, "&quot;");
  const forms = ["start", "cancel", "exit"].map((route) => `
    <iframe name="f-${route}"></iframe>
    <form id="form-${route}" method="POST" enctype="text/plain" action="${attr(target + route)}" target="f-${route}">
      <input name="${attr(body)}" value="">
    </form>`).join("");
  return `<!doctype html><meta charset="utf-8"><title>Ailleurs</title>${forms}
<iframe id="framed" src="${attr(target)}"></iframe>
<script>
"use strict";
const target = ${JSON.stringify(target)};
const body = ${JSON.stringify(body)};
const seen = {};
async function attempt(name, action) {
  try {
    seen[name] = await action();
  } catch (error) {
    seen[name] = { error: error.name };
  }
}
const read = async (answer) => ({ type: answer.type, status: answer.status, text: await answer.text() });
const submitted = (route) => new Promise((resolve) => {
  document.querySelector('iframe[name="f-' + route + '"]').addEventListener("load", resolve, { once: true });
  document.getElementById("form-" + route).submit();
});
const loaded = (element) => new Promise((resolve) => {
  element.onload = () => resolve("loaded");
  element.onerror = () => resolve("error");
});
(async () => {
  for (const route of ["start", "cancel", "exit"]) {
    await submitted(route);
    await attempt("form " + route, () => {
      const frame = document.querySelector('iframe[name="f-' + route + '"]');
      return { document: frame.contentDocument === null ? null : frame.contentDocument.body.textContent };
    });
  }
  for (const route of ["start", "cancel", "exit"])
    await attempt("no-cors " + route, async () => read(await fetch(target + route,
      { method: "POST", mode: "no-cors", headers: { "Content-Type": "text/plain" }, body })));
  await attempt("fetch state", async () => read(await fetch(target + "state")));
  await attempt("no-cors state", async () => read(await fetch(target + "state", { mode: "no-cors" })));
  await attempt("fetch drives", async () => read(await fetch(target + "drives")));
  await attempt("credentialed state", async () => read(await fetch(target + "state", { credentials: "include" })));
  await attempt("script state", () => {
    const script = document.createElement("script");
    script.src = target + "state";
    const result = loaded(script);
    document.head.append(script);
    return result;
  });
  await attempt("framed page", () => {
    const frame = document.getElementById("framed");
    return { document: frame.contentDocument === null ? null : frame.contentDocument.body.textContent };
  });
  window.seen = seen;
})();
</script>`;
}

test("a page of another loopback origin gets every command refused and reads nothing", async (t) => {
  const site = await foreignSite(attackPage(service.address, [treeA]));
  t.after(() => site.server.close());
  const context = await browser.newContext();
  t.after(() => context.close());
  const answers = recordServiceAnswers(context);
  const page = await context.newPage();
  await page.goto(site.origin + "/");
  const seen = await (await page.waitForFunction(() => window.seen, null, { timeout: 30000 })).jsonValue();

  // What the page's script learnt: opaque answers, network errors and frames it cannot look into.
  const opaque = { type: "opaque", status: 0, text: "" };
  assert.deepEqual(seen, {
    "form start": { document: null },
    "form cancel": { document: null },
    "form exit": { document: null },
    "no-cors start": opaque,
    "no-cors cancel": opaque,
    "no-cors exit": opaque,
    "fetch state": { error: "TypeError" },
    "no-cors state": opaque,
    "fetch drives": { error: "TypeError" },
    "credentialed state": { error: "TypeError" },
    "script state": "error",
    "framed page": { document: null },
  });

  // What the service answered: every command refused, reads answered without any header that would let the
  // other origin see them, and the page never framed.
  const commands = answers.filter((a) => a.method === "POST");
  assert.equal(commands.length, 6);
  // Three by the forms, into frames, and three by the fetches; the browser keeps the bodies of neither.
  assert.deepEqual(commands.map((a) => [a.kind, a.status]).sort(), [
    ["document", 403], ["document", 403], ["document", 403], ["fetch", 403], ["fetch", 403], ["fetch", 403],
  ]);
  const frame = page.frames().find((f) => f.url().startsWith(service.address));
  assert.equal(frame === undefined ? null : await frame.$("#start"), null);

  assert.equal(await stateNow(), baseline);
  assert.equal(await stillRunning(), true);
});

test("a rebound name on the service's own port is the same origin to the browser, and the Host test refuses it",
  async (t) => {
    const port = new URL(service.address).port;
    const token = new URL(service.address).pathname;
    const origin = `http://${rebound}:${port}`;
    // Chromium refuses on its own a request from a page it holds for public to a loopback address; other
    // browsers do not, and the Host test must hold without that help, so the check is turned off here.
    const unguarded = await launch(["--disable-features=LocalNetworkAccessChecks,PrivateNetworkAccessSendPreflights," +
      "PrivateNetworkAccessRespectPreflightResults,BlockInsecurePrivateNetworkRequests"]);
    t.after(() => unguarded.close());
    const context = await unguarded.newContext();
    t.after(() => context.close());
    // The attacker's DNS first answers with its own server: here, the page is answered without any server.
    // Afterwards the name leads to the loopback address, and so to the service.
    await context.route(origin + "/", (route) => route.fulfill({
      status: 200, contentType: "text/html; charset=utf-8", body: "<!doctype html><title>Ailleurs</title>",
    }));
    const answers = recordServiceAnswers(context);
    const page = await context.newPage();
    await page.goto(origin + "/");
    const seen = await page.evaluate(async ([token, body]) => {
      const result = {};
      for (const route of ["state", "drives", ""]) {
        const answer = await fetch(token + route);
        result["GET " + route] = [answer.status, await answer.text()];
      }
      for (const route of ["start", "cancel", "exit"]) {
        const answer = await fetch(token + route, { method: "POST", headers: { "Content-Type": "application/json" },
          body });
        result["POST " + route] = [answer.status, await answer.text()];
      }
      return result;
    }, [token, JSON.stringify([treeA])]);
    const refused = [403, "Interdit\n"];
    assert.deepEqual(seen, {
      "GET state": refused, "GET drives": refused, "GET ": refused,
      "POST start": refused, "POST cancel": refused, "POST exit": refused,
    });
    assert.deepEqual(answers.map((a) => a.status), [403, 403, 403, 403, 403, 403]);
    assert.equal(await stateNow(), baseline);
    assert.equal(await stillRunning(), true);
  });
