// The set-up page-test files share: one Chromium, the to-do test server and the page server for
// the whole file, an empty to-do server before each test, and the apps a test keeps checked for
// script errors and closed after it.

import assert from "node:assert/strict";
import { after, afterEach, beforeEach } from "node:test";
import { launchChromium, servePages } from "./harness.mjs";
import { startTodoServer } from "./todo-server.mjs";

/**
 * Starts what a page-test file uses and registers its hooks; await it once at the top of the
 * file. Options: `settings` (build settings for the page server, or a function of the to-do
 * server that gives them), `reset` (true: each test starts with an empty to-do server).
 * `keep(app)` hands an app to the running test's end: it must have logged no script errors,
 * and it is closed unless the test has closed it already.
 */
export async function usePageSuite({ settings = {}, reset = true } = {}) {
  const opened = [];
  const closeAll = () => Promise.all(opened.map((resource) => resource.close()));
  const start = async (open) => {
    const resource = await open();
    opened.push(resource);
    return resource;
  };
  let server;
  let browser;
  let pages;
  try {
    server = await start(startTodoServer);
    browser = await start(launchChromium);
    const chosen = typeof settings === "function" ? settings(server) : settings;
    pages = await start(() => servePages({ settings: chosen }));
  } catch (error) {
    await closeAll();
    throw error;
  }
  after(closeAll);
  if (reset) beforeEach(() => server.reset());

  const kept = new Set();
  afterEach(async () => {
    const apps = [...kept];
    kept.clear();
    for (const app of apps) await app.close();
    for (const app of apps) assert.deepEqual(app.errors, [], "no script errors");
  });
  function keep(app) {
    const close = app.close;
    app.close = () => {
      kept.delete(app);
      return close();
    };
    kept.add(app);
    return app;
  }

  return { browser, server, pages, keep };
}
