// Quvira page: all client logic. One state record; every change ends in render() or refreshList().

// ---- build settings (cmake -DQUVIRA_PUBLIC_SERVER=... etc. replace these values; see README) ----
const PUBLIC_SERVER = "http://localhost:40400";
const PUBLIC_IP = "192.0.2.40";
const DEFAULT_AI_BASE_URL = "https://api.x.ai/v1";
const GITHUB_API = "https://api.github.com";
// ---- end of build settings ----

const PUBLIC_HOST = new URL(PUBLIC_SERVER).hostname;
const DEFAULT_AI_MODEL = "grok-4.7";
const DESKTOP_VERSION = "1.4.9";
const GITHUB_LATEST = `${GITHUB_API}/repos/lantre/quvira/releases/latest`;

// ===== State and persistence =====

const storedServer = localStorage.getItem("quvira.server");

const state = {
  server: normalizeServer(storedServer),
  token: "",
  username: stored("quvira.user"),
  userId: stored("quvira.userId"),
  displayName: stored("quvira.display"),
  ai: {
    baseUrl: stored("quvira.aiUrl") || DEFAULT_AI_BASE_URL,
    model: stored("quvira.aiModel") || DEFAULT_AI_MODEL,
    apiKey: "",
  },
  todos: [],
  filter: "open",
  query: "",
  view: "list",
  parsed: [],
  editingId: null,
  undo: null,
  clipboardOffer: null,
  capture: "",
  expandedId: null,
  loadFailed: false,
  loadedAt: 0,
  busy: false,
  sending: false,
  status: "",
  health: "",
  healthOk: null,
  update: "",
};

const app = document.getElementById("app");

// Secret writes run one after another so the value saved last for a name is the one that stays.
let secretQueue = Promise.resolve();

function stored(key) {
  return localStorage.getItem(key) ?? "";
}

function hostPresent() {
  return typeof window.quviraHost?.invoke === "function";
}

function withoutSlash(text) {
  return text.endsWith("/") ? text.slice(0, -1) : text;
}

function trimServer(value) {
  return withoutSlash(value == null ? "" : String(value).trim());
}

function normalizeServer(value) {
  const text = trimServer(value);
  if (!text) return PUBLIC_SERVER;
  let url;
  try {
    url = new URL(text);
  } catch {
    return PUBLIC_SERVER;
  }
  // Only addresses of the public server itself and the two development ports are replaced: a
  // server of one's own, on this machine or the home network, stays the server.
  const host = url.hostname;
  const replaced =
    url.port === "8787" || url.port === "18787" || host === PUBLIC_IP || host === PUBLIC_HOST;
  return replaced ? PUBLIC_SERVER : text;
}

// A token may only go back to the server that issued it. When the stored address is replaced by
// the public server and was not the public server already, the stored token belongs elsewhere.
function storedTokenUsable(value) {
  const text = trimServer(value);
  if (!text || normalizeServer(value) === text) return true;
  try {
    const host = new URL(text).hostname;
    return host === PUBLIC_HOST || host === PUBLIC_IP;
  } catch {
    return false;
  }
}

function storeSecret(name, value) {
  if (!hostPresent()) return;
  secretQueue = secretQueue
    .then(() => window.quviraHost.invoke("store_secret", { name, value }))
    .catch(() => {});
}

function saveSession() {
  localStorage.setItem("quvira.server", withoutSlash(state.server));
  localStorage.setItem("quvira.user", state.username);
  localStorage.setItem("quvira.userId", state.userId);
  localStorage.setItem("quvira.display", state.displayName);
  localStorage.setItem("quvira.aiUrl", state.ai?.baseUrl || "");
  localStorage.setItem("quvira.aiModel", state.ai?.model || "");
  storeSecret("token", state.token);
  storeSecret("aiKey", state.ai?.apiKey || "");
}

async function settleSecret(name, legacyKey, assign, usable = true) {
  if (!usable) {
    storeSecret(name, "");
    localStorage.removeItem(legacyKey);
    return;
  }
  if (hostPresent()) {
    try {
      assign(String((await window.quviraHost.invoke("load_secret", { name })) ?? ""));
    } catch {
      assign("");
    }
  }
  const legacy = localStorage.getItem(legacyKey);
  if (legacy) {
    assign(legacy);
    storeSecret(name, legacy);
  }
  localStorage.removeItem(legacyKey);
}

// ===== Server API =====

// Time limits of a request through api. An ingest waits longer than quvira-server's own limits
// for a model call, so a capture that the server goes on to store is never reported as timed out.
const REQUEST_LIMIT_MS = 30000;
const INGEST_LIMIT_MS = 60000;
const INGEST_PER_IMAGE_MS = 30000;
const TIMED_OUT = "请求超时";
const UNREACHABLE = "无法连接服务端";

function ingestLimit(payload) {
  const images = Array.isArray(payload?.images) ? payload.images.length : 0;
  return INGEST_LIMIT_MS + INGEST_PER_IMAGE_MS * images;
}

async function api(path, options = {}) {
  const headers = { ...(options.headers || {}) };
  if (state.token) headers.Authorization = `Bearer ${state.token}`;
  if (options.body !== undefined && !(options.body instanceof FormData)) {
    headers["Content-Type"] = "application/json";
  }
  // The limit covers the answer's body too: a server may send its head and then stall.
  const controller = new AbortController();
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    controller.abort();
  }, options.limitMs ?? REQUEST_LIMIT_MS);
  let response;
  let data;
  try {
    try {
      response = await fetch(`${withoutSlash(state.server)}${path}`, {
        method: options.method || "GET",
        body: options.body,
        headers,
        signal: controller.signal,
      });
    } catch {
      // The platform's own texts ("Failed to fetch", "Load failed") mean nothing to a user.
      throw new Error(timedOut ? TIMED_OUT : UNREACHABLE);
    }
    try {
      data = await response.json();
    } catch {
      if (timedOut) throw new Error(TIMED_OUT);
      data = {};
    }
  } finally {
    clearTimeout(timer);
  }
  if (data === null || typeof data !== "object") data = {};
  if (response.status === 401 && state.token && !path.startsWith("/api/auth/")) {
    state.token = "";
    state.todos = [];
    state.undo = null;
    saveSession();
  }
  if (!response.ok) throw new Error(data.error ? String(data.error) : "请求失败");
  return data;
}

// ===== Sign-in, registration and sign-out =====

function loginView() {
  const health = state.health
    ? `<p class="health ${healthClass()}">${escapeHtml(state.health)}</p>`
    : "";
  return `<main class="auth">
  <form class="panel card" id="login-form">
    <div class="brand">Quvira</div>
    <label class="field"><span>服务地址</span><input name="server" value="${escapeAttr(state.server)}" /></label>
    ${health}
    <label class="field"><span>显示名</span><input name="displayName" value="${escapeAttr(state.displayName)}" placeholder="注册时填写" /></label>
    <label class="field"><span>用户名</span><input name="username" value="${escapeAttr(state.username)}" placeholder="2 到 24 个字符" /></label>
    <label class="field"><span>密码</span><input name="password" type="password" placeholder="至少 6 位" /></label>
    <div class="row"><button class="btn" type="submit">登录</button><button class="ghost" type="button" id="register">注册并登录</button></div>
    <p class="status">${escapeHtml(state.status)}</p>
  </form>
</main>`;
}

