// The release check: version order, the request to the release service, the installer per
// platform and the message in the side-bar foot.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { openApp, signIn } from "../support/harness.mjs";
import { usePageSuite } from "../support/page-suite.mjs";

const RELEASE_PATH = "/repos/lantre/quvira/releases/latest";

// The release service is the test server too.
const { browser, pages, server } = await usePageSuite({
  settings: (todoServer) => ({ GITHUB_API: todoServer.url }),
  reset: false,
});

// Lets a test choose the platform and user-agent texts the page reads, and records what the
// page hands to fetch (the browser itself adds and drops headers on the wire).
function instrument() {
  const real = {
    platform: Object.getOwnPropertyDescriptor(Navigator.prototype, "platform").get,
    userAgent: Object.getOwnPropertyDescriptor(Navigator.prototype, "userAgent").get,
  };
  for (const name of ["platform", "userAgent"]) {
    Object.defineProperty(Navigator.prototype, name, {
      configurable: true,
      get() {
        const chosen = window.__fakeNavigator?.[name];
        return chosen ?? real[name].call(this);
      },
    });
  }
  const fetch = window.fetch;
  window.__fetches = [];
  window.fetch = (input, init) => {
    const headers = [...new Headers(init?.headers ?? {})];
    window.__fetches.push({
      url: String(input),
      headers,
      credentials: init?.credentials ?? null,
      signal: Boolean(init?.signal),
    });
    return fetch(input, init);
  };
}

async function openSignedIn(username) {
  const app = await openApp(browser, { pages });
  await app.context.addInitScript(instrument);
  await app.page.reload();
  server.createUser({ username, password: "secret1" });
  await signIn(app.page, { server: server.url, username, password: "secret1" });
  return app;
}

/** Chooses a more-menu item and waits for the render that its check ends with. */
async function chooseFromMenu(page, id) {
  const root = await page.$(".shell");
  await page.click("#more");
  await page.click(`#${id}`);
  await page.waitForFunction((element) => !element.isConnected, root);
}

function footLines(page) {
  return page.$$eval(".side-foot > p", (lines) => lines.map((p) => [p.className, p.textContent]));
}

async function updateMessage(page) {
  const lines = await footLines(page);
  const update = lines.filter(([className]) => className === "quiet");
  assert.ok(update.length <= 1, JSON.stringify(lines));
  return update.length ? update[0][1] : "";
}

describe("compareVersion", () => {
  test("orders versions by numeric pieces, ignoring one lower-case v and any suffix", async () => {
    const cases = [
      ["v1.4.9", "1.4.9", 0],
      ["v1.4.10", "1.4.9", 1],
      ["1.4.9", "v1.4.10", -1],
      ["10.0", "9.9.9", 1],
      ["1.5.0-beta.1", "1.4.9", 1],
      ["1.4.9-rc.2", "1.4.9", 0],
      ["v1.4.9-2.0", "1.4.9", 0],
      ["1.5", "1.5.0", 0],
      ["1.5.0.0", "1.5", 0],
      ["1.4.9.1", "1.4.9", 1],
      ["V1.5.0", "1.4.9", -1],
      ["vv1.5.0", "1.4.9", -1],
      ["1.5a.0", "1.4.9", -1],
      ["1.4b", "1.0", 0],
      ["1.x.9", "1.0.9", 0],
      ["1..5", "1.0.5", 0],
      ["-2.0", "0", 0],
      ["", "1.4.9", -1],
      [undefined, "1.4.9", -1],
      [undefined, undefined, 0],
      ["", "0.0", 0],
    ];
    const app = await openApp(browser, { pages });
    try {
      const seen = await app.page.evaluate(async (cases) => {
        const { compareVersion } = await import("./app.js?v=3");
        return cases.map(([left, right]) => Math.sign(compareVersion(left, right)));
      }, cases);
      cases.forEach(([left, right, sign], index) =>
        assert.equal(seen[index], sign, `compareVersion(${left}, ${right})`),
      );
    } finally {
      await app.close();
    }
  });
});

