// Where the browser tests point: a running Hopwatch web server, given by URL, or one that this
// module starts and stops. real.sh sets these for the real window in a network namespace of its
// own; by hand, against a window whose settings.json enables the web server on loopback:
//   HOPWATCH_E2E_START=build/src/hopwatch HOPWATCH_E2E_URL=http://127.0.0.1:7464/ \
//   HOPWATCH_E2E_PASSWORD=... HOPWATCH_E2E_HOSTS="127.0.0.1, 127.0.0.2, 127.0.0.3" node tests/e2e/run.mjs
//
//   HOPWATCH_E2E_URL       base URL of the target; alone it names a running server
//   HOPWATCH_E2E_START     shell command that starts the target: with HOPWATCH_E2E_URL the target is
//                          ready once that URL answers, without it once it prints "READY <url>"
//   HOPWATCH_E2E_USER, HOPWATCH_E2E_PASSWORD   the admin login of the target

import { spawn } from "node:child_process";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
export const REPO = resolve(here, "../..");

export const credentials = {
  user: process.env.HOPWATCH_E2E_USER || "admin",
  password: process.env.HOPWATCH_E2E_PASSWORD || "hopwatch-e2e",
};

/**
 * @typedef {Object} Target
 * @property {string} url  base URL
 * @property {() => Promise<void>} stop
 * @property {string} describe
 * @property {((frozen: boolean) => void) | null} freeze  stops or resumes the target's process
 *   (SIGSTOP, SIGCONT); null for a target this module did not start
 */

/**
 * Starts (or names) the target. Returns its base URL and functions that stop and freeze it.
 * @returns {Promise<Target>}
 */
export async function startTarget() {
  const given = process.env.HOPWATCH_E2E_URL;
  const start = process.env.HOPWATCH_E2E_START;
  if (given && !start) return { url: given, stop: async () => {}, describe: given, freeze: null };
  if (!start) throw new Skip("no target: run tests/e2e/real.sh, or set HOPWATCH_E2E_URL or HOPWATCH_E2E_START");
  const command = start;
  const child = spawn("sh", ["-c", `exec ${command}`], { stdio: ["pipe", "pipe", "inherit"] });
  const exited = new Promise((done) => child.on("exit", done));
  const url = await new Promise((resolveUrl, reject) => {
    let buffered = "";
    const timer = setTimeout(() => reject(new Error(`target was not ready within 30 s: ${command}`)), 30000);
    const ready = (/** @type {string} */ address) => {
      clearTimeout(timer);
      resolveUrl(address);
    };
    child.stdout.on("data", (chunk) => {
      buffered += chunk.toString();
      const match = buffered.match(/^READY (\S+)/m);
      if (match && !given) ready(match[1]);
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`target exited with ${code} before it was ready: ${command}`));
    });
    // A program that does not announce itself is ready once its page answers.
    if (given) {
      const knock = async () => {
        try {
          if ((await fetch(given)).status < 500) return ready(given);
        } catch (failure) {
          // not listening yet
        }
        if (child.exitCode === null) setTimeout(knock, 200);
      };
      knock();
    }
  });
  child.stdout.resume();
  const stop = async () => {
    if (child.exitCode !== null) return;
    child.kill("SIGCONT");
    child.stdin.end();
    child.kill("SIGTERM");
    const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
    await exited;
    clearTimeout(timer);
  };
  const freeze = (/** @type {boolean} */ frozen) => {
    if (child.exitCode === null) child.kill(frozen ? "SIGSTOP" : "SIGCONT");
  };
  return { url: String(url), stop, describe: command, freeze };
}

/** A reason to skip the whole run, printed and turned into exit code 77. */
export class Skip extends Error {}