async function auth(event, register) {
  event.preventDefault();
  const form = document.getElementById("login-form");
  const field = (name) => form.querySelector(`[name="${name}"]`)?.value ?? "";
  state.server = field("server").trim();
  state.username = field("username").trim();
  state.displayName = field("displayName").trim();
  const password = field("password");
  // A relative address would send the password to the page's own origin, which never answers.
  if (!isServerAddress(state.server)) {
    state.status = "服务地址要以 http:// 或 https:// 开头";
    render();
    return;
  }
  saveSession();
  state.status = register ? "正在注册…" : "正在登录…";
  render();
  try {
    const data = await api(register ? "/api/auth/register" : "/api/auth/login", {
      method: "POST",
      body: JSON.stringify({
        username: state.username,
        password,
        displayName: state.displayName,
      }),
    });
    if (typeof data.token !== "string" || !data.token) throw new Error("服务端没有给出登录凭据");
    const user = data.user || {};
    const previousId = state.userId;
    state.token = data.token;
    state.username = String(user.username ?? "");
    state.userId = String(user.id ?? "");
    state.displayName = String(user.displayName ?? "");
    if (user.ai) state.ai = user.ai;
    if (previousId && previousId !== state.userId) state.todos = [];
    saveSession();
    await loadTodos();
  } catch (error) {
    state.status = error.message;
    render();
  }
}

function isServerAddress(text) {
  try {
    const url = new URL(text);
    return (url.protocol === "http:" || url.protocol === "https:") && Boolean(url.hostname);
  } catch {
    return false;
  }
}

function signOut() {
  state.token = "";
  state.userId = "";
  state.todos = [];
  state.ai.apiKey = "";
  state.undo = null;
  state.loadFailed = false;
  state.loadedAt = 0;
  saveSession();
  state.view = "list";
  render();
}

// ===== Account settings =====

function accountView() {
  return `<div class="review">
  <div class="row"><button class="ghost" id="back">返回</button></div>
  <div class="card item-edit">
    <strong>${escapeHtml(state.displayName || state.username)}</strong>
    <p class="quiet">${escapeHtml(state.username)}</p>
    <label class="field"><span>显示名</span><input id="profile-name" value="${escapeAttr(state.displayName)}" /></label>
    <label class="field"><span>当前密码</span><input id="old-password" type="password" /></label>
    <label class="field"><span>新密码</span><input id="new-password" type="password" placeholder="留空则不修改" /></label>
    <label class="field"><span>模型接口</span><input id="ai-url" value="${escapeAttr(state.ai.baseUrl)}" /></label>
    <label class="field"><span>模型名</span><input id="ai-model" value="${escapeAttr(state.ai.model)}" /></label>
    <label class="field"><span>API Key</span><input id="ai-key" type="password" value="${escapeAttr(state.ai.apiKey)}" placeholder="xai-7fQ2…" /></label>
    <button class="btn" id="save-account">保存到账号</button>
    <p class="status">${escapeHtml(state.status)}</p>
  </div>
</div>`;
}

function openAccount() {
  state.view = "account";
  state.status = "";
  render();
}

async function saveAccount() {
  const value = (id) => document.getElementById(id)?.value ?? "";
  const displayName = value("profile-name").trim();
  const oldPassword = value("old-password");
  const newPassword = value("new-password");
  const ai = {
    baseUrl: value("ai-url").trim(),
    model: value("ai-model").trim(),
    apiKey: value("ai-key").trim(),
  };
  try {
    const data = await api("/api/me", {
      method: "PATCH",
      body: JSON.stringify({ displayName, ai }),
    });
    state.displayName = String(data.displayName ?? "");
    if (data.ai) state.ai = data.ai;
    if (newPassword) {
      await api("/api/auth/password", {
        method: "POST",
        body: JSON.stringify({ oldPassword, newPassword }),
      });
    }
    saveSession();
    state.status = "账号已更新";
  } catch (error) {
    state.status = error.message;
  }
  render();
}

// ===== List query =====

const NO_TIME = 9007199254740991;
const FILTER_TITLES = {
  open: "待办",
  today: "今天",
  must: "必须",
  overdue: "已过期",
  done: "已完成",
};

function hasTime(todo) {
  return typeof todo.timeMillis === "number" && todo.timeMillis !== 0;
}

function isDone(todo) {
  return typeof todo.completedAt === "number" && todo.completedAt !== 0;
}

// List loads in flight; a reload is not started beside one.
let listLoads = 0;

async function loadTodos() {
  let data;
  listLoads += 1;
  try {
    data = await api("/api/todos");
  } catch (error) {
    state.loadFailed = true;
    throw error;
  } finally {
    listLoads -= 1;
  }
  state.todos = Array.isArray(data.todos) ? data.todos : [];
  state.loadFailed = false;
  state.loadedAt = Date.now();
  render();
  offerClipboard();
}

// A list older than this is loaded again when the window gets the focus back, so to-dos made
// elsewhere show up.
const STALE_LIST_MS = 60000;

async function reloadTodos() {
  if (!state.token || listLoads) return;
  try {
    await loadTodos();
  } catch (error) {
    state.status = error.message;
    render();
  }
}

function listStale() {
  return state.loadFailed || Date.now() - state.loadedAt > STALE_LIST_MS;
}

function today(millis) {
  if (!millis) return false;
  const date = new Date(millis);
  const now = new Date();
  return (
    date.getFullYear() === now.getFullYear() &&
    date.getMonth() === now.getMonth() &&
    date.getDate() === now.getDate()
  );
}

function necessityRank(todo) {
  if (todo.necessity === "must") return 0;
  if (todo.necessity === "optional") return 2;
  return 1;
}

// Whether a time falls on the local today, with the day's bounds worked out once for a pass
// over the list.
function todayTest() {
  const now = new Date();
  const start = new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
  const end = new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1).getTime();
  return (millis) => Boolean(millis) && millis >= start && millis < end;
}

// The text a search looks in, per to-do: a to-do's fields never change in place (a reload
// brings new objects; a tick changes only completedAt), so it is made once.
const searchTexts = new WeakMap();

function searchText(todo) {
  let text = searchTexts.get(todo);
  if (text === undefined) {
    text = [todo.content, todo.location, todo.note, todo.timeText]
      .map((part) => (part == null ? "" : String(part)))
      .join(" ")
      .toLowerCase();
    searchTexts.set(todo, text);
  }
  return text;
}

function visibleTodos() {
  const query = state.query.toLowerCase();
  const now = Date.now();
  const isToday = todayTest();
  const kept = state.todos.filter((todo) => {
    if (query && !searchText(todo).includes(query)) return false;
    if (state.filter === "done") return isDone(todo);
    if (isDone(todo)) return false;
    if (state.filter === "today") return hasTime(todo) && isToday(todo.timeMillis);
    if (state.filter === "must") return todo.necessity === "must";
    if (state.filter === "overdue") return hasTime(todo) && todo.timeMillis < now;
    return true;
  });
  // Sort keys taken once per to-do rather than in every comparison.
  const keyed = kept.map((todo) => ({
    todo,
    done: Number(isDone(todo)),
    time: hasTime(todo) ? todo.timeMillis : NO_TIME,
    rank: necessityRank(todo),
  }));
  keyed.sort((a, b) => a.done - b.done || a.time - b.time || a.rank - b.rank);
  return keyed.map((entry) => entry.todo);
}

function filterCounts() {
  const now = Date.now();
  const isToday = todayTest();
  const counts = { open: 0, today: 0, must: 0, overdue: 0, done: 0 };
  for (const todo of state.todos) {
    if (isDone(todo)) {
      counts.done += 1;
      continue;
    }
    counts.open += 1;
    if (hasTime(todo) && isToday(todo.timeMillis)) counts.today += 1;
    if (todo.necessity === "must") counts.must += 1;
    if (hasTime(todo) && todo.timeMillis < now) counts.overdue += 1;
  }
  return counts;
}

