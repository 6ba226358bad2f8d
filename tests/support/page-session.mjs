// Shortcuts for page tests that start from a session: the one way to open a signed-in page,
// and a restart with chosen page storage and secrets.

import { createFakeHost, openApp } from "./harness.mjs";
import { until } from "./until.mjs";

/** The page's live state record (a copy). */
export function pageState(page) {
  return page.evaluate(async () => {
    const { state } = await import("./app.js?v=3");
    return JSON.parse(JSON.stringify(state));
  });
}

/** Number of list loads that have finished: each one ends by asking the host for the clipboard. */
export function loadsDone(host) {
  return host.callsOf("read_clipboard").length;
}

/**
 * Opens the page as a returning user of `server`: the account `username` (created when missing)
 * with a fresh token in the fake host and its identity in page storage. Waits for the first list
 * load to finish. Extra `localStorage` entries and `secrets` override the defaults.
 */
export async function openSignedIn(browser, server, options = {}) {
  const username = options.username ?? "ann";
  let user = server.userOf(username);
  let token;
  if (user) {
    token = options.token;
  } else {
    ({ token, user } = server.createUser({
      username,
      password: options.password ?? "secret1",
      displayName: options.displayName ?? "",
      ai: options.ai,
    }));
  }
  if (!token) throw new Error("openSignedIn: pass the token of an existing account");
  const host = options.host ?? createFakeHost();
  host.secrets.set("token", token);
  for (const [name, value] of Object.entries(options.secrets ?? {})) host.secrets.set(name, value);
  const app = await openApp(browser, {
    ...options,
    host,
    localStorage: {
      "quvira.server": server.url,
      "quvira.user": user.username,
      "quvira.userId": user.id,
      "quvira.display": user.displayName,
      ...options.localStorage,
    },
  });
  if (options.waitForLoad ?? true) {
    try {
      await until(() => loadsDone(host) > 0, { message: "the first list load" });
    } catch (error) {
      await app.close();
      throw error;
    }
  }
  return { ...app, token, user };
}

/**
 * Starts the page again in the same context with exactly `storage` in page storage (the
 * fake host's secrets stay as they are). Runs `beforeReload` first, e.g. to add routes.
 */
export async function restart(app, storage = {}, { beforeReload } = {}) {
  await app.page.evaluate((entries) => {
    localStorage.clear();
    for (const [name, value] of Object.entries(entries)) localStorage.setItem(name, value);
  }, storage);
  if (beforeReload) await beforeReload(app);
  await app.page.reload();
}
