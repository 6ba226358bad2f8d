// The one condition wait of the test suites, and its twin for scripts that run inside the page
// (quvira-webkit-run cannot import modules into the page script).

/** Resolves once `check()` (sync or async) is truthy, with its value; fails after `timeout`. */
export async function until(check, { timeout = 5000, interval = 20, message = "condition" } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${message}`);
    await new Promise((resolve) => setTimeout(resolve, interval));
  }
}

/** Source of `until(check, what, ms = 30000)` for a page script. */
export const PAGE_UNTIL = `const until = async (check, what, ms = 30000) => {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
};`;
