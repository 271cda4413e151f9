// What the page tests share: the service on temporary trees, Chromium, the guard on foreign requests, and a
// gate that holds a scan at a root for as long as a test needs it to run.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

export const contactHost = "www.sorbelune.fr";
export const artifacts = path.join(path.dirname(new URL(import.meta.url).pathname), "artifacts");

const fixture = process.env.SERVE_FIXTURE;

export function onPath(name) {
  for (const dir of (process.env.PATH ?? "").split(path.delimiter)) {
    const candidate = path.join(dir, name);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {
      // not in this directory
    }
  }
  return null;
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: onPath("chromium") ?? onPath("chromium-browser"),
    args: ["--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run"],
  });
}

// A temporary tree: entries maps relative paths to a size (a file, sparse when large), "dir" or a mode given as
// { mode } for a directory. Every directory is left readable by all, so a service run as another user sees it.
export function makeTree(entries, prefix = "page-") {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  fs.chmodSync(root, 0o755);
  const modes = [];
  for (const [relative, what] of Object.entries(entries)) {
    const full = path.join(root, relative);
    fs.mkdirSync(path.dirname(full), { recursive: true, mode: 0o755 });
    if (what === "dir" || typeof what === "object") {
      fs.mkdirSync(full, { recursive: true, mode: 0o755 });
      if (typeof what === "object") modes.push([full, what.mode]);
    } else {
      fs.writeFileSync(full, "");
      if (what > 0) fs.truncateSync(full, what);
    }
  }
  for (const [full, mode] of modes) fs.chmodSync(full, mode);
  return root;
}

export function removeTree(root) {
  fs.rmSync(root, { recursive: true, force: true });
}

// The service as the program runs it, on the given roots. asUser runs it without root's rights, so that
// permission bits count.
export async function startService(roots, { asUser } = {}) {
  if (!fixture) throw new Error("SERVE_FIXTURE must name the serve-fixture executable");
  const command = asUser ? "setpriv" : fixture;
  const id = (flag) => spawnSync("id", [flag, asUser], { encoding: "utf8" }).stdout.trim();
  const args = asUser
    ? ["--reuid=" + id("-u"), "--regid=" + id("-g"), "--clear-groups", "--", fixture, ...roots]
    : roots;
  const child = spawn(command, args, { stdio: ["ignore", "pipe", "inherit"] });
  const exited = once(child, "exit").then(([code, signal]) => ({ code, signal }));
  let banner = "";
  child.stdout.setEncoding("utf8");
  await new Promise((resolve, reject) => {
    child.stdout.on("data", (chunk) => {
      banner += chunk;
      if (banner.split("\n").length > 3) resolve();
    });
    exited.then(({ code, signal }) => reject(new Error(`serve-fixture ended (${code ?? signal}) before its banner`)));
  });
  const address = banner.split("\n")[1].match(/(http:\/\/\S+\/)$/)[1];
  const origin = new URL(address).origin;
  return {
    address,
    origin,
    exited,
    // Commands as the page would send them, for a test that plays a second client.
    post: (route, body) =>
      fetch(address + route, { method: "POST", headers: { Origin: origin }, body: JSON.stringify(body) }),
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
      await exited;
    },
  };
}

// A page of its own context on the service. Every request that is not for the service's origin is recorded and
// never reaches the network; the contact page is answered locally so that the tab opened for it shows its address.
// A mobile page is one that the browser lays out as a phone does, by the page's viewport.
export async function openPage(browser, service, { width = 1280, permissions = [], clock = false, mobile = false } = {}) {
  const context = await browser.newContext({ viewport: { width, height: 900 }, acceptDownloads: true, isMobile: mobile });
  if (permissions.length) await context.grantPermissions(permissions, { origin: service.origin });
  const foreign = [];
  await context.route(() => true, (route) => {
    const url = route.request().url();
    if (new URL(url).origin === service.origin) return route.continue();
    foreign.push(url);
    if (new URL(url).host === contactHost)
      return route.fulfill({ status: 200, contentType: "text/html", body: "<!doctype html><title>Contact</title>" });
    return route.abort();
  });
  const problems = [];
  const page = await context.newPage();
  // A test that drives the page's timers itself holds them from the start. An installed clock still runs with
  // real time; paused, it fires the page's timers only when the test runs it on.
  if (clock) {
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
  }
  page.on("pageerror", (error) => problems.push(String(error)));
  page.on("console", (message) => {
    // A refused fetch after the service has gone is the browser's own report, not the page's fault.
    if (message.type() === "error" && !/Failed to load resource|ERR_CONNECTION_REFUSED/.test(message.text()))
      problems.push(message.text());
  });
  await page.goto(service.address);
  return { page, context, foreign, problems };
}

