// The processes of one started program and their memory, read from /proc.
import { readdirSync, readFileSync } from "node:fs";

function readProc(pid, file) {
  try {
    return readFileSync(`/proc/${pid}/${file}`, "utf8");
  } catch {
    return null; // gone meanwhile
  }
}

function parentOf(pid) {
  const status = readProc(pid, "status");
  const match = status && /^PPid:\s+(\d+)/m.exec(status);
  return match ? Number(match[1]) : null;
}

/** The process `root` and every process below it (children, their children, ...). */
export function processTree(root) {
  const children = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    const parent = parentOf(Number(name));
    if (parent === null) continue;
    if (!children.has(parent)) children.set(parent, []);
    children.get(parent).push(Number(name));
  }
  const found = [];
  const queue = [root];
  while (queue.length) {
    const pid = queue.shift();
    if (readProc(pid, "stat") === null) continue;
    found.push(pid);
    queue.push(...(children.get(pid) ?? []));
  }
  return found;
}

function kib(text, field) {
  const match = text && new RegExp(`^${field}:\\s+(\\d+) kB`, "m").exec(text);
  return match ? Number(match[1]) : 0;
}

/**
 * Resident (RSS) and proportional (PSS) size in MiB summed over the processes, with one entry
 * per process. PSS shares each shared page among the processes that map it, so its sum counts
 * shared libraries once; the RSS sum counts them in every process.
 */
export function memoryOf(pids) {
  const processes = [];
  for (const pid of pids) {
    const status = readProc(pid, "status");
    if (!status) continue;
    const name = /^Name:\s+(.*)$/m.exec(status)?.[1] ?? "?";
    processes.push({
      pid,
      name,
      rss: kib(status, "VmRSS") / 1024,
      pss: kib(readProc(pid, "smaps_rollup"), "Pss") / 1024,
    });
  }
  const sum = (key) => processes.reduce((total, p) => total + p[key], 0);
  return { rss: sum("rss"), pss: sum("pss"), processes };
}

export function alive(pid) {
  const stat = readProc(pid, "stat");
  // A zombie has ended; only its parent has not collected it yet.
  return stat !== null && !/^\d+ \(.*\) Z /s.test(stat);
}
