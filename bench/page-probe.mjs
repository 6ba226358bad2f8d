// `pageProbe(params)` runs inside the page, in WebKit and in Chromium alike (it is sent as its
// source text, so it uses nothing from this module); params = { server, username, password,
// expectOpen, query, reps }. Signs in through the form, then times, with layout forced at the
// end of each:
// - render: a full render (the filter button "待办" re-renders the whole root when clicked);
// - renderFloor: assigning the very markup that render left to the root with innerHTML;
// - narrow / widen: a search keystroke that types `query` into the empty box / erases it again;
// - narrowFloor / widenFloor: assigning the list area's markup after each to the list area.
// Returns the times in milliseconds and a few counts that show the page did the real work.

export async function pageProbe(params) {
  const app = document.getElementById("app");
  const settle = () =>
    new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
  const layout = () => document.body.offsetHeight;
  const timed = (work) => {
    const start = performance.now();
    work();
    layout();
    return performance.now() - start;
  };
  const cards = (root) => root.querySelectorAll("article.todo").length;

  const waitFor = async (ready, what) => {
    const deadline = performance.now() + 60000;
    while (!ready()) {
      if (performance.now() > deadline) throw new Error(`timed out waiting for ${what}`);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  };
  // The page renders once its stored secrets are read, which may be after the load; a session
  // left by an earlier run is ended first.
  const logout = () => document.querySelector('[data-menu="logout"]');
  await waitFor(() => document.getElementById("login-form") || logout(), "the first render");
  logout()?.click();
  await waitFor(() => document.getElementById("login-form"), "the sign-in form");
  const form = document.getElementById("login-form");
  form.elements.server.value = params.server;
  form.elements.username.value = params.username;
  form.elements.password.value = params.password;
  form.requestSubmit();
  await waitFor(() => cards(app) === params.expectOpen, `${params.expectOpen} cards`);
  await settle();

  const result = {
    cards: cards(app),
    render: [],
    renderFloor: [],
    narrow: [],
    narrowFloor: [],
    widen: [],
    widenFloor: [],
  };
  // The floor's copy has no handlers, so the next render is started from the button of the last
  // real render: its handler re-renders the root whether or not the button is still shown.
  let chip = app.querySelector('[data-filter="open"]');
  let markup = "";
  for (let i = 0; i < params.reps; i++) {
    result.render.push(timed(() => chip.click()));
    markup = app.innerHTML;
    chip = app.querySelector('[data-filter="open"]');
    await settle();
    result.renderFloor.push(timed(() => (app.innerHTML = markup)));
    await settle();
  }
  chip.click();
  layout();
  await settle();
  result.markupBytes = markup.length;

  const search = document.getElementById("search");
  search.focus();
  const type = (value) => {
    search.value = value;
    search.dispatchEvent(new Event("input", { bubbles: true }));
  };
  const list = () => app.querySelector(".list");
  let narrowMarkup = "";
  let widenMarkup = "";
  for (let i = 0; i < params.reps; i++) {
    result.narrow.push(timed(() => type(params.query)));
    narrowMarkup = list().innerHTML;
    result.narrowCards = cards(list());
    await settle();
    result.widen.push(timed(() => type("")));
    widenMarkup = list().innerHTML;
    await settle();
    result.narrowFloor.push(timed(() => (list().innerHTML = narrowMarkup)));
    await settle();
    result.widenFloor.push(timed(() => (list().innerHTML = widenMarkup)));
    await settle();
  }
  result.focusKept = document.activeElement === search;
  return result;
}
