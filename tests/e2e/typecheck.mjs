// Checks the JSDoc types of the front end with TypeScript (tsc --checkJs --noEmit, see tsconfig.json).
// Exit codes: 0 passed, 1 type errors, 77 skipped when TypeScript is not installed.

import { spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const tsc = resolve(here, "node_modules/typescript/bin/tsc");
if (!existsSync(tsc)) {
  console.log("SKIP: typescript is not installed (scripts/bootstrap runs npm ci in tests/e2e)");
  process.exit(77);
}
const result = spawnSync(process.execPath, [tsc, "-p", resolve(here, "tsconfig.json")], { stdio: "inherit" });
process.exit(result.status ?? 1);