// ===== Rendering =====

function render() {
  const focus = noteFocus();
  const list = app.querySelector(".list");
  const scroll = list ? { top: list.scrollTop, view: state.view, filter: state.filter } : null;
  place(app, state.token ? workspace() : loginView());
  if (!state.token) spareCards.clear();
  // Ticks and deletions re-render the whole page: the list stays where the user had scrolled; a
  // new filter or view starts at the top (the list element may be the one kept from before).
  const newList = app.querySelector(".list");
  if (newList && scroll) {
    const same = scroll.view === state.view && scroll.filter === state.filter;
    newList.scrollTop = same ? scroll.top : 0;
    drawNear();
  }
  restoreFocus(focus);
}

// Markup of the cards the last list template left out of its group; place() puts them in.
let groupCards = [];
// The markup each reusable card element was made from. A card whose markup is unchanged is kept
// as it is: neither parsed, styled nor laid out again. Cards with thumbnails are always new, so
// their images are fetched afresh, and a card whose checkbox was clicked is not reused.
const cardMarkup = new WeakMap();
// Cards the last fill took out of the list, kept until the next one: erasing a search brings
// them back.
let spareCards = new Map();

// Replaces the content of `root` with `html`. When the old and the new content both have the
// card group at the same place, the group and its ancestors stay the same elements and only
// their other children are replaced; then the group gets its cards.
function place(root, html) {
  const cards = groupCards;
  groupCards = [];
  const fresh = document.createRange().createContextualFragment(html);
  const newGroup = fresh.querySelector(".group");
  const oldGroup = root.querySelector(".group");
  const oldPath = oldGroup ? pathUp(oldGroup, root) : null;
  const newPath = newGroup ? pathUp(newGroup, fresh) : null;
  const same =
    oldPath &&
    newPath &&
    oldPath.length === newPath.length &&
    oldPath.every((node, i) => node.tagName === newPath[i].tagName);
  if (same) {
    oldPath.forEach((keep, i) => copyAttributes(newPath[i], keep));
    for (let i = 1; i <= oldPath.length; i += 1) {
      const parent = i < oldPath.length ? oldPath[i] : root;
      const model = i < newPath.length ? newPath[i] : fresh;
      replaceAround(parent, oldPath[i - 1], model, newPath[i - 1]);
    }
    fillGroup(oldGroup, cards);
  } else {
    if (oldGroup) retireCards(oldGroup);
    root.replaceChildren(fresh);
    if (newGroup) fillGroup(newGroup, cards);
  }
  releaseThumbs();
  drawNear();
}

// Gives `parent` the children of `model`, except that its child `keep` stays in place of
// `model`'s child `instead`.
function replaceAround(parent, keep, model, instead) {
  for (const node of [...parent.childNodes]) if (node !== keep) node.remove();
  const nodes = [...model.childNodes];
  const at = nodes.indexOf(instead);
  keep.before(...nodes.slice(0, at));
  keep.after(...nodes.slice(at + 1));
}

// The element and its ancestors up to (not including) `root`, innermost first.
function pathUp(element, root) {
  const path = [];
  for (let node = element; node && node !== root; node = node.parentNode) path.push(node);
  return path;
}

function copyAttributes(from, to) {
  for (const name of to.getAttributeNames()) if (!from.hasAttribute(name)) to.removeAttribute(name);
  for (const name of from.getAttributeNames()) {
    const value = from.getAttribute(name);
    if (to.getAttribute(name) !== value) to.setAttribute(name, value);
  }
}

function retireCards(group) {
  spareCards = new Map();
  for (const element of group.children) {
    const markup = cardMarkup.get(element);
    if (markup !== undefined) spareCards.set(markup, element);
  }
}

// Makes the group's children the given cards in order, reusing the elements of unchanged cards
// (in place where their order holds) and parsing the others in one go.
function fillGroup(group, cards) {
  if (showsCards(group, cards)) {
    spareCards = new Map();
    return;
  }
  const shown = new Map();
  for (const element of group.children) {
    const markup = cardMarkup.get(element);
    if (markup !== undefined) shown.set(markup, element);
  }
  const used = new Set();
  const elements = cards.map(({ markup, images }) => {
    if (images) return null;
    const element = shown.get(markup) ?? spareCards.get(markup);
    if (!element || used.has(element)) return null;
    used.add(element);
    return element;
  });
  const spare = new Map();
  for (const element of [...group.children]) {
    if (used.has(element)) continue;
    element.remove();
    const markup = cardMarkup.get(element);
    if (markup !== undefined) spare.set(markup, element);
  }
  spareCards = spare;
  const missing = cards.filter((_, i) => !elements[i]);
  if (missing.length) {
    const parsed = document
      .createRange()
      .createContextualFragment(missing.map((card) => card.markup).join("")).children;
    let next = 0;
    const images = [];
    cards.forEach((card, i) => {
      if (elements[i]) return;
      const element = parsed[next];
      next += 1;
      elements[i] = element;
      if (card.images) images.push(...element.querySelectorAll("[data-src]"));
      else cardMarkup.set(element, card.markup);
    });
    loadThumbs(images);
  }
  const long = elements.length > LONG_LIST;
  let cursor = group.firstElementChild;
  for (const element of elements) {
    if (element === cursor) cursor = cursor.nextElementSibling;
    else {
      if (long) element.classList.add("far");
      group.insertBefore(element, cursor);
    }
  }
}

// Whether the group already holds exactly these cards in this order: a render that changes no
// card then costs one pass over the list.
function showsCards(group, cards) {
  if (group.childElementCount !== cards.length) return false;
  let element = group.firstElementChild;
  for (const card of cards) {
    if (card.images || cardMarkup.get(element) !== card.markup) return false;
    element = element.nextElementSibling;
  }
  return true;
}

// A long list draws in full only the cards within a few screens of its view; the others are
// empty boxes of their last height (class "far"), so that a render or a search keystroke costs
// about what the screen shows rather than the whole list. Every card stays in the document, in
// order. Runs after each change of the list and on every scroll, before the frame is drawn.
const LONG_LIST = 200;
const NEAR_SCREENS = 2;
let nearCards = new Set();

function drawNear() {
  const list = app.querySelector(".list");
  const cards = list?.querySelector(".group")?.children ?? [];
  const near = new Set();
  if (cards.length && cards.length <= LONG_LIST) {
    for (const card of cards) {
      drawInFull(card);
      near.add(card);
    }
  } else if (cards.length) {
    const view = list.getBoundingClientRect();
    const top = view.top - view.height * NEAR_SCREENS;
    const bottom = view.bottom + view.height * NEAR_SCREENS;
    let first = 0;
    let past = cards.length;
    while (first < past) {
      const mid = (first + past) >> 1;
      if (cards[mid].getBoundingClientRect().bottom < top) first = mid + 1;
      else past = mid;
    }
    const inRange = (i) => i < cards.length && cards[i].getBoundingClientRect().top <= bottom;
    // Drawn cards may come out shorter than their boxes: draw more until the range is full.
    let end = first;
    while (inRange(end)) {
      const start = end;
      while (inRange(end)) end += 1;
      for (let i = start; i < end; i += 1) {
        drawInFull(cards[i]);
        near.add(cards[i]);
      }
    }
  }
  // The card holding the focus stays drawn, or the focus would be lost with its controls.
  const focused = document.activeElement?.closest?.("article.todo");
  if (focused && nearCards.has(focused)) near.add(focused);
  const leaving = [...nearCards].filter((card) => !near.has(card) && card.isConnected);
  const heights = leaving.map((card) => card.offsetHeight);
  leaving.forEach((card, i) => {
    card.style.height = `${heights[i]}px`;
    card.classList.add("far");
  });
  nearCards = near;
}

