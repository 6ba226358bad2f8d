// The parts of the page the suites find and use again and again, each named once, so a changed
// selector is changed here.

/** Locators and steps on `page` (a Playwright page showing the app). */
export function quviraPage(page) {
  return {
    loginForm: page.locator("#login-form"),
    captureBox: page.locator("#capture-text"),
    search: page.locator("#search"),
    /** The title of a listed to-do holding `text`. */
    heading: (text) => page.locator(".todo h3", { hasText: text }),
    /** The card of the to-do with server id `id`. */
    card: (id) => page.locator(`article.todo[data-open="${id}"]`),
    /** The text of the first status line. */
    statusText: () => page.locator(".status").first().textContent(),
    /** Waits for a status line whose whole text matches `text` (a RegExp source). */
    statusIs: (text) =>
      page
        .locator("p.status")
        .filter({ hasText: new RegExp(`^${text}$`) })
        .waitFor(),
    /** Opens the "更多" menu and chooses the item `name` (its data-menu value). */
    async choose(name) {
      await page.locator("#more").click();
      await page.locator(`[data-menu="${name}"]`).click();
    },
  };
}
