// `pageProbe(params)` runs inside the page, in WebKit and in Chromium alike (it is sent as its
// source text, so it uses nothing from this module); params = { server, username, password,
// expectOpen, query, reps }. Signs in through the form, then times, with layout forced at the
// end of each:
// - render: a full render (the filter button "待办" re-renders the whole root when clicked);
// - renderFloor: assigning the very markup that render left to a bare copy of the root put in
//   its place (so the root itself, with its handlers and kept elements, is left as it was);
// - narrow / widen: a search keystroke that types `query` into the empty box / erases it again;
// - narrowFloor / widenFloor: the same for the list area's markup after each, on a bare copy of
//   the list area put in its place (narrow first, then widen on that copy).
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
  // Each floor replaces the element it times with a bare copy and puts the element back after,
  // so the page's own elements and handlers are the same before and after it.
  const floor = (live, markup) => {
    const twin = live.cloneNode(false);
    const ms = timed(() => {
      live.replaceWith(twin);
      twin.innerHTML = markup;
    });
    return { ms, twin };
  };
  let markup = "";
  for (let i = 0; i < params.reps; i++) {
    result.render.push(timed(() => app.querySelector('[data-filter="open"]').click()));
    markup = app.innerHTML;
    await settle();
    const { ms, twin } = floor(app, markup);
    result.renderFloor.push(ms);
    await settle();
    twin.replaceWith(app);
    layout();
    await settle();
  }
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
    const live = list();
    const { ms, twin } = floor(live, narrowMarkup);
    result.narrowFloor.push(ms);
    await settle();
    result.widenFloor.push(timed(() => (twin.innerHTML = widenMarkup)));
    await settle();
    twin.replaceWith(live);
    layout();
    await settle();
  }
  result.focusKept = document.activeElement === search;
  return result;
}