function drawInFull(card) {
  if (!card.classList.contains("far")) return;
  card.classList.remove("far");
  card.style.removeProperty("height");
}

// What has the focus before a render: a text field of the list view with its caret, or a card
// (the card itself or a control inside it) with its place in the list.
function noteFocus() {
  const focused = document.activeElement;
  const note = { id: focused?.id || "", caret: null, cardId: null, cardIndex: -1 };
  try {
    if (typeof focused?.selectionStart === "number") note.caret = focused.selectionStart;
  } catch {
    note.caret = null;
  }
  const card = focused?.closest?.("article.todo");
  if (card && app.contains(card)) {
    note.cardId = card.dataset.open;
    note.cardIndex = [...app.querySelectorAll("article.todo")].indexOf(card);
  }
  return note;
}

function restoreFocus(note) {
  if (note.id === "search" || note.id === "capture-text") {
    const element = document.getElementById(note.id);
    if (element) {
      element.focus();
      if (note.caret !== null && typeof element.setSelectionRange === "function") {
        element.setSelectionRange(note.caret, note.caret);
      }
    }
    return;
  }
  if (note.cardId === null) return;
  // The same card when it is still shown, else the one that took its place, else the one above.
  const cards = [...app.querySelectorAll("article.todo")];
  const card =
    cards.find((element) => element.dataset.open === note.cardId) ??
    cards[Math.min(note.cardIndex, cards.length - 1)];
  card?.focus();
}

function nameLine(openCount) {
  return `${escapeHtml(state.displayName || state.username)} · 未完成 ${openCount}`;
}

function statusLine() {
  return `<p class="status">${escapeHtml(state.status)}</p>`;
}

function workspace() {
  const counts = filterCounts();
  const health =
    state.health && state.healthOk === false
      ? `<p class="health bad">${escapeHtml(state.health)}</p>`
      : "";
  const update = state.update ? `<p class="quiet">${escapeHtml(state.update)}</p>` : "";
  let main;
  if (state.view === "review") main = reviewView();
  else if (state.view === "account") main = accountView();
  else main = listView(counts);
  return `<div class="shell">
  <aside class="side">
    <div><div class="brand">Quvira</div><p class="quiet">${nameLine(counts.open)}</p></div>
    <nav class="filters">${Object.keys(FILTER_TITLES)
      .map((id) => chip(id, FILTER_TITLES[id], counts[id]))
      .join("")}</nav>
    <div class="side-foot">
      ${health}${update}
      <button class="text-btn" id="more" type="button">更多</button>
      <div class="menu" id="menu" hidden>
        <button type="button" data-menu="new">详细新建</button>
        <button type="button" data-menu="image">导入图片</button>
        <button type="button" data-menu="account">账号与密码</button>
        <button type="button" id="probe">探活</button>
        <button type="button" id="check-update">检查更新</button>
        <button type="button" data-menu="refresh">刷新</button>
        <button type="button" data-menu="logout">退出登录</button>
      </div>
    </div>
    <input id="file" type="file" accept="image/*" hidden />
  </aside>
  <section class="main">${main}</section>
</div>`;
}

function listView(counts) {
  const offer = state.clipboardOffer
    ? `<div class="card undo"><span>剪贴板：${escapeHtml(state.clipboardOffer.text.slice(0, 80))}</span><span class="row"><button class="btn" id="clip-parse">记下</button><button class="text-btn" id="clip-ignore">忽略</button></span></div>`
    : "";
  const undo = state.undo
    ? `<div class="card undo"><span>已删除「${escapeHtml(state.undo.content)}」</span><button class="ghost" id="undo">撤销</button></div>`
    : "";
  return `<header class="page-head"><div><h1>${FILTER_TITLES[state.filter] || FILTER_TITLES.open}</h1><p class="quiet">${nameLine(counts.open)}</p></div></header>
<form class="top" id="capture">
  <textarea class="search capture" id="capture-text" rows="${captureRows(state.capture)}" placeholder="写一句或粘贴，回车记下">
${escapeHtml(state.capture)}</textarea>
  <button class="btn" type="submit"${state.sending ? " disabled" : ""}>${state.sending ? "记下中…" : "记下"}</button>
  <input class="search" id="search" placeholder="搜索" value="${escapeAttr(state.query)}" />
</form>
${offer}${undo}
<div class="list">${listArea('<div class="empty"><h2>这里还是空的</h2></div>')}${statusLine()}</div>`;
}

// When the last load failed, the list says so and offers a retry: an empty list would read as
// lost to-dos.
function listArea(emptyHtml) {
  const items = visibleTodos();
  if (!state.loadFailed) return groupedList(items, emptyHtml);
  const older = items.length ? '<p class="quiet">下面是上次加载的内容。</p>' : "";
  const notice = `<div class="empty"><h2>待办列表没能加载</h2>${older}<button class="btn" type="button" id="retry-load">重新加载</button></div>`;
  return notice + groupedList(items, "");
}

// The capture box is a text area so that a pasted list keeps its line breaks (the server makes
// one to-do per line); it grows with its lines up to a few.
function captureRows(text) {
  return Math.min(String(text ?? "").split("\n").length, 5);
}

function onCaptureKey(event) {
  // Enter sends, as in a one-line field; Shift+Enter starts a new line. An input method's own
  // Enter (choosing a candidate) is left to it.
  if (event.key !== "Enter" || event.shiftKey || event.isComposing || event.keyCode === 229) return;
  event.preventDefault();
  if (!state.sending) document.getElementById("capture")?.requestSubmit();
}

function searchList(value) {
  state.query = value;
  const list = app.querySelector(".list");
  if (!list) return;
  place(list, listArea('<div class="empty"><h2>没有匹配的待办</h2></div>') + statusLine());
}

function chip(id, text, count) {
  // Before any list has arrived the counts are unknown, not 0.
  const unknown = state.loadFailed && !state.loadedAt;
  const classes = ["nav"];
  if (id === state.filter) classes.push("active");
  if (id === "overdue" && count !== 0) classes.push("warn");
  return `<button class="${classes.join(" ")}" data-filter="${id}"><span>${text}</span><em>${unknown ? "–" : count}</em></button>`;
}

// The group is left empty here: place() fills it with these cards, reusing unchanged ones.
function groupedList(items, emptyHtml) {
  if (!items.length) return emptyHtml;
  const clock = { now: Date.now(), day: new Date().setHours(0, 0, 0, 0) };
  groupCards = items.map((todo) => ({
    markup: todoCard(todo, clock),
    images: imagePaths(todo).length > 0,
  }));
  return '<div class="group"></div>';
}

function imagePaths(todo) {
  if (Array.isArray(todo.imageUrls) && todo.imageUrls.length) return todo.imageUrls;
  return todo.imageUrl ? [todo.imageUrl] : [];
}

// A card's markup depends on the to-do, on the clock (lateness, the due hint, "今天"), on
// whether it is opened and on the server address of its thumbnails. A to-do's fields change in
// place only by a tick (completedAt), so the markup is kept per to-do with those inputs and is
// made again only when one of them differs.
const cardCache = new WeakMap();

