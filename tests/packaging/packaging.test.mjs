// What `cmake --install` puts on the system and the Debian package CPack makes, both built from
// this build tree into scratch folders and checked with the desktop's own validators.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const buildDir = process.env.QUVIRA_BUILD_DIR ?? join(here, "../../build");
const cmake = process.env.QUVIRA_CMAKE ?? "cmake";
const cpack = process.env.QUVIRA_CPACK ?? "cpack";
const APP_ID = "com.quvira.desktop";
// The one version, CMake's project version; CMakeCache.txt holds it when CMake did not pass it.
const VERSION =
  process.env.QUVIRA_VERSION ??
  /^CMAKE_PROJECT_VERSION:STATIC=(.*)$/m.exec(
    readFileSync(join(buildDir, "CMakeCache.txt"), "utf8"),
  )?.[1];

function run(command, args, options = {}) {
  const result = spawnSync(command, args, { encoding: "utf8", ...options });
  assert.equal(result.status, 0, `${command} ${args.join(" ")}: ${result.stdout}${result.stderr}`);
  return result.stdout;
}

// Every file the install puts down, with what it must be; paths under the /usr prefix.
const INSTALLED = {
  "bin/quvira": { executable: true },
  [`share/applications/${APP_ID}.desktop`]: {},
  [`share/metainfo/${APP_ID}.metainfo.xml`]: {},
  [`share/icons/hicolor/32x32/apps/${APP_ID}.png`]: { png: 32 },
  [`share/icons/hicolor/128x128/apps/${APP_ID}.png`]: { png: 128 },
  [`share/icons/hicolor/256x256/apps/${APP_ID}.png`]: { png: 256 },
};

function filesUnder(dir) {
  return readdirSync(dir, { recursive: true, withFileTypes: true })
    .filter((entry) => entry.isFile())
    .map((entry) => relative(dir, join(entry.parentPath ?? entry.path, entry.name)))
    .sort();
}

// Width and height from a PNG's header.
function pngSize(file) {
  const bytes = readFileSync(file);
  assert.equal(bytes.subarray(1, 4).toString("latin1"), "PNG", `${file} is no PNG`);
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
}

// One key of a .desktop file's [Desktop Entry] group.
function desktopKey(text, key) {
  return new RegExp(`^${key}=(.*)$`, "m").exec(text)?.[1];
}

function scratch(name) {
  return mkdtempSync(join(tmpdir(), `quvira-${name}-`));
}

test("cmake --install puts the binary, a valid .desktop file, valid metainfo and the icons under the prefix", () => {
  const destdir = scratch("install");
  try {
    run(cmake, ["--install", buildDir, "--prefix", "/usr"], {
      env: { ...process.env, DESTDIR: destdir },
    });
    const usr = join(destdir, "usr");
    assert.deepEqual(filesUnder(usr), Object.keys(INSTALLED).sort());
    for (const [path, want] of Object.entries(INSTALLED)) {
      const file = join(usr, path);
      if (want.executable) assert.ok(statSync(file).mode & 0o111, `${path} is not executable`);
      if (want.png) assert.deepEqual(pngSize(file), [want.png, want.png], path);
    }

    const desktopFile = join(usr, "share/applications", `${APP_ID}.desktop`);
    assert.equal(run("desktop-file-validate", [desktopFile]), "");
    const desktop = readFileSync(desktopFile, "utf8");
    // It starts the installed binary and names the installed icons.
    assert.equal(desktopKey(desktop, "Exec"), "quvira");
    assert.equal(desktopKey(desktop, "Icon"), APP_ID);

    const metainfoFile = join(usr, "share/metainfo", `${APP_ID}.metainfo.xml`);
    run("appstreamcli", ["validate", "--no-net", metainfoFile]);
    const metainfo = readFileSync(metainfoFile, "utf8");
    assert.match(metainfo, new RegExp(`<id>${APP_ID.replaceAll(".", "\\.")}</id>`));
    assert.match(
      metainfo,
      /<launchable type="desktop-id">com\.quvira\.desktop\.desktop<\/launchable>/,
    );
    assert.match(metainfo, /<binary>quvira<\/binary>/);
  } finally {
    rmSync(destdir, { recursive: true, force: true });
  }
});

// Package names of a Depends-style field, alternatives included.
function packageNames(field) {
  return field
    .split(/[,|]/)
    .map((part) => part.trim().split(/[\s(]/)[0])
    .filter(Boolean);
}

test("cpack makes a .deb holding the same files, with its library dependencies declared", () => {
  const out = scratch("deb");
  try {
    run(cpack, ["-G", "DEB", "--config", join(buildDir, "CPackConfig.cmake"), "-B", out]);
    const debs = readdirSync(out).filter((name) => name.endsWith(".deb"));
    assert.equal(debs.length, 1, `packages made: ${debs}`);
    const deb = join(out, debs[0]);
    const architecture = run("dpkg", ["--print-architecture"]).trim();
    // The name the page's release check looks for on Linux: quvira_*.deb.
    assert.equal(debs[0], `quvira_${VERSION}_${architecture}.deb`);

    const field = (name) => run("dpkg-deb", ["-f", deb, name]).trim();
    assert.equal(field("Package"), "quvira");
    assert.equal(field("Version"), VERSION);
    assert.equal(field("Architecture"), architecture);
    const depends = packageNames(field("Depends"));
    for (const name of ["libgtk-4-1", "libwebkitgtk-6.0-4", "libsecret-1-0", "libbrotli1"]) {
      assert.ok(depends.includes(name), `Depends lacks ${name}: ${field("Depends")}`);
    }
    const recommends = packageNames(field("Recommends"));
    for (const name of ["gnome-keyring", "fonts-noto-cjk", "fonts-noto-color-emoji"]) {
      assert.ok(recommends.includes(name), `Recommends lacks ${name}: ${field("Recommends")}`);
    }

    const listed = run("dpkg-deb", ["-c", deb])
      .split("\n")
      .filter((line) => line.startsWith("-"))
      .map((line) =>
        line
          .split(/\s+/)
          .at(-1)
          .replace(/^\.\/usr\//, ""),
      )
      .sort();
    assert.deepEqual(listed, Object.keys(INSTALLED).sort());
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
});

test("the npm tooling carries the project version", () => {
  const manifest = JSON.parse(readFileSync(join(here, "../../package.json"), "utf8"));
  assert.match(VERSION ?? "", /^\d+\.\d+\.\d+$/);
  assert.equal(manifest.version, VERSION);
});
