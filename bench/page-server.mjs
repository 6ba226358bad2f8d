// Serves the real page files over http the way the host answers them (same resolution, same
// content policy with the hash of the served app.js), for the browsers the program is compared
// with. One extra path, /__seed, writes page storage entries given in its query and is used only
// to prepare a profile before the timed runs.
import { readFileSync } from "node:fs";
import http from "node:http";
import path from "node:path";
import { UI_DIR, contentPolicy, resolvePagePath } from "../tests/support/harness.mjs";

const TYPES = {
  "/index.html": "text/html",
  "/app.js": "text/javascript",
  "/styles.css": "text/css",
};

const SEED_PAGE = `<!doctype html><meta charset="utf-8"><title>seed</title><script>
for (const [key, value] of new URLSearchParams(location.search)) localStorage.setItem(key, value);
document.title = "seeded";
</script>`;

export async function startPageServer({ root = UI_DIR } = {}) {
  const files = {};
  for (const key of Object.keys(TYPES)) files[key] = readFileSync(path.join(root, key));
  const policy = contentPolicy(files["/app.js"]);
  const server = http.createServer((req, res) => {
    if (req.url.startsWith("/__seed?")) {
      res.writeHead(200, { "content-type": "text/html", "cache-control": "no-store" });
      return res.end(SEED_PAGE);
    }
    const key = resolvePagePath(req.url);
    if (!key) return res.writeHead(404).end();
    const headers = { "content-type": TYPES[key] };
    if (TYPES[key] === "text/html") headers["content-security-policy"] = policy;
    res.writeHead(200, headers).end(req.method === "HEAD" ? undefined : files[key]);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const url = `http://127.0.0.1:${server.address().port}`;
  return {
    url,
    seedUrl: (entries) => `${url}/__seed?${new URLSearchParams(entries)}`,
    close() {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}
