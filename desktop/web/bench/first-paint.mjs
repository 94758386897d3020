// The page's first paint with 500 skills in headless Chromium, and the bundled script's size,
// each against its budget (300 ms, 150 KiB before compression). First paint here is the time from
// the start of navigation to the first frame after the popover drew its first snapshot; the
// median of the runs is given. `node bench/first-paint.mjs [runs]`.
import { mkdtempSync, readdirSync, statSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { buildPage } from '../build.mjs';
import { chromiumPath, launchChromium } from '../browser.mjs';
import { serve } from '../serve.mjs';

const runs = Number(process.argv[2] ?? 7);
const paintBudgetMs = 300;
const bundleBudgetBytes = 150 * 1024;

if (!chromiumPath) {
  console.error('first-paint: chromium is not installed');
  process.exit(77);
}
const dist = mkdtempSync(path.join(os.tmpdir(), 'kestrom-web-bench-'));
await buildPage(dist);
const script = readdirSync(path.join(dist, 'assets')).find((f) => /^index-.*\.js$/.test(f));
const bundleBytes = statSync(path.join(dist, 'assets', script)).size;

const { server, origin } = await serve(dist);
const browser = await launchChromium();
async function measure(skillCount) {
  const page = await browser.newPage({ viewport: { width: 420, height: 900 } });
  await page.goto(`${origin}/?preview&skills=${skillCount}`);
  // The frame after the first snapshot's render, and the moment the last row joined the list
  // (both marked by the page itself).
  await page.waitForFunction((count) => document.querySelectorAll('.skill-row').length === count &&
    performance.getEntriesByName('kestrom-first-snapshot-painted').length > 0, skillCount);
  const [paintMs, allMs] = await page.evaluate(() => ['kestrom-first-snapshot-painted', 'kestrom-all-rows-rendered']
    .map((name) => performance.getEntriesByName(name)[0]?.startTime));
  await page.close();
  return { paintMs, allMs };
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
await measure(500); // warms the browser's caches
const large = [];
const small = [];
for (let i = 0; i < runs; i += 1) {
  large.push(await measure(500));
  small.push(await measure(7));
}
await browser.close();
server.close();
const paint = median(large.map((r) => r.paintMs));
console.log(`first paint, 500 skills: median ${paint.toFixed(1)} ms over ${runs} runs; budget ${paintBudgetMs} ms; ratio ${(paint / paintBudgetMs).toFixed(3)}`);
const smallPaint = median(small.map((r) => r.paintMs));
console.log(`first paint, the 7-skill sample in the same run: median ${smallPaint.toFixed(1)} ms; 500 skills / 7 skills ${(paint / smallPaint).toFixed(3)}`);
console.log(`all 500 rows in the list: median ${median(large.map((r) => r.allMs)).toFixed(1)} ms`);
console.log(`load average while measuring: ${os.loadavg()[0].toFixed(1)} on ${os.cpus().length} cores`);
console.log(`bundled script: ${bundleBytes} bytes (${(bundleBytes / 1024).toFixed(1)} KiB); budget 150 KiB; ratio ${(bundleBytes / bundleBudgetBytes).toFixed(3)}`);