describe("checkDesktopUpdate", () => {
  let app;
  before(async () => {
    app = await openSignedIn("rel");
  });
  after(() => app?.close());

  test("sends one GET with exactly the two headers and no credentials", async () => {
    const { page } = app;
    server.setLatestRelease({ body: { tag_name: "v1.4.9", assets: [] } });
    await page.evaluate(() => (window.__fetches.length = 0));
    server.clearRequests();
    await chooseFromMenu(page, "check-update");

    const handed = await page.evaluate(() => window.__fetches);
    assert.deepEqual(handed, [
      {
        url: server.url + RELEASE_PATH,
        headers: [
          ["accept", "application/vnd.github+json"],
          ["user-agent", "quvira"],
        ],
        credentials: null,
        signal: false,
      },
    ]);
    const sent = server.calls();
    assert.equal(sent.length, 1);
    assert.equal(sent[0].method, "GET");
    assert.equal(sent[0].path, RELEASE_PATH);
    assert.equal(sent[0].headers.accept, "application/vnd.github+json");
    assert.equal(sent[0].headers.authorization, undefined);
    assert.equal(sent[0].headers.cookie, undefined);
  });

  test("turns the reply into one of the four messages", async () => {
    const { page } = app;
    const deb = { name: "quvira_1.5.0_amd64.deb" };
    // This machine runs Linux: Debian packages count, Windows installers and disk images do not.
    const cases = [
      [{ body: { tag_name: "v1.4.10", assets: [deb] } }, "有新版本 1.4.10"],
      [{ body: { tag_name: "v1.4.9", assets: [deb] } }, ""],
      [{ status: 403, body: { message: "API rate limit exceeded" } }, "检查更新失败"],
      [{ body: { tag_name: "V9.0.0", assets: [deb] } }, ""],
      [{ status: 404, body: { message: "Not Found" } }, "检查更新失败"],
      [{ body: { assets: [deb] } }, ""],
      [{ body: "<html>not json</html>" }, "检查更新失败"],
      [
        { body: { tag_name: "v1.5.0-beta.2", assets: [] } },
        "有新版本 1.5.0-beta.2，安装包还没准备好",
      ],
      [{ body: { tag_name: "1.4.9-hotfix", assets: [deb] } }, ""],
      [{ body: { tag_name: "v2.0.0" } }, "有新版本 2.0.0，安装包还没准备好"],
      [
        { body: { tag_name: "2.0.0", assets: [{ name: "QUVIRA_2.0.0_AMD64.DEB" }] } },
        "有新版本 2.0.0",
      ],
      [
        { body: { tag_name: "1.4.9.1", assets: [{ name: "Quvira_1.4.9.1_x64-setup.exe" }] } },
        "有新版本 1.4.9.1，安装包还没准备好",
      ],
      [
        {
          body: {
            tag_name: "v2.0.0",
            assets: [{ name: "quvira_aarch64.dmg" }, { name: "notes-deb" }, { size: 3 }],
          },
        },
        "有新版本 2.0.0，安装包还没准备好",
      ],
      [{ status: 500, body: { tag_name: "v9.0.0", assets: [deb] } }, "检查更新失败"],
    ];
    for (const [reply, expected] of cases) {
      server.setLatestRelease(reply);
      await chooseFromMenu(page, "check-update");
      assert.equal(await updateMessage(page), expected, JSON.stringify(reply));
    }
  });

  test("a request the browser refuses ends as the failure message", async () => {
    const { page } = app;
    server.setLatestRelease({ body: { tag_name: "v1.4.9", assets: [] } });
    await chooseFromMenu(page, "check-update");
    assert.equal(await updateMessage(page), "");
    server.fault("GET", RELEASE_PATH, { cors: false, times: 1 });
    await chooseFromMenu(page, "check-update");
    assert.equal(await updateMessage(page), "检查更新失败");
  });

  test("looks for a Mac disk image on a Mac, a Debian package or AppImage on Linux, .exe or .msi on Windows", async () => {
    const { page } = app;
    const mac = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15";
    const linux = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15";
    const ready = "有新版本 1.5.0";
    const notReady = "有新版本 1.5.0，安装包还没准备好";
    const cases = [
      ["MacIntel", linux, ["Quvira_1.5.0_aarch64.dmg"], ready],
      ["MacIntel", linux, ["Quvira-1.5.0-MACOS-ARM64.DMG"], ready],
      ["MacIntel", linux, ["Quvira_1.5.0_x64.dmg", "Quvira_1.5.0_x64-setup.exe"], notReady],
      ["MacIntel", linux, ["quvira-macos-arm64.dmg.sig"], notReady],
      ["macintel", linux, ["Quvira_1.5.0_aarch64.dmg"], ready],
      ["Linux x86_64", mac, ["Quvira_1.5.0_aarch64.dmg"], ready],
      ["", mac.toLowerCase(), ["Quvira_1.5.0_aarch64.dmg"], ready],
      ["Linux x86_64", mac, ["Quvira_1.5.0_x64-setup.exe"], notReady],
      ["Linux x86_64", "Mozilla/5.0 (Macintosh)", ["Quvira_1.5.0_aarch64.dmg"], notReady],
      ["Win32", linux, ["Quvira_1.5.0_aarch64.dmg", "Quvira_1.5.0_x64_zh-CN.msi"], ready],
      ["Win32", linux, ["Quvira_1.5.0_aarch64.dmg"], notReady],
      // Linux: the Debian packages this project builds, or an AppImage; never a Windows installer.
      ["Linux x86_64", linux, ["Quvira_1.5.0_x64-setup.exe", "Quvira_1.5.0_x64.msi"], notReady],
      ["Linux x86_64", linux, ["Quvira_1.5.0_x64-setup.exe", "quvira_1.5.0_amd64.deb"], ready],
      ["Linux aarch64", linux, ["Quvira-1.5.0-aarch64.AppImage"], ready],
      ["Linux x86_64", linux, ["quvira_1.5.0_amd64.deb.sig", "quvira-1.5.0.tar.gz"], notReady],
      ["Linux x86_64", linux, ["other_1.5.0_amd64.deb", "quvira-1.5.0-amd64.deb"], notReady],
      ["", linux, ["quvira_1.5.0_arm64.deb"], ready],
      ["Win32", linux, ["quvira_1.5.0_amd64.deb"], notReady],
      // A platform the page does not know keeps the Windows rule.
      ["FreeBSD amd64", "Mozilla/5.0 (X11; FreeBSD amd64)", ["Quvira.MSI"], ready],
      ["FreeBSD amd64", "Mozilla/5.0 (X11; FreeBSD amd64)", ["quvira_1.5.0_amd64.deb"], notReady],
    ];
    try {
      for (const [platform, userAgent, names, expected] of cases) {
        await page.evaluate((chosen) => (window.__fakeNavigator = chosen), { platform, userAgent });
        server.setLatestRelease({
          body: { tag_name: "v1.5.0", assets: names.map((name) => ({ name })) },
        });
        await chooseFromMenu(page, "check-update");
        assert.equal(
          await updateMessage(page),
          expected,
          `${platform} / ${userAgent} / ${names.join(", ")}`,
        );
      }
    } finally {
      await page.evaluate(() => (window.__fakeNavigator = undefined));
    }
  });

  test("the message stands in the side-bar foot above the more button, next to a health failure", async () => {
    const { page } = app;
    server.setLatestRelease({ body: { tag_name: "v1.4.10", assets: [] } });
    await chooseFromMenu(page, "check-update");
    server.fault("GET", "/api/health", { status: 503, error: "维护中", times: 1 });
    await chooseFromMenu(page, "probe");

    assert.deepEqual(await footLines(page), [
      ["health bad", "服务端工作异常：HTTP 503"],
      ["quiet", "有新版本 1.4.10，安装包还没准备好"],
    ]);
    const order = await page.$$eval(".side-foot > *", (children) =>
      children.map((child) => child.id || child.className),
    );
    assert.deepEqual(order, ["health bad", "quiet", "more", "menu"]);
    assert.equal(
      await page.locator("#menu").isHidden(),
      true,
      "the check's render closes the menu",
    );

    // The message is held in memory only: it is gone after a reload.
    await page.reload();
    await page.locator(".shell").waitFor();
    assert.deepEqual(await footLines(page), []);
  });
});