function todoCard(todo, clock) {
  const late = !isDone(todo) && hasTime(todo) && todo.timeMillis < clock.now;
  const open = state.expandedId !== null && todo.id === state.expandedId;
  const hint = dueHint(todo.timeMillis);
  // Checked field by field: this runs for every card of every render.
  const cached = cardCache.get(todo);
  if (
    cached &&
    cached.completedAt === todo.completedAt &&
    cached.late === late &&
    cached.open === open &&
    cached.server === state.server &&
    cached.hint === hint &&
    // The due time's words ("今天", "明天", the date) change only with the day.
    cached.day === clock.day
  ) {
    return cached.markup;
  }
  const when = hasTime(todo) ? formatTime(todo.timeMillis) : todo.timeText;
  const markup = cardHtml(todo, { late, open, hint, when });
  cardCache.set(todo, {
    completedAt: todo.completedAt,
    late,
    open,
    server: state.server,
    hint,
    day: clock.day,
    markup,
  });
  return markup;
}

function cardHtml(todo, { late, open, hint, when }) {
  const done = isDone(todo);
  const must = todo.necessity === "must";
  const classes = ["todo"];
  if (done) classes.push("done");
  if (late) classes.push("late");
  if (must) classes.push("must");
  if (open) classes.push("open");
  const id = escapeAttr(todo.id);
  const meta = [hint, when, todo.location].filter((part) => part).join(" · ");
  const metaHtml = meta ? `<div class="meta${late ? " late" : ""}">${escapeHtml(meta)}</div>` : "";
  const note = todo.note ? `<p class="quiet">${escapeHtml(todo.note)}</p>` : "";
  const source =
    todo.sourceText && todo.sourceText !== todo.content
      ? `<p class="quiet">原文：${escapeHtml(todo.sourceText)}</p>`
      : "";
  const more = open
    ? `<div class="more">${note}${source}<button class="ghost slim" type="button" data-edit="${id}">编辑</button></div>`
    : "";
  const base = withoutSlash(state.server);
  const paths = imagePaths(todo);
  const thumbs = paths.length
    ? `<div class="thumbs">${paths
        .map((path) => `<img class="thumb" alt="" data-src="${escapeAttr(base + path)}" />`)
        .join("")}</div>`
    : "";
  return `<article class="${classes.join(" ")}" data-open="${id}" tabindex="0">
  <span class="mark"></span>
  <input type="checkbox" data-done="${id}"${done ? " checked" : ""} />
  <div>
    <h3>${escapeHtml(todo.content)}</h3>
    ${metaHtml}
    <div class="tags"><span class="tag">重要性 ${label("importance", todo.importance)}</span><span class="tag${must ? " must" : ""}">${label("necessity", todo.necessity)}</span></div>
    ${more}
  </div>
  <div>${thumbs}<button class="x" data-delete="${id}" title="删除">×</button></div>
</article>`;
}

function pad2(number) {
  return String(number).padStart(2, "0");
}

function formatTime(millis) {
  if (!millis) return "";
  const date = new Date(millis);
  const time = `${pad2(date.getHours())}:${pad2(date.getMinutes())}`;
  if (today(millis)) return `今天 ${time}`;
  const tomorrow = new Date();
  tomorrow.setDate(tomorrow.getDate() + 1);
  if (
    date.getFullYear() === tomorrow.getFullYear() &&
    date.getMonth() === tomorrow.getMonth() &&
    date.getDate() === tomorrow.getDate()
  ) {
    return `明天 ${time}`;
  }
  return `${date.getMonth() + 1}月${date.getDate()}日 ${time}`;
}

function dueHint(millis) {
  if (!millis) return "";
  const delta = millis - Date.now();
  const abs = Math.abs(delta);
  if (abs < 60000) return delta < 0 ? "刚刚到点" : "即将到点";
  if (abs >= 86400000) return "";
  const amount =
    abs < 3600000 ? `${Math.floor(abs / 60000)} 分钟` : `${Math.floor(abs / 3600000)} 小时`;
  return delta < 0 ? `已过期 ${amount}` : `还有 ${amount}`;
}

function label(kind, value) {
  if (kind === "importance") {
    if (value === "high") return "高";
    if (value === "low") return "低";
    return "中";
  }
  if (value === "must") return "必须";
  if (value === "optional") return "可选";
  return "应该";
}

// Object URLs of shown thumbnails; released once a later render has replaced their image.
const liveThumbs = new Map();

function releaseThumbs() {
  for (const [url, image] of liveThumbs) {
    if (!image.isConnected) {
      URL.revokeObjectURL(url);
      liveThumbs.delete(url);
    }
  }
}

function loadThumbs(images) {
  images.forEach(async (image) => {
    try {
      const response = await fetch(image.dataset.src, {
        headers: { Authorization: `Bearer ${state.token}` },
      });
      if (!response.ok) return;
      const blob = await response.blob();
      if (!image.isConnected) return;
      const url = URL.createObjectURL(blob);
      liveThumbs.set(url, image);
      image.src = url;
    } catch {
      // A thumbnail that cannot be fetched stays an empty frame.
    }
  });
}

const ESCAPES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

