// What `cmake --install` puts on the system and the two Debian packages CPack makes, both built
// from this build tree into scratch folders and checked with the desktop's and systemd's own
// validators.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import {
  copyFileSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  readdirSync,
  rmSync,
  statSync,
  writeFileSync,
} from "node:fs";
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

// Every file the install puts down, with what it must be and the package that carries it;
// paths under the /usr prefix.
const UNITS = "lib/systemd/system";
const INSTALLED = {
  "bin/quvira": { executable: true, deb: "quvira" },
  [`share/applications/${APP_ID}.desktop`]: { deb: "quvira" },
  [`share/metainfo/${APP_ID}.metainfo.xml`]: { deb: "quvira" },
  [`share/icons/hicolor/32x32/apps/${APP_ID}.png`]: { png: 32, deb: "quvira" },
  [`share/icons/hicolor/128x128/apps/${APP_ID}.png`]: { png: 128, deb: "quvira" },
  [`share/icons/hicolor/256x256/apps/${APP_ID}.png`]: { png: 256, deb: "quvira" },
  "bin/quvira-server": { executable: true, deb: "quvira-server" },
  "lib/quvira-server/quvira-server-engines.so": { deb: "quvira-server" },
  [`${UNITS}/quvira-server.service`]: { deb: "quvira-server" },
  [`${UNITS}/quvira-server.socket`]: { deb: "quvira-server" },
  "share/man/man1/quvira-server.1": { deb: "quvira-server" },
};
const filesOf = (deb) =>
  Object.keys(INSTALLED)
    .filter((path) => INSTALLED[path].deb === deb)
    .sort();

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

test("cmake --install puts the binaries, a valid .desktop file, valid metainfo, the icons, valid units and the manual page under the prefix", () => {
  const destdir = scratch("install");
  try {
    run(cmake, ["--install", buildDir, "--prefix", "/usr"], {
      env: { ...process.env, DESTDIR: destdir },
    });
    const usr = join(destdir, "usr");
    assert.deepEqual(readdirSync(destdir), ["usr"]);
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

    verifyUnits(usr);
  } finally {
    rmSync(destdir, { recursive: true, force: true });
  }
});

