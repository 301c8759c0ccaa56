// Checks the JSDoc types of the front end with TypeScript (tsc --checkJs --noEmit, see tsconfig.json).
// Exit codes: 0 passed, 1 type errors, 77 skipped when TypeScript is not installed.

import { spawnSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));

// The snapshot's keys, in order: the one list that the server's tests read too.
const keys = JSON.parse(readFileSync(resolve(here, "../../src/services/snapshot_keys.json"), "utf8"));
const app = readFileSync(resolve(here, "../../web/app.js"), "utf8");
const typedef = app.slice(app.indexOf("@typedef {Object} Snapshot"));
const properties = [];
for (const line of typedef.slice(0, typedef.indexOf("*/")).split("\n")) {
  const match = /@property \{.*?\}+ \[?(\w+)\]?(\s|$)/.exec(line);
  if (match) properties.push(match[1]);
}
if (JSON.stringify(properties) !== JSON.stringify(keys)) {
  console.error(`The Snapshot type in web/app.js lists ${properties.join(", ")}; the snapshot has ${keys.join(", ")}`);
  process.exit(1);
}
const tsc = resolve(here, "node_modules/typescript/bin/tsc");
if (!existsSync(tsc)) {
  console.log("SKIP: typescript is not installed (scripts/bootstrap runs npm ci in tests/e2e)");
  process.exit(77);
}
const result = spawnSync(process.execPath, [tsc, "-p", resolve(here, "tsconfig.json")], { stdio: "inherit" });
process.exit(result.status ?? 1);