function escapeHtml(value) {
  if (!value) return "";
  return String(value).replace(/[&<>"']/g, (char) => ESCAPES[char]);
}

function escapeAttr(value) {
  return escapeHtml(value);
}

// ===== To-do actions =====

function findTodo(id) {
  return state.todos.find((todo) => todo.id === id);
}

function refreshList() {
  const list = app.querySelector(".list");
  if (!list || state.view !== "list") {
    render();
    return;
  }
  const focus = noteFocus();
  place(
    list,
    listArea(
      '<div class="empty"><h2>没有匹配的待办</h2><p class="quiet">在上面写一句，回车就会记下。</p></div>',
    ) + statusLine(),
  );
  restoreFocus(focus);
}

async function toggle(id, done) {
  const todo = findTodo(id);
  if (!todo || state.busy) return;
  const before = todo.completedAt;
  const completedAt = done ? Date.now() : null;
  todo.completedAt = completedAt;
  render();
  try {
    await api(`/api/todos/${id}`, { method: "PATCH", body: JSON.stringify({ completedAt }) });
  } catch (error) {
    state.status = error.message;
    try {
      await loadTodos();
    } catch {
      // Neither saved nor reloaded: the tick goes back to what the server last had, unless a
      // later tick has changed it since.
      const current = findTodo(id);
      if (current && current.completedAt === completedAt) current.completedAt = before;
      state.status = `没有保存：${error.message}`;
      render();
    }
  }
}

async function remove(id) {
  const todo = findTodo(id);
  if (!todo || state.busy) return;
  state.busy = true;
  try {
    await api(`/api/todos/${id}`, { method: "DELETE" });
    state.undo = todo;
    state.status = "已删除，可撤销";
    await loadTodos();
  } catch (error) {
    state.status = error.message;
    render();
  } finally {
    state.busy = false;
  }
}

const RESTORE_FIELDS = [
  "content",
  "timeMillis",
  "timeText",
  "location",
  "importance",
  "necessity",
  "note",
  "completedAt",
];

async function undoDelete() {
  const record = state.undo;
  if (!record) return;
  state.undo = null;
  // The id lets a server that keeps deleted to-dos for a while bring this one back whole
  // (images, source text, the same id); a server that ignores it makes a new one of the rest.
  const body = { id: record.id };
  for (const field of RESTORE_FIELDS) {
    if (field in record) body[field] = record[field];
  }
  try {
    await api("/api/todos", { method: "POST", body: JSON.stringify(body) });
  } catch (error) {
    // Keep the deleted to-do restorable, unless the session ended or a newer deletion took its place.
    state.status = error.message;
    if (state.token && !state.undo) state.undo = record;
    render();
    return;
  }
  state.status = "已恢复";
  try {
    await loadTodos();
  } catch (error) {
    state.status = error.message;
    render();
  }
}

// ===== Review and edit form =====

function openNew() {
  state.editingId = null;
  state.parsed = [{ content: "", importance: "medium", necessity: "should" }];
  state.view = "review";
  state.status = "";
  render();
}

function backToList() {
  state.view = "list";
  state.editingId = null;
  render();
}

function draftOf(element) {
  const card = element.closest("[data-index]");
  return card ? state.parsed[Number(card.dataset.index)] : undefined;
}

function reviewView() {
  const cards = state.parsed
    .map(
      (item, index) => `<div class="card item-edit" data-index="${index}">
    <strong>事项 ${index + 1}</strong>
    <label class="field"><span>内容</span><textarea data-field="content" rows="2">${escapeHtml(item.content)}</textarea></label>
    <label class="field"><span>时间</span><input data-field="time" type="datetime-local" step="1" value="${escapeAttr(item.time)}" /></label>
    <label class="field"><span>时间原文</span><input data-field="timeText" value="${escapeAttr(item.timeText)}" /></label>
    <label class="field"><span>地点</span><input data-field="location" value="${escapeAttr(item.location)}" /></label>
    ${seg("importance", ["high", "medium", "low"], ["高", "中", "低"], item.importance || "medium")}
    ${seg("necessity", ["must", "should", "optional"], ["必须", "应该", "可选"], item.necessity || "should")}
    <label class="field"><span>备注</span><input data-field="note" value="${escapeAttr(item.note)}" /></label>
  </div>`,
    )
    .join("");
  return `<div class="review">
  <div class="row"><button class="ghost" id="back">返回</button><button class="btn" id="save-parsed">${state.editingId !== null ? "保存修改" : "保存"}</button></div>
  <p class="status">${state.status ? escapeHtml(state.status) : "请核对后再保存。模型可能看错。"}</p>
  ${cards}
</div>`;
}

function seg(field, values, labels, current) {
  const buttons = values
    .map(
      (value, index) =>
        `<button type="button"${value === current ? ' class="on"' : ""} data-seg="${field}" data-value="${value}">${labels[index]}</button>`,
    )
    .join("");
  return `<div class="seg">${buttons}</div>`;
}

function localDateTime(millis) {
  const date = new Date(millis);
  const year = String(date.getFullYear()).padStart(4, "0");
  return `${year}-${pad2(date.getMonth() + 1)}-${pad2(date.getDate())}T${pad2(date.getHours())}:${pad2(date.getMinutes())}:${pad2(date.getSeconds())}`;
}

function openTodo(id) {
  const todo = findTodo(id);
  if (!todo) return;
  state.editingId = id;
  const draft = {
    content: todo.content,
    timeText: todo.timeText || "",
    time: hasTime(todo) ? localDateTime(todo.timeMillis) : "",
    location: todo.location || "",
    note: todo.note || "",
  };
  if (todo.importance) draft.importance = todo.importance;
  if (todo.necessity) draft.necessity = todo.necessity;
  state.parsed = [draft];
  state.view = "review";
  state.status = "";
  render();
}

async function saveParsed() {
  const items = state.parsed.filter((item) => String(item.content ?? "").trim());
  if (!items.length) {
    state.status = "先写上要做的事";
    render();
    return;
  }
  if (state.busy) return;
  state.busy = true;
  try {
    if (state.editingId !== null) {
      await api(`/api/todos/${state.editingId}`, {
        method: "PATCH",
        body: JSON.stringify(todoBody(items[0])),
      });
      state.status = "已保存修改";
    } else {
      for (const item of items) {
        await api("/api/todos", { method: "POST", body: JSON.stringify(todoBody(item)) });
      }
      state.status = `已保存 ${items.length} 条`;
    }
    state.view = "list";
    state.editingId = null;
    await loadTodos();
  } catch (error) {
    state.status = error.message;
    render();
  } finally {
    state.busy = false;
  }
}

// Reads "YYYY-MM-DDTHH:MM:SS" (seconds optional) as local time; null when it is no such text.
function readLocalDateTime(text) {
  const match = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2}))?$/.exec(text);
  if (!match) return null;
  const [year, month, day, hours, minutes, seconds] = match
    .slice(1)
    .map((part) => Number(part || 0));
  const date = new Date(2000, 0, 1);
  date.setFullYear(year, month - 1, day);
  if (date.getMonth() !== month - 1 || date.getDate() !== day) return null;
  if (hours > 23 || minutes > 59 || seconds > 59) return null;
  date.setHours(hours, minutes, seconds, 0);
  return date.getTime();
}

function todoBody(item) {
  const time = item.time || "";
  return {
    content: String(item.content ?? "").trim(),
    timeMillis: time ? readLocalDateTime(time) : null,
    timeText: item.timeText || time || null,
    location: item.location || null,
    importance: item.importance || "medium",
    necessity: item.necessity || "should",
    note: item.note || null,
    imageBase64: null,
    imagesBase64: [],
  };
}

// ===== Keyboard shortcuts and the more-menu =====

function onKey(event) {
  const focused = document.activeElement;
  const typing =
    Boolean(focused) && (focused.tagName === "INPUT" || focused.tagName === "TEXTAREA");
  if (event.key === "Escape") {
    if (state.view !== "list") {
      backToList();
    } else if (state.expandedId !== null) {
      state.expandedId = null;
      refreshList();
    }
    return;
  }
  if (focused?.matches?.("article.todo") && onCardKey(event, focused)) return;
  const reloadKey =
    (event.key === "F5" && !event.altKey) ||
    (event.ctrlKey && !event.altKey && (event.key === "r" || event.key === "R"));
  if (reloadKey) {
    // Reloads the list, not the page: a page reload would drop drafts and the capture text.
    event.preventDefault();
    reloadTodos();
    return;
  }
  if (typing || event.metaKey || event.ctrlKey || event.altKey) return;
  if (event.key === "n" || event.key === "N") {
    event.preventDefault();
    document.getElementById("capture-text")?.focus();
  } else if (event.key === "/") {
    event.preventDefault();
    document.getElementById("search")?.focus();
  }
}

// Keys on a focused card: Enter opens or closes it, the arrow keys move to the card above or
// below. True when the key was taken.
function onCardKey(event, card) {
  if (event.altKey || event.ctrlKey || event.metaKey) return false;
  if (event.key === "Enter") {
    event.preventDefault();
    const id = card.dataset.open;
    state.expandedId = state.expandedId === id ? null : id;
    refreshList();
    return true;
  }
  if (event.key === "ArrowDown" || event.key === "ArrowUp") {
    event.preventDefault();
    const cards = [...app.querySelectorAll("article.todo")];
    const next = cards[cards.indexOf(card) + (event.key === "ArrowDown" ? 1 : -1)];
    next?.focus();
    return true;
  }
  return false;
}

function closeMenuOnOutsideClick(event) {
  // "导入图片" opens the picker with a synthetic click on #file; that is not a click outside.
  if (event.target?.id === "file") return;
  const menu = document.getElementById("menu");
  if (menu && !menu.hidden) menu.hidden = true;
}

// ===== Quick capture =====