// systemd-analyze verify on the installed units. The service must start the installed binary,
// so a copy of the units points ExecStart at it inside DESTDIR (systemd 252's --root wants a
// whole system there); MANPATH lets the Documentation= check find the installed manual page.
function verifyUnits(usr) {
  const units = scratch("units");
  try {
    const service = readFileSync(join(usr, UNITS, "quvira-server.service"), "utf8");
    assert.match(service, /^ExecStart=\/usr\/bin\/quvira-server$/m);
    writeFileSync(
      join(units, "quvira-server.service"),
      service.replace(/^ExecStart=\/usr\/bin\//m, `ExecStart=${usr}/bin/`),
    );
    copyFileSync(join(usr, UNITS, "quvira-server.socket"), join(units, "quvira-server.socket"));
    const names = ["quvira-server.socket", "quvira-server.service"].map((name) =>
      join(units, name),
    );
    const result = spawnSync("systemd-analyze", ["verify", ...names], {
      encoding: "utf8",
      env: { ...process.env, MANPATH: join(usr, "share/man") },
    });
    // Unknown keys and unparsable values are only warnings: any output fails.
    assert.equal(`${result.status} ${result.stdout}${result.stderr}`, "0 ");

    const socket = readFileSync(join(units, "quvira-server.socket"), "utf8");
    assert.deepEqual(socket.match(/^ListenStream=.*$/gm), [
      "ListenStream=127.0.0.1:40400",
      "ListenStream=[::1]:40400",
    ]);
    for (const line of [
      "DynamicUser=yes",
      "StateDirectory=quvira-server",
      "NoNewPrivileges=yes",
      "ProtectSystem=strict",
      "ProtectHome=yes",
      "PrivateTmp=yes",
    ])
      assert.match(service, new RegExp(`^${line}$`, "m"));
    assert.match(service, /^RestrictAddressFamilies=.*\bAF_INET6?\b/m);
  } finally {
    rmSync(units, { recursive: true, force: true });
  }
}

// Package names of a Depends-style field, alternatives included.
function packageNames(field) {
  return field
    .split(/[,|]/)
    .map((part) => part.trim().split(/[\s(]/)[0])
    .filter(Boolean);
}

function debFields(deb) {
  const field = (name) => run("dpkg-deb", ["-f", deb, name]).trim();
  return {
    field,
    depends: packageNames(field("Depends")),
    recommends: packageNames(field("Recommends")),
  };
}

function debFiles(deb) {
  return run("dpkg-deb", ["-c", deb])
    .split("\n")
    .filter((line) => line.startsWith("-"))
    .map((line) =>
      line
        .split(/\s+/)
        .at(-1)
        .replace(/^\.\/usr\//, ""),
    )
    .sort();
}

test("cpack makes the two .deb files, each with its files, dependencies and maintainer scripts", () => {
  const out = scratch("deb");
  try {
    run(cpack, ["-G", "DEB", "--config", join(buildDir, "CPackConfig.cmake"), "-B", out]);
    const architecture = run("dpkg", ["--print-architecture"]).trim();
    // quvira_*.deb is the name the page's release check looks for on Linux.
    const debName = (name) => `${name}_${VERSION}_${architecture}.deb`;
    assert.deepEqual(
      readdirSync(out)
        .filter((name) => name.endsWith(".deb"))
        .sort(),
      [debName("quvira"), debName("quvira-server")].sort(),
    );

    for (const name of ["quvira", "quvira-server"]) {
      const { field } = debFields(join(out, debName(name)));
      assert.equal(field("Package"), name);
      assert.equal(field("Version"), VERSION);
      assert.equal(field("Architecture"), architecture);
      assert.deepEqual(debFiles(join(out, debName(name))), filesOf(name), name);
    }

    const desktop = debFields(join(out, debName("quvira")));
    for (const name of ["libgtk-4-1", "libwebkitgtk-6.0-4", "libsecret-1-0", "libbrotli1"])
      assert.ok(
        desktop.depends.includes(name),
        `Depends lacks ${name}: ${desktop.field("Depends")}`,
      );
    for (const name of [
      "quvira-server",
      "gnome-keyring",
      "fonts-noto-cjk",
      "fonts-noto-color-emoji",
    ])
      assert.ok(
        desktop.recommends.includes(name),
        `Recommends lacks ${name}: ${desktop.field("Recommends")}`,
      );
    assert.ok(!desktop.depends.includes("quvira-server"), "the app works with any server");

    const serverDeb = join(out, debName("quvira-server"));
    const server = debFields(serverDeb);
    // OCR of Chinese and English, and the libraries the binary links.
    for (const name of ["tesseract-ocr-chi-sim", "tesseract-ocr-eng", "libsqlite3-0", "libc6"])
      assert.ok(server.depends.includes(name), `Depends lacks ${name}: ${server.field("Depends")}`);
    assert.ok(!server.depends.includes("libgtk-4-1"), "the server needs no desktop");

    const control = scratch("control");
    try {
      run("dpkg-deb", ["--control", serverDeb, control]);
      for (const script of ["postinst", "prerm", "postrm"]) {
        const file = join(control, script);
        assert.ok(statSync(file).mode & 0o111, `${script} is not executable`);
        assert.equal(
          readFileSync(file, "utf8"),
          readFileSync(join(here, "../../data/server", script), "utf8"),
          script,
        );
      }
      const desktopControl = join(control, "desktop");
      mkdirSync(desktopControl);
      run("dpkg-deb", ["--control", join(out, debName("quvira")), desktopControl]);
      assert.deepEqual(
        readdirSync(desktopControl).filter((f) => /^(pre|post)(inst|rm)$/.test(f)),
        [],
      );
    } finally {
      rmSync(control, { recursive: true, force: true });
    }
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
});

test("the npm tooling carries the project version", () => {
  const manifest = JSON.parse(readFileSync(join(here, "../../package.json"), "utf8"));
  assert.match(VERSION ?? "", /^\d+\.\d+\.\d+$/);
  assert.equal(manifest.version, VERSION);
});