// Waits until the element's text is exactly the one given, and says what it was when it never became so.
export async function waitText(page, id, text, timeout = 20000) {
  try {
    await page.waitForFunction(([id, text]) => document.getElementById(id)?.textContent === text, [id, text],
      { timeout });
  } catch (error) {
    const actual = await page.evaluate((id) => document.getElementById(id)?.textContent, id).catch(() => "?");
    throw new Error(`#${id} never read ${JSON.stringify(text)}; it reads ${JSON.stringify(actual)}`, { cause: error });
  }
}

// An init script (page.addInitScript) that keeps the routes the page asks for in window.requests, and counts its
// requests, and the readings of their answers, not yet settled. The count falls back to zero a task after the last
// one settled, once the page's own handling of it has run: settled(page) waits for that, so that a test may check
// that the handling changed nothing. The task is a message, which a test's clock leaves alone, not a timer.
export function trackSettling() {
  window.requests = [];
  window.unsettled = 0;
  const channel = new MessageChannel();
  channel.port1.onmessage = () => window.unsettled--;
  // The page gets a promise of its own, which stays unhandled if the page does not handle it.
  const track = (promise) => {
    window.unsettled++;
    const done = () => channel.port2.postMessage(null);
    return promise.then((value) => {
      done();
      return value;
    }, (error) => {
      done();
      throw error;
    });
  };
  const { fetch } = window;
  window.fetch = (...args) => {
    window.requests.push(String(args[0]));
    return track(fetch(...args));
  };
  const { json } = Response.prototype;
  Response.prototype.json = function () {
    return track(json.call(this));
  };
}

export const settled = (page) => page.waitForFunction(() => window.unsettled === 0);

export const text = (page, id) => page.evaluate((id) => document.getElementById(id).textContent, id);

// What the user sees of the page's controls, in one value to compare whole.
export function controls(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      start: !$("start").disabled,
      cancel: !$("cancel").disabled,
      drives: [...$("drives").querySelectorAll("input")].map((b) => (b.disabled ? "off" : b.checked ? "x" : "")),
      results: !$("results").hidden,
      report: !$("report").hidden,
      consent: $("consent").checked,
      send: !$("send").disabled,
    };
  });
}

export function tableRows(page) {
  return page.$$eval("#rows tr", (rows) =>
    rows.map((row) => [row.cells[0].querySelector("input").checked, ...[...row.cells].slice(1).map((c) => c.textContent)]));
}

// The families the layout is checked with, those of the font packages that scripts/test installs: DejaVu, which a
// Linux machine without Arial falls back to and which sets the widest text, and Liberation, metric-compatible
// with the Arial that the page asks for on Windows. Forcing them makes the check the same on every machine.
export const fonts = [
  { key: "dejavu", sans: "DejaVu Sans", mono: "DejaVu Sans Mono" },
  { key: "liberation", sans: "Liberation Sans", mono: "Liberation Mono" },
];
// A wide window, a phone, and a 1280 px window zoomed to 400 %.
export const widths = [1280, 400, 320];

async function forceFont(page, font) {
  await page.evaluate((font) => {
    let style = document.getElementById("test-font");
    if (!style) {
      style = document.createElement("style");
      style.id = "test-font";
      document.head.append(style);
    }
    style.textContent = font ? `body, body :not(#summary) { font-family: "${font.sans}" !important; }
      #summary { font-family: "${font.mono}" !important; }` : "";
    if (!font) style.remove();
    // Lays the page out again now, with the family just forced, before anyone asks what it was drawn with.
    document.body.getBoundingClientRect();
  }, font);
}

