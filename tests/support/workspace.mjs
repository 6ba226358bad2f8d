// Opens the page already signed in to the to-do test server with a given list, the way a
// returning user starts it (through openSignedIn), with the page's module at window.quvira.

import { waitForRequest } from "./harness.mjs";
import { openSignedIn } from "./page-session.mjs";

export const USER = "ann";

/**
 * Resets `server`, creates the user with `todos` and opens the workspace once the list has
 * loaded. `options` go to openSignedIn. Resolves with its result plus `ids` (server ids of
 * `todos`, in order).
 */
export async function openWorkspace(browser, server, todos = [], options = {}) {
  server.reset();
  const { token } = server.createUser({ username: USER, displayName: "安" });
  const ids = todos.map((todo) => server.addTodo(USER, todo).id);
  const app = await openSignedIn(browser, server, {
    ...options,
    username: USER,
    token,
    waitForLoad: false,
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
  return { ...app, ids };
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
