// The harness itself: a test fails when a route it scripted was never asked
// for, or when a request reached no route.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import tls from "node:tls";
import { World } from "./harness.js";

// The status of a GET to dev.azure.com through the fake's proxy.
function get(world, target) {
  return new Promise((resolve, reject) => {
    const proxy = new URL(world.env.HTTPS_PROXY);
    const tunnel = http.request({ host: proxy.hostname, port: proxy.port, method: "CONNECT", path: "dev.azure.com:443" });
    tunnel.on("error", reject);
    tunnel.on("connect", (_, socket) => {
      const secure = tls.connect({ socket, servername: "dev.azure.com", ca: fs.readFileSync(world.env.SSL_CERT_FILE) });
      const request = https.get({ host: "dev.azure.com", path: target, createConnection: () => secure }, (answer) => {
        answer.resume();
        answer.on("end", () => {
          secure.destroy();
          resolve(answer.statusCode);
        });
      });
      request.on("error", reject);
    });
    tunnel.end();
  });
}

describe("the agent harness", () => {
  let world;
  before(async () => {
    world = await World.create();
  });
  after(async () => {
    await world.close();
  });

  test("names each route never asked for and each request no route answered, once", async () => {
    world.routes([
      { method: "GET", path: "/org/a" },
      { method: "POST", path: "/org/b" },
      { method: "GET", path: "/org/gone", status: 404 },
    ]);
    assert.equal(await get(world, "/org/a"), 200);
    assert.equal(await get(world, "/org/gone"), 404);
    assert.equal(await get(world, "/org/c?x=1"), 404);
    assert.throws(() => world.verifyRoutes(), {
      message: "routes never asked for: POST /org/b\nrequests no route answered (each got a 404): GET /org/c?x=1",
    });
    world.verifyRoutes();

    // Requests are checked even when no routes were scripted since the last check.
    assert.equal(await get(world, "/org/stray"), 404);
    assert.throws(() => world.verifyRoutes(), {
      message: "requests no route answered (each got a 404): GET /org/stray",
    });
    world.routes([]);
  });
});
