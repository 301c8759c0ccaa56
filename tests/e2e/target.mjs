// Where the browser tests point: a running Hopwatch web server, given by URL, or one that this
// module starts and stops. The started command must print a line "READY <base url>" on stdout
// once it listens (the stand-in does; a wrapper script can do it for the real executable).
//
//   HOPWATCH_E2E_URL       base URL of an already running target; nothing is started
//   HOPWATCH_E2E_START     shell command that starts the target and prints "READY <url>"
//   HOPWATCH_E2E_STAND_IN  path of the stand-in program (used when neither is set)
//   HOPWATCH_E2E_USER, HOPWATCH_E2E_PASSWORD   the admin login of the target

import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
export const REPO = resolve(here, "../..");

export const credentials = {
  user: process.env.HOPWATCH_E2E_USER || "admin",
  password: process.env.HOPWATCH_E2E_PASSWORD || "hopwatch-e2e",
};

/** The stand-in's command line, or null when it has not been built. */
function standInCommand() {
  const candidates = [
    process.env.HOPWATCH_E2E_STAND_IN,
    resolve(REPO, "build/tests/e2e/hopwatch_e2e_stand_in"),
  ].filter(Boolean);
  const program = candidates.find((path) => existsSync(path));
  if (!program) return null;
  return `'${program}' --web '${resolve(REPO, "web")}' --password '${credentials.password}'`;
}

/**
 * Starts (or names) the target. Returns its base URL and a function that stops it.
 * @returns {Promise<{url: string, stop: () => Promise<void>, describe: string}>}
 */
export async function startTarget() {
  if (process.env.HOPWATCH_E2E_URL) {
    return { url: process.env.HOPWATCH_E2E_URL, stop: async () => {}, describe: process.env.HOPWATCH_E2E_URL };
  }
  const command = process.env.HOPWATCH_E2E_START || standInCommand();
  if (!command) throw new Skip("the stand-in is not built (cmake --build build --target hopwatch_e2e_stand_in)");
  const child = spawn("sh", ["-c", `exec ${command}`], { stdio: ["pipe", "pipe", "inherit"] });
  const url = await new Promise((resolveUrl, reject) => {
    let buffered = "";
    const timer = setTimeout(() => reject(new Error(`target did not print READY within 20 s: ${command}`)), 20000);
    child.stdout.on("data", (chunk) => {
      buffered += chunk.toString();
      const match = buffered.match(/^READY (\S+)/m);
      if (match) {
        clearTimeout(timer);
        resolveUrl(match[1]);
      }
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`target exited with ${code} before it was ready: ${command}`));
    });
  });
  child.stdout.resume();
  const stop = async () => {
    if (child.exitCode !== null) return;
    const exited = new Promise((done) => child.on("exit", done));
    child.stdin.end();
    const timer = setTimeout(() => child.kill("SIGTERM"), 3000);
    await exited;
    clearTimeout(timer);
  };
  return { url: String(url), stop, describe: command };
}

/** A reason to skip the whole run, printed and turned into exit code 77. */
export class Skip extends Error {}
