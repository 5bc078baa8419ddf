// `zelk mcp` driven by the Model Context Protocol SDK's own client.
import { test, describe, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { McpError } from "@modelcontextprotocol/sdk/types.js";
import { World, LineServer, ZELK_BIN } from "./harness.js";

async function connect(world) {
  const transport = new StdioClientTransport({
    command: ZELK_BIN,
    args: ["mcp"],
    env: world.env,
    cwd: world.elsewhere,
    stderr: "pipe",
  });
  const client = new Client({ name: "zelk-agent-tests", version: "1.0.0" });
  await client.connect(transport);
  return client;
}

function toolText(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, "text");
  return result.content[0].text;
}

describe("zelk mcp", () => {
  let world;
  let client;
  before(async () => {
    world = await World.create();
    client = await connect(world);
  });
  after(async () => {
    await client.close();
    await world.close();
  });
  // A test fails when a route it scripted was never asked for.
  afterEach(() => world.verifyRoutes());

  test("introduces itself and lists eleven tools", async () => {
    assert.deepEqual(client.getServerVersion(), { name: "zelk", version: "0.3.0" });
    assert.match(client.getInstructions(), /^zelk is Azure DevOps for the repo you are in/);
    assert.deepEqual(client.getServerCapabilities(), { tools: {} });
    assert.deepEqual(await client.ping(), {});

    const { tools } = await client.listTools();
    assert.deepEqual(
      tools.map((t) => t.name),
      [
        "status",
        "view",
        "summarize",
        "search_work_items",
        "create_work_item",
        "link_work_items",
        "create_pull_request",
        "update_pull_request",
        "review_thread",
        "pipeline_log",
        "azure_devops_api",
      ],
    );
    const status = tools[0];
    assert.deepEqual(Object.keys(status.inputSchema.properties), ["cwd", "org", "project"]);
    assert.equal(status.inputSchema.required, undefined);
    assert.deepEqual(tools[1].inputSchema.required, ["id"]);
  });

  test("a tool call runs its command in the folder it names", async () => {
    world.routes([
      { method: "GET", path: "/fabrikam/Fiber%20Project/_apis/projects", json: { count: 1, value: [{ id: "p" }] } },
      { method: "GET", path: "/fabrikam/_apis/text", body: "plain words", headers: { "content-type": "text/plain" } },
    ]);
    const result = await client.callTool({
      name: "azure_devops_api",
      arguments: { path: "_apis/projects", cwd: world.repo },
    });
    assert.equal(result.isError, undefined);
    assert.deepEqual(JSON.parse(toolText(result)), { count: 1, value: [{ id: "p" }] });

    // A command whose JSON is a string gives that string itself.
    const text = await client.callTool({ name: "azure_devops_api", arguments: { path: "/_apis/text", org: "fabrikam" } });
    assert.equal(toolText(text), "plain words");
  });

  test("failures come back as tool results, unknown tools as errors", async () => {
    let result = await client.callTool({ name: "view", arguments: {} });
    assert.equal(result.isError, true);
    let body = JSON.parse(toolText(result));
    assert.deepEqual(Object.keys(body), ["error", "kind", "exitCode", "hints"]);
    assert.equal(body.kind, "user");
    assert.equal(body.exitCode, 1);

    result = await client.callTool({ name: "review_thread", arguments: { pr: 7 } });
    assert.deepEqual(JSON.parse(toolText(result)), {
      error: "Pass text to start a thread, or a thread to act on.",
      kind: "user",
      exitCode: 1,
      hints: [],
    });

    // A fresh server: this one's backend already holds a token.
    world.az({ signed_in: [] });
    const signedOut = await connect(world);
    try {
      result = await signedOut.callTool({ name: "azure_devops_api", arguments: { path: "/_apis/x", org: "fabrikam" } });
      assert.equal(result.isError, true);
      body = JSON.parse(toolText(result));
      assert.equal(body.exitCode, 3);
      assert.ok(!world.azCalls().some((args) => args[0] === "login"), "the server never signs in");
    } finally {
      await signedOut.close();
      world.az({ signed_in: [""], account: "ada@example.com", default_tenant: "tenant-1" });
    }

    await assert.rejects(client.callTool({ name: "no_such_tool", arguments: {} }), (error) => {
      assert.ok(error instanceof McpError);
      assert.equal(error.code, -32602);
      assert.match(error.message, /Unknown tool "no_such_tool"\./);
      return true;
    });
  });

  test("answers protocol versions and unknown methods as the protocol says", async () => {
    const server = new LineServer(world, "mcp");
    server.send('{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}}\n');
    server.send('{"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"1999-01-01"}}\n');
    server.send('{"jsonrpc":"2.0","method":"notifications/initialized"}\n');
    server.send('{"jsonrpc":"2.0","id":3,"method":"resources/list"}\n');
    await server.end();
    const byId = Object.fromEntries(server.lines.map((line) => JSON.parse(line)).map((r) => [r.id, r]));
    assert.equal(server.lines.length, 3);
    assert.equal(byId[1].result.protocolVersion, "2025-03-26");
    assert.equal(byId[2].result.protocolVersion, "2025-06-18");
    assert.deepEqual(byId[3].error, { code: -32601, message: "Method not found: resources/list" });
  });
});
