// Serves the page the build made (its generated/page/ folder) over http with the policy header
// the host sends, for the browsers the program is compared with. One extra path, /__seed,
// writes page storage entries given in its query and is used only to prepare a profile before
// the timed runs.
import { readFileSync } from "node:fs";
import http from "node:http";
import path from "node:path";
import { builtPageDir } from "../tests/support/harness.mjs";

const TYPES = {
  "/index.html": "text/html",
  "/app.js": "text/javascript",
  "/styles.css": "text/css",
};

const SEED_PAGE = `<!doctype html><meta charset="utf-8"><title>seed</title><script>
for (const [key, value] of new URLSearchParams(location.search)) localStorage.setItem(key, value);
document.title = "seeded";
</script>`;

/** `dir`: a page folder written by quvira-page-table (default: that of the tests' build). */
export async function startPageServer({ dir = builtPageDir() } = {}) {
  const files = {};
  for (const key of Object.keys(TYPES)) files[key] = readFileSync(path.join(dir, key));
  const policy = readFileSync(path.join(dir, "content-security-policy"), "utf8").trim();
  const server = http.createServer((req, res) => {
    if (req.url.startsWith("/__seed?")) {
      res.writeHead(200, { "content-type": "text/html", "cache-control": "no-store" });
      return res.end(SEED_PAGE);
    }
    let { pathname } = new URL(req.url, "http://page");
    if (pathname === "/") pathname = "/index.html";
    if (!TYPES[pathname]) return res.writeHead(404).end();
    const headers = { "content-type": TYPES[pathname] };
    if (TYPES[pathname] === "text/html") headers["content-security-policy"] = policy;
    res.writeHead(200, headers).end(req.method === "HEAD" ? undefined : files[pathname]);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.2", resolve));
  const url = `http://127.0.0.2:${server.address().port}`;
  return {
    url,
    policy,
    seedUrl: (entries) => `${url}/__seed?${new URLSearchParams(entries)}`,
    close() {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}
