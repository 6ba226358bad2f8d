// Opens the page already signed in to the to-do test server with a given list, the way a
// returning user starts it: the server address in page storage, the token in the secret store.

import { createFakeHost, openApp, waitForRequest } from "./harness.mjs";

export const USER = "ann";

/**
 * Resets `server`, creates the user with `todos` and opens the workspace once the list has
 * loaded. `options` go to openApp. Resolves with the openApp result plus `ids` (server ids of
 * `todos`, in order) and `token`.
 */
export async function openWorkspace(browser, server, todos = [], options = {}) {
  server.reset();
  const { token } = server.createUser({ username: USER, displayName: "安" });
  const ids = todos.map((todo) => server.addTodo(USER, todo).id);
  const host = createFakeHost();
  host.secrets.set("token", token);
  const app = await openApp(browser, {
    host,
    ...options,
    localStorage: {
      "quvira.server": server.url,
      "quvira.user": USER,
      "quvira.display": "安",
      ...options.localStorage,
    },
  });
  try {
    await app.page.evaluate(async () => {
      window.quvira = await import("./app.js?v=3");
    });
    await waitForCall(server, (entry) => entry.method === "GET" && entry.path === "/api/todos");
    await app.page.waitForFunction(
      (count) => window.quvira.state.todos.length === count && document.querySelector(".shell"),
      ids.length,
    );
  } catch (error) {
    await app.close();
    throw error;
  }
  return { ...app, ids, token };
}

/** waitForRequest with room for a slow, shared machine. */
export function waitForCall(server, predicate) {
  return waitForRequest(server, predicate, { timeout: 20000 });
}

/** Requests the page sent to the server (no preflights) with this method and path. */
export function callsTo(server, method, path) {
  return server
    .calls()
    .filter((entry) => entry.method === method && (path === undefined || entry.path === path));
}