// The font that the browser actually drew the heading with: a family that is not installed would silently fall
// back to another one and check nothing.
async function drawnFamilies(page, selector) {
  const cdp = await page.context().newCDPSession(page);
  try {
    await cdp.send("DOM.enable");
    await cdp.send("CSS.enable");
    const { root } = await cdp.send("DOM.getDocument");
    const { nodeId } = await cdp.send("DOM.querySelector", { nodeId: root.nodeId, selector });
    const { fonts } = await cdp.send("CSS.getPlatformFontsForNode", { nodeId });
    return fonts.map((f) => f.familyName);
  } finally {
    await cdp.detach();
  }
}

// What pokes out at the current width: the page wider than the window, any shown element or line of text past
// the content edge of its section (or of the window, outside the sections), and the text of a drive label past
// the label's own box.
function overflows(page) {
  return page.evaluate(() => {
    const found = [];
    const width = document.documentElement.clientWidth;
    if (document.documentElement.scrollWidth > width) found.push(`page ${document.documentElement.scrollWidth} px wide`);
    const inner = (e) => {
      const box = e.getBoundingClientRect();
      const style = getComputedStyle(e);
      return [box.left + parseFloat(style.borderLeftWidth) + parseFloat(style.paddingLeft),
        box.right - parseFloat(style.borderRightWidth) - parseFloat(style.paddingRight)];
    };
    const bounds = (e) => {
      const section = e.closest("section");
      return section && section !== e ? inner(section) : [0, width];
    };
    const name = (e) => e.id || e.tagName.toLowerCase() + (e.className ? "." + e.className : "");
    const out = (box, [left, right]) => box.width > 0 && (box.left < left - 0.5 || box.right > right + 0.5);
    for (const e of document.body.querySelectorAll("*")) {
      if (!e.checkVisibility() || e.tagName === "SCRIPT" || e.tagName === "STYLE") continue;
      if (out(e.getBoundingClientRect(), bounds(e))) found.push(name(e));
    }
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const parent = node.parentElement;
      if (!node.textContent.trim() || !parent.checkVisibility() || parent.tagName === "SCRIPT") continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      const limits = parent.closest(".drive") ? inner(parent.closest(".drive")) : bounds(parent);
      if ([...range.getClientRects()].some((r) => out(r, limits)))
        found.push(`text "${node.textContent.trim().slice(0, 40)}" in ${name(parent)}`);
    }
    return found;
  });
}

// The layout at each width with each font, one subtest per font, and a screenshot of each in the artifacts.
export async function checkLayout(t, page, name) {
  fs.mkdirSync(artifacts, { recursive: true });
  const viewport = page.viewportSize();
  for (const font of fonts) {
    await t.test(`${name}: layout with ${font.sans}`, async () => {
      try {
        await forceFont(page, font);
        // The browser reports the fonts of the heading's last drawing, which may come a frame after the change.
        let drawn = await drawnFamilies(page, "h1");
        for (let tries = 0; tries < 20 && drawn.join() !== font.sans; tries++) {
          await new Promise((resolve) => setTimeout(resolve, 50));
          drawn = await drawnFamilies(page, "h1");
        }
        assert.deepEqual(drawn, [font.sans], `${font.sans} is not installed (scripts/test installs it)`);
        const faults = [];
        for (const width of widths) {
          await page.setViewportSize({ width, height: 900 });
          await page.screenshot({ path: path.join(artifacts, `${name}-${font.key}-${width}.png`), fullPage: true });
          faults.push(...(await overflows(page)).map((f) => `${width} px: ${f}`));
        }
        assert.deepEqual(faults, [], `${name} with ${font.sans} overflows`);
      } finally {
        await forceFont(page, null);
        await page.setViewportSize(viewport);
      }
    });
  }
}

// The role and name of every check box and text field, as Chromium gives them to assistive technology.
export async function accessibleNames(page) {
  const cdp = await page.context().newCDPSession(page);
  try {
    const { nodes } = await cdp.send("Accessibility.getFullAXTree");
    return nodes.filter((n) => !n.ignored && ["checkbox", "textbox"].includes(n.role?.value))
      .map((n) => [n.role.value, n.name?.value ?? ""]);
  } finally {
    await cdp.detach();
  }
}

