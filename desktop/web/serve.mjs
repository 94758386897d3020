// A tiny static server for the built page, on 127.0.0.1 only, that answers as the desktop's asset
// scheme does: every path without a file gets the page, and the page carries the
// Content-Security-Policy with the bundled script's SHA-256 in "script-src". Used by the browser
// test and the benchmark; `node serve.mjs <dist> [port]` serves by hand.
import { createHash } from 'node:crypto';
import { existsSync, readFileSync, readdirSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const configuredPolicy =
  "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self' data:";

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.woff2': 'application/font-woff', '.png': 'image/png' };

export function scriptHash(dist) {
  const script = readdirSync(path.join(dist, 'assets')).find((f) => /^index-.*\.js$/.test(f));
  const digest = createHash('sha256').update(readFileSync(path.join(dist, 'assets', script))).digest('base64');
  return `'sha256-${digest}'`;
}

export function pagePolicy(dist) {
  return `${configuredPolicy}; script-src 'self' ${scriptHash(dist)}`;
}

export function serve(dist, port = 0) {
  const policy = pagePolicy(dist);
  const server = createServer((req, res) => {
    const urlPath = decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname);
    const segments = urlPath.split('/').filter((s) => s !== '' && s !== '..' && s !== '.');
    let file = path.join(dist, ...segments);
    if (segments.length === 0 || !existsSync(file) || !statSync(file).isFile()) file = path.join(dist, 'index.html');
    const headers = { 'Content-Type': types[path.extname(file)] ?? 'application/octet-stream', 'Cache-Control': 'no-store' };
    if (file.endsWith('.html')) headers['Content-Security-Policy'] = policy;
    res.writeHead(200, headers);
    res.end(readFileSync(file));
  });
  return new Promise((resolve) => {
    server.listen(port, '127.0.0.1', () => resolve({ server, origin: `http://127.0.0.1:${server.address().port}` }));
  });
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const { origin } = await serve(path.resolve(process.argv[2] ?? 'dist'), Number(process.argv[3] ?? 0));
  console.log(`${origin}/?preview`);
}
