// Runs the page tests given as arguments with Node's test runner, once what they need is there. Without
// playwright-core, Chromium or the fixture, the run is reported as skipped (77) rather than failed, except
// under CI, where something missing is a fault of the set-up.
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const onPath = (name) => (process.env.PATH ?? "").split(path.delimiter).some((dir) => {
  try {
    fs.accessSync(path.join(dir, name), fs.constants.X_OK);
    return true;
  } catch {
    return false;
  }
});

const missing = [];
try {
  createRequire(import.meta.url).resolve("playwright-core");
} catch {
  missing.push("playwright-core (npm ci in tests/browser)");
}
if (!onPath("chromium") && !onPath("chromium-browser")) missing.push("chromium on PATH");
if (!process.env.SERVE_FIXTURE || !fs.existsSync(process.env.SERVE_FIXTURE))
  missing.push("SERVE_FIXTURE naming the serve-fixture executable");
if (missing.length) {
  console.log("Page tests not run, missing: " + missing.join(", "));
  process.exit(process.env.CI ? 1 : 77);
}

const files = process.argv.slice(2);
const run = spawnSync(process.execPath, ["--test", ...files], { stdio: "inherit", cwd: here });
process.exit(run.status ?? 1);
