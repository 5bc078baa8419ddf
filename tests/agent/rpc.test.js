// `zelk rpc` driven by a real JSON-RPC 2.0 client, against the fake service.
import { test, describe, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { JSONRPCClient } from "json-rpc-2.0";
import { World, LineServer } from "./harness.js";

// A json-rpc-2.0 client over the server's standard input and output.
function connect(server) {
  const client = new JSONRPCClient((request) => server.send(JSON.stringify(request) + "\n"));
  server.onLine((line) => client.receive(JSON.parse(line)));
  return client;
}

async function rejection(promise) {
  try {
    await promise;
  } catch (error) {
    return error;
  }
  assert.fail("the request did not fail");
}

describe("zelk rpc", () => {
  let world;
  before(async () => {
    world = await World.create();
  });
  after(async () => {
    await world.close();
  });
  // A test fails when a route it scripted was never asked for.
  afterEach(() => world.verifyRoutes());

  test("lists every command as a method", async () => {
    const server = new LineServer(world, "rpc");
    const client = connect(server);
    const methods = await client.request("rpc.methods");
    assert.equal(methods.length, 28);
    assert.deepEqual(methods.slice(0, 2), [
      {
        name: "status",
        description: "The branch you're on: its PR, work items, latest pipeline runs and review threads",
        args: [],
        options: [],
      },
      {
        name: "link",
        description: "Record that the current branch is for these work items, so `zelk pr create` links them",
        args: ["ids…"],
        options: [],
      },
    ]);
    const names = methods.map((m) => m.name);
    assert.deepEqual(names.slice(-5), ["auth.status", "daemon.start", "daemon.stop", "daemon.status", "instructions"]);
    for (const left of ["daemon.run", "completion", "__complete", "rpc", "mcp"]) assert.ok(!names.includes(left), left);
    assert.deepEqual(methods.find((m) => m.name === "api").options, ["method", "body", "contentType"]);
    assert.deepEqual(await server.end(), { code: 0, signal: null });
    assert.equal(server.stderr, "");
  });

  test("runs api calls in the folder and organization the params name, several at once", async () => {
    world.routes([
      { method: "GET", path: "/fabrikam/Fiber%20Project/_apis/projects", json: { count: 1, value: [{ id: "p" }] } },
      { method: "GET", path: "/contoso/_apis/slow", json: { n: 1 }, gather: 3 },
      { method: "POST", path: "/fabrikam/Fiber%20Project/_apis/wit/wiql", json: { workItems: [] } },
    ]);
    const server = new LineServer(world, "rpc");
    const client = connect(server);

    assert.deepEqual(await client.request("api", { path: "_apis/projects", cwd: world.repo }), {
      count: 1,
      value: [{ id: "p" }],
    });
    // Outside a clone, "org" alone is enough for an org-relative path; the
    // service holds the answers until all three are in flight together.
    const slow = await Promise.all([1, 2, 3].map(() => client.request("api", { path: "/_apis/slow", org: "contoso" })));
    assert.deepEqual(slow, [{ n: 1 }, { n: 1 }, { n: 1 }]);
    // A body that starts with "-" and a wrong-typed web flag change nothing.
    assert.deepEqual(
      await client.request("api", {
        path: "_apis/wit/wiql",
        method: "POST",
        body: '{"query": "-x"}',
        cwd: world.repo,
        web: "yes",
        json: true,
      }),
      { workItems: [] },
    );
    await server.end();

    const sent = world.requests();
    assert.equal(sent.length, 5);
    assert.equal(sent[0].path, "/fabrikam/Fiber%20Project/_apis/projects");
    assert.deepEqual(sent.slice(1, 4).map((r) => r.path), ["/contoso/_apis/slow", "/contoso/_apis/slow", "/contoso/_apis/slow"]);
    assert.equal(sent[4].body, '{"query": "-x"}');
  });

  test("maps every failure to its JSON-RPC error", async () => {
    world.routes([{ method: "GET", path: "/fabrikam/_apis/gone", status: 404, json: { message: "No such thing." } }]);
    const server = new LineServer(world, "rpc");
    const client = connect(server);

    let error = await rejection(client.request("Status"));
    assert.equal(error.code, -32601);
    assert.equal(error.message, 'Unknown method "Status".');
    error = await rejection(client.request("daemon.run"));
    assert.equal(error.code, -32601);

    error = await rejection(client.request("view", { idOrUrl: null }));
    assert.equal(error.code, -32000);
    assert.deepEqual(error.data, { kind: "user", exitCode: 1, hints: [] });
    assert.match(error.message, /^error: the following required arguments were not provided:\n {2}<ID_OR_URL>\n/);

    error = await rejection(client.request("api", { path: "/_apis/gone", org: "fabrikam" }));
    assert.equal(error.code, -32000);
    assert.equal(error.data.kind, "not_found");
    assert.equal(error.data.exitCode, 2);

    error = await rejection(client.request("api", { path: "_apis/x", method: "POST", body: "-", cwd: world.repo }));
    assert.equal(error.message, "No body given — pass it as a param.");
    assert.equal(error.data.kind, "user");
    await server.end();
  });

  test("never signs in: the error says so, and auth.status answers with its JSON", async () => {
    world.az({ signed_in: [] });
    try {
      const server = new LineServer(world, "rpc");
      const client = connect(server);
      const error = await rejection(client.request("api", { path: "/_apis/connectionData", org: "fabrikam" }));
      assert.equal(error.code, -32000);
      assert.equal(error.data.exitCode, 3);
      const status = await client.request("auth.status", { cwd: world.repo });
      assert.equal(status.signedIn, false);
      assert.equal(status.via, "in-process");
      await server.end();
      assert.ok(!world.azCalls().some((args) => args[0] === "login"), JSON.stringify(world.azCalls()));
    } finally {
      world.az({ signed_in: [""], account: "ada@example.com", default_tenant: "tenant-1" });
    }
  });

  test("unreadable lines, notifications and the end of input", async () => {
    world.routes([{ method: "GET", path: "/fabrikam/_apis/late", json: "late", delay: 0.3 }]);
    const before = world.requests().length;
    const server = new LineServer(world, "rpc");
    server.send("\n  \t\r\n[]\n5\n");
    server.send('{"jsonrpc":"2.0","method":"api","params":{"path":"/_apis/late","org":"fabrikam"}}\n');
    server.send('{"jsonrpc":"2.0","id":"x","method":"api","params":{"path":"/_apis/late","org":"fabrikam"}}\r\n');
    // The last line has no line feed, and input ends while requests run.
    server.send('{"id":null,"method":"rpc.methods","params":[1]}');
    const exit = await server.end();
    assert.deepEqual(exit, { code: 0, signal: null });
    const parseError = '{"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}}';
    assert.deepEqual(server.lines.slice(0, 2), [parseError, parseError]);
    const rest = server.lines.slice(2).map((line) => JSON.parse(line));
    assert.equal(rest.length, 2, "the notification gets no answer");
    assert.deepEqual(rest.map((r) => r.id).sort(), [null, "x"].sort());
    assert.equal(rest.find((r) => r.id === "x").result, "late");
    assert.equal(world.requests().length - before, 2, "the notification ran its command");
  });

  test("ends with code 0 when its output is closed", async () => {
    const server = new LineServer(world, "rpc");
    server.child.stdout.destroy();
    server.send('{"id":1,"method":"rpc.methods"}\n');
    assert.deepEqual(await server.exited, { code: 0, signal: null });
  });
});
