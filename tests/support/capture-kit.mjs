// Helpers shared by the capture, clipboard-offer and image-import page tests: a signed-in
// workspace against the to-do test server, the ingest log, and a way to keep one request
// in flight until the test lets it go.

import { createFakeHost } from "./harness.mjs";
import { openSignedIn } from "./page-session.mjs";
import { until } from "./until.mjs";

/**
 * Opens the page as a returning user "ann" of `server` who already has `todos`, with `clipboard`
 * on the fake host's clipboard. Resolves once the start-up list load has ended with its
 * clipboard read answered and the capture box is on screen.
 */
export async function openWorkspace(browser, { server, pages, todos = [], clipboard = "" }) {
  const { token } = server.createUser({ username: "ann", password: "secret1" });
  for (const todo of todos) server.addTodo("ann", todo);
  const host = createFakeHost();
  host.clipboard = clipboard;
  const app = await openSignedIn(browser, server, { pages, host, token });
  try {
    await until(() => host.callsOf("read_clipboard").some((call) => call.settled !== null), {
      message: "the start-up clipboard read",
    });
    await app.page.locator("#capture-text").waitFor();
  } catch (error) {
    await app.close();
    throw error;
  }
  return app;
}

/** The bodies of the ingest requests the server has received, in order. */
export function ingestBodies(server) {
  return server
    .calls()
    .filter((entry) => entry.method === "POST" && entry.path === "/api/ingest")
    .map((entry) => entry.json);
}

/**
 * Holds the next request for `method` whose path matches `path` (a string or a RegExp) before
 * it leaves the browser; every other request passes. `held()` resolves once it is held;
 * `release()` lets it go on to the server.
 */
export async function holdNextRequest(page, method, path, { timeout = 5000 } = {}) {
  let resolveHeld;
  const held = new Promise((resolve) => {
    resolveHeld = resolve;
  });
  let taken = false;
  const fits = (pathname) => (path instanceof RegExp ? path.test(pathname) : pathname === path);
  const handler = (route) => {
    const request = route.request();
    if (taken || request.method() !== method || !fits(new URL(request.url()).pathname))
      return route.continue();
    taken = true;
    resolveHeld(route);
  };
  await page.route("**/api/**", handler);
  const heldInTime = () => {
    let timer;
    const late = new Promise((_, reject) => {
      timer = setTimeout(
        () => reject(new Error(`no ${method} ${path} within ${timeout} ms`)),
        timeout,
      );
    });
    return Promise.race([held, late]).finally(() => clearTimeout(timer));
  };
  return {
    held: heldInTime,
    async release() {
      const route = await heldInTime();
      await route.continue();
      await page.unroute("**/api/**", handler);
    },
  };
}
