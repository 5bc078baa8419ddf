// Shared set-up for the agent tests: the fake Azure DevOps service (a Python
// process), the fake Azure CLI, a git clone and an isolated environment for
// the zelk binary named by ZELK_BIN.
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const e2e = path.join(here, "..", "e2e");

export const ZELK_BIN = process.env.ZELK_BIN || path.join(here, "..", "..", "build", "zelk");

function firstLine(stream) {
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: stream });
    lines.once("line", (line) => {
      lines.close();
      resolve(line);
    });
    stream.once("end", () => reject(new Error("the fake service ended before it listened")));
  });
}

// The JSON values of a file of lines; none when the file is not there yet.
function jsonLines(file) {
  if (!fs.existsSync(file)) return [];
  return fs
    .readFileSync(file, "utf8")
    .split("\n")
    .filter((line) => line.trim())
    .map((line) => JSON.parse(line));
}

// The world of a describe block's tests: `await World.create()` in its
// `before`, `await world.close()` in its `after`. Its tests share the service,
// the fake az and the clone, and script their own routes.
export class World {
  static async create() {
    const world = new World();
    await world.#start();
    return world;
  }

  async #start() {
    this.tmp = fs.mkdtempSync(path.join(os.tmpdir(), "zelk-agent-"));
    this.fakeDir = path.join(this.tmp, "fake");
    fs.mkdirSync(this.fakeDir);
    this.routes([]);

    // The service ends when our end of its standard input closes.
    this.fake = spawn("/usr/bin/python3", [path.join(e2e, "fakeado.py"), "--dir", this.fakeDir, "--exit-on-stdin-eof"], {
      stdio: ["pipe", "pipe", "inherit"],
    });
    const info = JSON.parse(await firstLine(this.fake.stdout));

    this.azBin = path.join(this.tmp, "az-bin");
    fs.mkdirSync(this.azBin);
    fs.symlinkSync(path.join(e2e, "fakes", "az"), path.join(this.azBin, "az"));
    this.az({ signed_in: [""], account: "ada@example.com", default_tenant: "tenant-1" });

    this.home = path.join(this.tmp, "home");
    fs.mkdirSync(this.home);
    this.env = {
      PATH: `${this.azBin}:${process.env.PATH || "/usr/bin:/bin"}`,
      HOME: this.home,
      ZELK_HOME: path.join(this.tmp, "zelk-home"),
      XDG_RUNTIME_DIR: path.join(this.tmp, "run"),
      GIT_CONFIG_NOSYSTEM: "1",
      LANG: "C.UTF-8",
      HTTPS_PROXY: info.proxy,
      SSL_CERT_FILE: info.ca,
      ZELK_NO_DAEMON: "1",
    };

    this.repo = path.join(this.tmp, "clone");
    this.elsewhere = path.join(this.tmp, "elsewhere");
    fs.mkdirSync(this.repo);
    fs.mkdirSync(this.elsewhere);
    const gitEnv = { ...this.env, GIT_CONFIG_GLOBAL: "/dev/null" };
    execFileSync("git", ["init", "-q", "-b", "main"], { cwd: this.repo, env: gitEnv });
    execFileSync("git", ["remote", "add", "origin", "https://dev.azure.com/fabrikam/Fiber%20Project/_git/web"], {
      cwd: this.repo,
      env: gitEnv,
    });
  }

  // Replaces the scripted routes (the service reads them before each answer).
  // The routes it replaces must each have answered, and every request since
  // must have reached a route: see verifyRoutes. A request no route answers
  // gets a 404; a test that wants that 404 scripts it (a route with status 404).
  routes(routes) {
    this.verifyRoutes();
    const file = path.join(this.fakeDir, "routes.json");
    fs.writeFileSync(file + ".tmp", JSON.stringify({ routes }));
    fs.renameSync(file + ".tmp", file);
    this.scripted = { routes, from: this.requests().length };
  }

  // Throws when a route of the last `routes` call answered no request since
  // (the service logs the index of the route that answered), unless it is
  // marked optional, or when a request since reached no route (its index is
  // null). Each route and request is checked once.
  verifyRoutes() {
    const { routes, from } = this.scripted ?? { routes: [], from: 0 };
    const all = this.requests();
    this.scripted = { routes: [], from: all.length };
    const asked = all.slice(from);
    const used = new Set(asked.map((r) => r.route));
    const unused = routes.filter((route, index) => !route.optional && !used.has(index));
    const unrouted = asked.filter((r) => r.route === null);
    const troubles = [];
    if (unused.length > 0) {
      troubles.push(`routes never asked for: ${unused.map((r) => `${r.method} ${r.path ?? r.path_re}`).join("; ")}`);
    }
    if (unrouted.length > 0) {
      troubles.push(`requests no route answered (each got a 404): ${unrouted.map((r) => `${r.method} ${r.target}`).join("; ")}`);
    }
    if (troubles.length > 0) throw new Error(troubles.join("\n"));
  }

  // Every request the service answered (CONNECTs and the ends of connections left out).
  requests() {
    return jsonLines(path.join(this.fakeDir, "requests.jsonl")).filter((r) => r.kind === "request");
  }

  az(config) {
    fs.writeFileSync(path.join(this.azBin, "config.json"), JSON.stringify(config));
  }

  // The argument lists of every run of the fake az, in order.
  azCalls() {
    return jsonLines(path.join(this.azBin, "calls.log")).map((entry) => entry.args);
  }

  async close() {
    if (this.fake.exitCode === null) {
      // The service exits at once on SIGTERM (closing its input also ends it, more slowly).
      const ended = new Promise((resolve) => this.fake.once("exit", resolve));
      this.fake.kill("SIGTERM");
      await ended;
    }
    fs.rmSync(this.tmp, { recursive: true, force: true });
  }
}

// `zelk rpc` or `zelk mcp` as a child process with line access to its output.
export class LineServer {
  constructor(world, command, { cwd } = {}) {
    this.child = spawn(ZELK_BIN, [command], { cwd: cwd || world.elsewhere, env: world.env, stdio: ["pipe", "pipe", "pipe"] });
    this.stderr = "";
    this.child.stderr.on("data", (chunk) => (this.stderr += chunk));
    this.lines = [];
    this.waiters = [];
    this.listeners = [];
    this.exited = new Promise((resolve) => this.child.once("exit", (code, signal) => resolve({ code, signal })));
    readline.createInterface({ input: this.child.stdout }).on("line", (line) => {
      this.lines.push(line);
      for (const listener of this.listeners) listener(line);
      for (const waiter of this.waiters.splice(0)) waiter();
    });
  }

  // Calls `listener` with every later line.
  onLine(listener) {
    this.listeners.push(listener);
  }

  send(text) {
    this.child.stdin.write(text);
  }

  // Resolves once `count` lines have come out in all.
  async waitForLines(count) {
    while (this.lines.length < count) await new Promise((resolve) => this.waiters.push(resolve));
    return this.lines.slice(0, count);
  }

  end() {
    this.child.stdin.end();
    return this.exited;
  }
}