async function parseText(text) {
  const trimmed = String(text ?? "").trim();
  if (!trimmed) {
    document.getElementById("capture-text")?.focus();
    return;
  }
  // While another operation runs the ingest would be dropped: keep the sentence in the box.
  if (state.busy) return;
  state.capture = "";
  await ingestQuiet({ text: trimmed });
}

async function ingestQuiet(payload) {
  if (state.busy) return;
  state.busy = true;
  state.sending = true;
  // Shows the capture in flight: an empty box for the next sentence and a disabled button.
  render();
  try {
    let data;
    try {
      data = await api("/api/ingest", {
        method: "POST",
        body: JSON.stringify(payload),
        limitMs: ingestLimit(payload),
      });
    } catch (error) {
      state.sending = false;
      state.status = error.message;
      // The sentence was not taken: give it back so it can be sent again.
      if (typeof payload.text === "string" && !state.capture) state.capture = payload.text;
      render();
      return;
    }
    state.sending = false;
    state.view = "list";
    state.editingId = null;
    state.parsed = [];
    state.status = `已记入 ${data.count || 0} 条`;
    try {
      await loadTodos();
    } catch (error) {
      state.status = error.message;
      render();
    }
  } finally {
    state.busy = false;
    state.sending = false;
  }
}

// ===== Clipboard offer =====

function clipSignature(text) {
  return `${text.length}:${text.slice(0, 120)}`;
}

// Only a digest of the signature is kept at rest: the clipboard may hold a password or a key.
function rememberClip(sig) {
  localStorage.setItem("quvira.clip", sha256Hex(sig));
}

function clipRemembered(sig) {
  return localStorage.getItem("quvira.clip") === sha256Hex(sig);
}

async function offerClipboard() {
  if (!state.token || state.view !== "list" || state.clipboardOffer) return;
  let raw;
  try {
    if (hostPresent()) raw = await window.quviraHost.invoke("read_clipboard", {});
    else if (typeof navigator.clipboard?.readText === "function") {
      raw = await navigator.clipboard.readText();
    } else raw = "";
  } catch {
    return;
  }
  const text = String(raw ?? "").trim();
  if (!worthClipboard(text) || text.length > 4000) return;
  const sig = clipSignature(text);
  if (clipRemembered(sig)) return;
  if (state.todos.some((todo) => todo.content === text || todo.sourceText === text)) {
    rememberClip(sig);
    return;
  }
  state.clipboardOffer = { text, sig };
  render();
}

// Text pasted, cut or copied in the page's own fields has been seen already: offering it would
// show a pasted password in clear, or hand back what the user just moved inside the window.
function rememberOwnText(event) {
  let text = "";
  if (event.type === "paste") {
    text = event.clipboardData?.getData("text/plain") ?? "";
  } else {
    const field = event.target;
    if (typeof field?.value === "string" && typeof field.selectionStart === "number") {
      text = field.value.slice(field.selectionStart, field.selectionEnd);
    } else {
      text = String(window.getSelection?.() ?? "");
    }
  }
  const trimmed = text.trim();
  if (trimmed) rememberClip(clipSignature(trimmed));
}

function worthClipboard(text) {
  const trimmed = String(text ?? "").trim();
  if (trimmed.length >= 4) return true;
  if (trimmed.length < 2) return false;
  for (let i = 0; i < trimmed.length; i += 1) {
    if (trimmed.charCodeAt(i) > 0x7f) return true;
  }
  return false;
}

function useClipboard(action) {
  const offer = state.clipboardOffer;
  if (!offer) return;
  // Accepting while another operation runs would lose the text: leave the offer pending.
  if (action === "parse" && state.busy) return;
  rememberClip(offer.sig);
  state.clipboardOffer = null;
  if (action === "parse") {
    parseText(offer.text);
    return;
  }
  render();
}

const SHA256_K = [
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
  0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
  0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
  0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
  0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
  0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
  0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
  0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
];

// SHA-256 of the text's UTF-8 bytes as lower-case hex. Synchronous and self-contained, since
// crypto.subtle is not offered on every origin the page is served from.
function sha256Hex(text) {
  const bytes = new TextEncoder().encode(String(text));
  const blocks = new Uint8Array(Math.ceil((bytes.length + 9) / 64) * 64);
  blocks.set(bytes);
  blocks[bytes.length] = 0x80;
  const view = new DataView(blocks.buffer);
  const bits = bytes.length * 8;
  view.setUint32(blocks.length - 8, Math.floor(bits / 0x100000000));
  view.setUint32(blocks.length - 4, bits >>> 0);
  const hash = [
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
  ];
  const rotr = (x, n) => (x >>> n) | (x << (32 - n));
  const w = new Int32Array(64);
  for (let offset = 0; offset < blocks.length; offset += 64) {
    for (let i = 0; i < 16; i += 1) w[i] = view.getInt32(offset + i * 4);
    for (let i = 16; i < 64; i += 1) {
      const s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >>> 3);
      const s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >>> 10);
      w[i] = (w[i - 16] + s0 + w[i - 7] + s1) | 0;
    }
    let [a, b, c, d, e, f, g, h] = hash;
    for (let i = 0; i < 64; i += 1) {
      const t1 =
        (h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + SHA256_K[i] + w[i]) |
        0;
      const t2 = ((rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c))) | 0;
      h = g;
      g = f;
      f = e;
      e = (d + t1) | 0;
      d = c;
      c = b;
      b = a;
      a = (t1 + t2) | 0;
    }
    [a, b, c, d, e, f, g, h].forEach((value, i) => {
      hash[i] = (hash[i] + value) | 0;
    });
  }
  return hash.map((value) => (value >>> 0).toString(16).padStart(8, "0")).join("");
}

// ===== Image import =====

async function parseFiles(files) {
  const images = [];
  for (const file of Array.from(files || [])) {
    if (!String(file.type || "").startsWith("image/")) continue;
    images.push(await fileToBase64(file));
  }
  if (!images.length) return;
  await ingestQuiet({ images });
}

function fileToBase64(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result).split(",")[1] ?? "");
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(file);
  });
}

// ===== Server health probe =====

async function probeServer(url) {
  const target = trimServer(url || currentServerInput() || "");
  if (!/^https?:\/\//i.test(target)) {
    state.healthOk = false;
    state.health = "服务端工作异常：地址不正确";
    render();
    return;
  }
  const controller = new AbortController();
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    controller.abort();
  }, 8000);
  try {
    const response = await fetch(`${target}/api/health`, {
      headers: { Accept: "application/json" },
      signal: controller.signal,
    });
    let body = null;
    try {
      body = await response.json();
    } catch {
      body = null;
    }
    if (!response.ok || !body || body.ok !== true) {
      state.healthOk = false;
      state.health = response.ok ? "服务端工作异常" : `服务端工作异常：HTTP ${response.status}`;
    } else {
      state.healthOk = true;
      state.health = "";
    }
  } catch {
    state.healthOk = false;
    state.health = timedOut ? "服务端工作异常：连接超时" : "服务端工作异常：无法连接";
  }
  clearTimeout(timer);
  render();
}

function currentServerInput() {
  const field = document.querySelector('#login-form [name="server"]');
  return field && field.value ? field.value : state.server;
}

function healthClass() {
  if (state.healthOk === true) return "ok";
  if (state.healthOk === false) return "bad";
  return "";
}

// ===== Release check =====

