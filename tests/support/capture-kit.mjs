// Helpers shared by the capture, clipboard-offer and image-import page tests: a signed-in
// workspace against the to-do test server, the ingest log, and a way to keep one request
// in flight until the test lets it go.

import { createFakeHost, openApp } from "./harness.mjs";

/** Polls `predicate` in Node until it holds. */
export async function waitUntil(predicate, { timeout = 5000, what = "condition" } = {}) {
  const end = Date.now() + timeout;
  while (!predicate()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

/**
 * Opens the page already signed in as a fresh user of `server`: the token sits in the fake
 * host's secrets and the server address in page storage, as after an earlier sign-in.
 * Resolves once the start-up list load has ended with its clipboard read.
 */
export async function openSignedIn(
  browser,
  { server, pages, username = "ann", todos = [], clipboard = "", localStorage = {} },
) {
  const { token } = server.createUser({ username });
  const added = todos.map((todo) => server.addTodo(username, todo));
  const host = createFakeHost();
  host.secrets.set("token", token);
  host.clipboard = clipboard;
  const app = await openApp(browser, {
    pages,
    host,
    localStorage: { "quvira.server": server.url, ...localStorage },
  });
  await waitUntil(() => host.callsOf("read_clipboard").some((call) => call.settled !== null), {
    what: "the start-up clipboard read",
  });
  await app.page.locator("#capture-text").waitFor();
  return { ...app, token, todos: added };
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

/** The text of the status line (the list view has one). */
export function statusText(page) {
  return page.locator(".status").first().textContent();
}