// The focused control, and how its focus ring shows: whether it is drawn as for the keyboard, its style and
// width, and its contrast with the control's own background and with what lies around the control (the nearest
// background that is not transparent).
export function focusRing(page) {
  return page.evaluate(() => {
    const e = document.activeElement;
    const rgba = (text) => {
      const [r, g, b, a = 1] = text.match(/[\d.]+/g).map(Number);
      return [r, g, b, a];
    };
    const behind = (element) => {
      for (let at = element; at; at = at.parentElement) {
        const colour = rgba(getComputedStyle(at).backgroundColor);
        if (colour[3] > 0) return colour;
      }
      return [255, 255, 255, 1];
    };
    const luminance = (colour) => colour.slice(0, 3).map((c) => c / 255)
      .map((c) => (c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4))
      .reduce((sum, c, i) => sum + c * [0.2126, 0.7152, 0.0722][i], 0);
    const contrast = (a, b) => {
      const [high, low] = [luminance(a), luminance(b)].sort((x, y) => y - x);
      return Math.round(((high + 0.05) / (low + 0.05)) * 100) / 100;
    };
    const within = (selector) => [...document.querySelectorAll(selector)].indexOf(e);
    const name = e.id || (within("#drives input") >= 0 ? "drive " + within("#drives input") :
      within("#rows input") >= 0 ? "row " + within("#rows input") : e.tagName.toLowerCase());
    const style = getComputedStyle(e);
    const ring = rgba(style.outlineColor);
    return { name, keyboard: e.matches(":focus-visible"), style: style.outlineStyle,
      width: parseFloat(style.outlineWidth), opaque: ring[3] === 1, onControl: contrast(ring, behind(e)),
      around: contrast(ring, behind(e.parentElement)) };
  });
}

const axeSource = fs.readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

// The accessibility rules of WCAG 2.0, 2.1 and 2.2 at levels A and AA, and the checker's best practices.
export const axeTags = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "wcag22aa", "best-practice"];

// What axe-core finds wrong with the page as it stands, at each of the widths, one line per rule and width.
// The checker is run from the test's side, not loaded by the page: the page's own policy admits no script
// from elsewhere, and nothing here reaches the network.
export async function axeViolations(page) {
  const viewport = page.viewportSize();
  const found = [];
  try {
    for (const width of widths) {
      await page.setViewportSize({ width, height: 900 });
      if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(axeSource);
      const violations = await page.evaluate((tags) =>
        window.axe.run(document, { runOnly: { type: "tag", values: tags }, resultTypes: ["violations"] })
          .then((r) => r.violations.map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`)),
      axeTags);
      found.push(...violations.map((v) => `${width} px: ${v}`));
    }
  } finally {
    await page.setViewportSize(viewport);
  }
  return found;
}

// A root on a FUSE mirror whose server can be paused: while held, the scan waits at that root, so that an analysis
// stays running until the test lets it go. Needs bindfs and /dev/fuse; available() says whether they are there.
export class Gate {
  static available() {
    if (!onPath("bindfs") || !fs.existsSync("/dev/fuse")) return "bindfs or /dev/fuse is missing";
    return null;
  }

  constructor(source) {
    this.source = source;
    this.mountPoint = fs.mkdtempSync(path.join(os.tmpdir(), "page-gate-"));
    fs.chmodSync(this.mountPoint, 0o755);
  }

  async open() {
    // No attribute or entry caching: every look at the mirror has to go through its server.
    this.server = spawn("bindfs", ["-f", "-o", "attr_timeout=0,entry_timeout=0", this.source, this.mountPoint],
      { stdio: "ignore" });
    this.ended = once(this.server, "exit");
    for (let i = 0; i < 200 && !this.mounted(); i++) await new Promise((r) => setTimeout(r, 25));
    if (!this.mounted()) throw new Error("bindfs did not mount " + this.mountPoint);
    return this;
  }

  mounted() {
    return fs.readFileSync("/proc/self/mountinfo", "utf8").split("\n").some((l) => l.split(" ")[4] === this.mountPoint);
  }

  hold() {
    this.server.kill("SIGSTOP");
  }

  release() {
    this.server.kill("SIGCONT");
  }

  async close() {
    if (this.server.exitCode === null && this.server.signalCode === null) {
      this.release();
      spawnSync("fusermount", ["-u", this.mountPoint]);
      this.server.kill("SIGTERM");
      await this.ended;
    }
    fs.rmdirSync(this.mountPoint);
  }
}