async function checkDesktopUpdate() {
  try {
    const response = await fetch(GITHUB_LATEST, {
      headers: { Accept: "application/vnd.github+json", "User-Agent": "quvira" },
    });
    if (!response.ok) throw new Error("status");
    const data = await response.json();
    const version = String(data?.tag_name ?? "").replace(/^v/, "");
    const isInstaller = installerRule(desktopPlatform());
    const assets = Array.isArray(data?.assets) ? data.assets : [];
    const installer = assets.find((asset) => isInstaller(String(asset?.name ?? "").toLowerCase()));
    if (compareVersion(version, DESKTOP_VERSION) <= 0) state.update = "";
    else if (installer) state.update = `有新版本 ${version}`;
    else state.update = `有新版本 ${version}，安装包还没准备好`;
  } catch {
    state.update = "检查更新失败";
  }
  render();
}

// "mac", "linux" or "windows"; a platform the page does not know keeps the Windows rule.
function desktopPlatform() {
  const platform = String(navigator.platform || "");
  const agent = String(navigator.userAgent || "");
  if (/mac/i.test(platform) || /mac os/i.test(agent)) return "mac";
  if (/^win/i.test(platform)) return "windows";
  if (/linux/i.test(platform) || /linux/i.test(agent)) return "linux";
  return "windows";
}

// Whether a lower-cased asset name is an installer for the platform. On Linux those are the
// Debian packages the build makes, and AppImages.
function installerRule(platform) {
  if (platform === "mac") {
    return (name) => name.endsWith("macos-arm64.dmg") || name.endsWith("aarch64.dmg");
  }
  if (platform === "linux") {
    return (name) =>
      (name.startsWith("quvira_") && name.endsWith(".deb")) ||
      (name.startsWith("quvira") && name.endsWith(".appimage"));
  }
  return (name) => name.endsWith(".exe") || name.endsWith(".msi");
}

function versionParts(value) {
  return String(value ?? "")
    .replace(/^v/, "")
    .split("-")[0]
    .split(".")
    .map((piece) => (/^\d+$/.test(piece) ? Number(piece) : 0));
}

function compareVersion(left, right) {
  const a = versionParts(left);
  const b = versionParts(right);
  for (let i = 0; i < Math.max(a.length, b.length); i += 1) {
    const difference = (a[i] ?? 0) - (b[i] ?? 0);
    if (difference !== 0) return difference;
  }
  return 0;
}

// ===== Events =====

// One listener per event type on the page root. Each walks the path the event took (fixed when
// it was dispatched, as for listeners on the elements themselves) from the target upwards and
// calls the handlers whose selector the element matches, until one stops the propagation.
const HANDLERS = {
  click: [
    ["#probe", () => probeServer(currentServerInput())],
    ["#check-update", () => checkDesktopUpdate()],
    ["#register", (event) => auth(event, true)],
    [
      "#more",
      (event) => {
        event.stopPropagation();
        const menu = document.getElementById("menu");
        if (menu) menu.hidden = !menu.hidden;
      },
    ],
    ["#menu", (event) => event.stopPropagation()],
    ["#save-account", () => saveAccount()],
    [
      "[data-filter]",
      (_event, element) => {
        state.filter = element.dataset.filter;
        state.view = "list";
        render();
      },
    ],
    ["#undo", () => undoDelete()],
    ["#clip-parse", () => useClipboard("parse")],
    ["#clip-ignore", () => useClipboard("ignore")],
    ["#retry-load", () => reloadTodos()],
    ["[data-done]", (event) => event.stopPropagation()],
    [
      "[data-delete]",
      (event, element) => {
        event.stopPropagation();
        remove(element.dataset.delete);
      },
    ],
    [
      "[data-edit]",
      (event, element) => {
        event.stopPropagation();
        openTodo(element.dataset.edit);
      },
    ],
    [
      "[data-open]",
      (_event, element) => {
        const id = element.dataset.open;
        state.expandedId = state.expandedId === id ? null : id;
        refreshList();
      },
    ],
    ['[data-menu="new"]', () => openNew()],
    ['[data-menu="image"]', () => document.getElementById("file")?.click()],
    ['[data-menu="account"]', () => openAccount()],
    ['[data-menu="refresh"]', () => reloadTodos()],
    ['[data-menu="logout"]', () => signOut()],
    ["#back", () => backToList()],
    ["#save-parsed", () => saveParsed()],
    [
      "[data-seg]",
      (_event, element) => {
        const item = draftOf(element);
        if (item) item[element.dataset.seg] = element.dataset.value;
        render();
      },
    ],
  ],
  submit: [
    ["#login-form", (event) => auth(event, false)],
    [
      "#capture",
      (event) => {
        event.preventDefault();
        parseText(document.getElementById("capture-text")?.value ?? "");
      },
    ],
  ],
  input: [
    ["#search", (_event, element) => searchList(element.value)],
    [
      "#capture-text",
      (_event, element) => {
        state.capture = element.value;
        element.rows = captureRows(state.capture);
      },
    ],
    [
      "[data-field]",
      (_event, element) => {
        const item = draftOf(element);
        if (item) item[element.dataset.field] = element.value;
      },
    ],
  ],
  change: [
    [
      "[data-done]",
      (_event, element) => {
        // Its checkbox now differs from its markup: the card is made anew next time.
        cardMarkup.delete(element.closest("article.todo"));
        toggle(element.dataset.done, element.checked);
      },
    ],
    ["#file", (_event, element) => parseFiles(element.files).catch(() => {})],
  ],
  keydown: [["#capture-text", onCaptureKey]],
  dragover: [[".main", (event) => event.preventDefault()]],
  drop: [
    [
      ".main",
      (event) => {
        event.preventDefault();
        parseFiles(event.dataTransfer?.files).catch(() => {});
      },
    ],
  ],
};

for (const [type, handlers] of Object.entries(HANDLERS)) {
  app.addEventListener(type, (event) => {
    for (const node of event.composedPath()) {
      if (node === app) return;
      if (!(node instanceof Element)) continue;
      for (const [selector, handler] of handlers) if (node.matches(selector)) handler(event, node);
      if (event.cancelBubble) return;
    }
  });
}

// ===== Start-up =====

window.addEventListener("focus", () => {
  if (!state.token || state.view !== "list") return;
  // A reload ends with its own clipboard check.
  if (listStale() && !state.busy) reloadTodos();
  else offerClipboard();
});
document.addEventListener("keydown", onKey);
for (const type of ["paste", "cut", "copy"]) document.addEventListener(type, rememberOwnText, true);
document.addEventListener("click", closeMenuOnOutsideClick);
// Scrolling does not bubble; the list's scrolls are caught on their way down.
app.addEventListener("scroll", drawNear, true);
window.addEventListener("resize", drawNear);

async function start() {
  localStorage.setItem("quvira.server", state.server);
  await Promise.all([
    settleSecret(
      "token",
      "quvira.token",
      (value) => {
        state.token = value;
      },
      storedTokenUsable(storedServer),
    ),
    settleSecret("aiKey", "quvira.aiKey", (value) => {
      state.ai.apiKey = value;
    }),
  ]);
  render();
  if (!state.token) return;
  try {
    await loadTodos();
  } catch (error) {
    state.status = error.message;
    if (state.status.includes("登录")) state.token = "";
    render();
  }
}

start();

export {
  state,
  PUBLIC_SERVER,
  DESKTOP_VERSION,
  GITHUB_LATEST,
  normalizeServer,
  visibleTodos,
  filterCounts,
  today,
  formatTime,
  dueHint,
  label,
  escapeHtml,
  escapeAttr,
  todoBody,
  worthClipboard,
  compareVersion,
  sha256Hex,
  healthClass,
};
