// The built page in headless Chromium, in preview mode, served with the desktop's policy header.
// KESTROM_WEB_DIST names the built page (default: a fresh build in a temporary folder) and
// KESTROM_WEB_ARTIFACTS the folder for the screenshot.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { buildPage } from '../../build.mjs';
import { chromiumPath, launchChromium } from '../../browser.mjs';
import { serve } from '../../serve.mjs';

const skip = chromiumPath ? false : 'chromium is not installed (apt-get install chromium)';
let browser;
let server;
let origin;
const artifacts = process.env.KESTROM_WEB_ARTIFACTS ?? mkdtempSync(path.join(os.tmpdir(), 'kestrom-web-artifacts-'));

before(async () => {
  if (skip) return;
  let dist = process.env.KESTROM_WEB_DIST;
  if (!dist) {
    dist = mkdtempSync(path.join(os.tmpdir(), 'kestrom-web-dist-'));
    await buildPage(dist);
  }
  ({ server, origin } = await serve(dist));
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  server?.close();
});

async function openPage(query) {
  const page = await browser.newPage({ viewport: { width: 420, height: 900 } });
  const problems = [];
  page.on('console', (message) => { if (message.type() === 'error') problems.push(message.text()); });
  page.on('pageerror', (error) => problems.push(String(error)));
  page.on('requestfailed', (request) => problems.push(`failed: ${request.url()}`));
  await page.goto(`${origin}/${query}`);
  await page.waitForSelector('.popover-shell:not(.popover-loading)');
  return { page, problems };
}

test('the preview shows the header and 20 skills, a Codex tile sends exactly its record, and nothing logs an error', { skip }, async () => {
  const { page, problems } = await openPage('?preview&skills=20');
  assert.equal(await page.locator('h1.wordmark').getAttribute('aria-label'), 'kestrom');
  assert.equal(await page.locator('.status-pill').innerText(), 'Up to date');
  assert.match(await page.locator('.account-line').innerText(), /^Sam · Synced 2 minutes ago$/);
  assert.equal(await page.locator('.skill-row').count(), 20);
  assert.equal(await page.locator('.skills-count').innerText(), '20');

  await page.locator('.skill-row[data-skill-id="local-1"] .row-header').click();
  const codex = page.locator('.skill-row[data-skill-id="local-1"] .tile[data-agent-id="codex"]');
  assert.equal(await codex.getAttribute('aria-label'), 'pdf-tools, Codex: On');
  await codex.click();
  await page.waitForFunction(() => window.kestromPreviewCalls.some((c) => c.command === 'set_skill_agent'));
  const sent = await page.evaluate(() => window.kestromPreviewCalls.filter((c) => c.command === 'set_skill_agent'));
  assert.deepEqual(sent, [{
    command: 'set_skill_agent',
    args: { request: { kind: 'personal', skillId: 'local-1', agentId: 'codex', enabled: false, expectedFingerprint: 'fp-1' } },
  }]);
  await page.waitForSelector('.skill-row[data-skill-id="local-1"] .tile[data-agent-id="codex"][aria-pressed="false"]');
  // The fonts and marks loaded from the page's own origin.
  assert.equal(await page.evaluate(() => document.fonts.check('13px "Inter Variable"')), true);
  assert.equal(await page.locator('.tile img.mark').first().evaluate((img) => img.complete && img.naturalWidth > 0), true);

  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, 'popover-preview.png'), fullPage: true });
  assert.deepEqual(problems, []);
  await page.close();
});

test('the policy blocks a script injected into the page', { skip }, async () => {
  const { page } = await openPage('?preview');
  const outcome = await page.evaluate(() => new Promise((resolve) => {
    document.addEventListener('securitypolicyviolation', (event) => resolve({ blocked: event.effectiveDirective, ran: window.injectedRan === true }), { once: true });
    const script = document.createElement('script');
    script.textContent = 'window.injectedRan = true;';
    document.body.append(script);
  }));
  assert.deepEqual(outcome, { blocked: 'script-src-elem', ran: false });
  assert.equal(await page.evaluate(() => window.injectedRan), undefined);
  await page.close();
});

test('the signed-out preview signs in after the simulated 1.5 s wait', { skip }, async () => {
  const { page, problems } = await openPage('?preview=signed-out');
  assert.equal(await page.locator('.status-pill').innerText(), 'Signed out');
  const button = page.getByRole('button', { name: 'Sign In to Sync' });
  await button.click();
  await page.getByRole('button', { name: 'Waiting for browser...' }).waitFor();
  await page.waitForSelector('.account-line', { timeout: 5000 });
  assert.equal(await page.locator('.banner-sign-in').count(), 0);
  assert.deepEqual(problems, []);
  await page.close();
});

test('each preview scenario draws its header and banners without an error', { skip }, async () => {
  const cases = [
    ['?preview=attention', 'Needs attention', '2 items need attention'],
    ['?preview=unavailable', 'Unavailable', "Kestrom couldn't find the sync engine on this computer. Reinstall Kestrom to fix it."],
  ];
  for (const [query, pill, banner] of cases) {
    const { page, problems } = await openPage(query);
    assert.equal(await page.locator('.status-pill').innerText(), pill, query);
    assert.match(await page.locator('.banner-stack, .banner').first().innerText(), new RegExp(banner.replace(/[.?]/g, '\\$&')), query);
    mkdirSync(artifacts, { recursive: true });
    await page.screenshot({ path: path.join(artifacts, `popover-${query.slice(9)}.png`), fullPage: true });
    assert.deepEqual(problems, [], query);
    await page.close();
  }
});

test('with the shell\'s bridge present the page talks only to it: loads, asks for its height, reloads on an event', { skip }, async () => {
  const page = await browser.newPage({ viewport: { width: 344, height: 600 } });
  const problems = [];
  page.on('console', (message) => { if (message.type() === 'error') problems.push(message.text()); });
  // A stand-in for the bridge the shell injects: answers load_snapshot, records every call, and
  // hands events to the listeners as the shell's dispatch does.
  await page.addInitScript(() => {
    window.bridgeCalls = [];
    const listeners = [];
    const snapshot = {
      hostAvailable: false, hostError: 'Kestrom couldn\'t reach the sync engine.', issuer: 'https://svc.test',
      capabilities: [], status: null, library: null, follows: null,
      service: { available: false, installed: false, otherOwner: null },
    };
    window.__KESTROM_SHELL__ = {
      invoke: (command, args) => {
        window.bridgeCalls.push({ command, args });
        return Promise.resolve(command === 'load_snapshot' ? snapshot : null);
      },
      listen: (event, callback) => {
        listeners.push({ event, callback });
        return Promise.resolve(() => Promise.resolve());
      },
      dispatch: (event, payload) => listeners.filter((l) => l.event === event).forEach((l) => l.callback({ event, payload })),
    };
  });
  await page.goto(`${origin}/`);
  await page.waitForSelector('.popover-shell:not(.popover-loading)');
  await page.waitForFunction(() => window.bridgeCalls.some((c) => c.command === 'resize_popover'));
  assert.equal(await page.locator('.preview-stage').count(), 0);
  assert.equal(await page.locator('.status-pill').innerText(), 'Unavailable');
  await page.evaluate(() => window.__KESTROM_SHELL__.dispatch('kestrom://updated', { reason: 'test' }));
  await page.waitForFunction(() => window.bridgeCalls.filter((c) => c.command === 'load_snapshot').length === 2);
  const calls = await page.evaluate(() => window.bridgeCalls);
  assert.deepEqual(calls.filter((c) => c.command === 'load_snapshot').map((c) => c.args), [{ includeService: true }, { includeService: false }]);
  const heights = calls.filter((c) => c.command === 'resize_popover').map((c) => c.args.height);
  assert.ok(heights.every((h) => Number.isInteger(h) && h >= 160 && h <= 640), String(heights));
  assert.deepEqual(problems, []);
  await page.close();
});

test('a group tile and an active switch send their records, and the row then reads the new state', { skip }, async () => {
  const { page, problems } = await openPage('?preview');
  const groupRow = page.locator('.skill-row', { has: page.locator('.row-name', { hasText: 'oncall-runbook' }) });
  await groupRow.locator('.row-header').click();
  await groupRow.locator('.tile[data-agent-id="codex"]').click();
  await page.waitForSelector('.skill-row .tile[data-agent-id="codex"][aria-pressed="true"]');
  const mine = page.locator('.skill-row[data-skill-id="local-3"]');
  await mine.locator('.switch').click();
  await page.waitForFunction(() => document.querySelector('.skill-row[data-skill-id="local-3"] .row-summary')?.textContent === 'Inactive');
  const sent = await page.evaluate(() => window.kestromPreviewCalls.filter((c) => c.command.startsWith('set_skill')));
  assert.deepEqual(sent, [
    { command: 'set_skill_agent', args: { request: { kind: 'group', skillId: 'gskill-oncall', agentId: 'codex', enabled: true, groupId: 'group-platform', groupAgents: ['claude', 'codex', 'antigravity'] } } },
    { command: 'set_skill_active', args: { request: { kind: 'personal', skillId: 'local-3', active: false, expectedFingerprint: 'fp-3' } } },
  ]);
  assert.equal(await mine.locator('.switch').getAttribute('title'), 'Activate sql-review on this computer');
  assert.deepEqual(problems, []);
  await page.close();
});

test('typing in the filter keeps the focus, narrows the rows and expands a single match; clearing returns the chosen row', { skip }, async () => {
  const { page, problems } = await openPage('?preview&skills=20');
  await page.locator('.skill-row[data-skill-id="local-2"] .row-header').click();
  await page.locator('.filter-input').click();
  await page.keyboard.type('sample-skill-1');
  assert.equal(await page.evaluate(() => document.activeElement?.className), 'filter-input');
  assert.equal(await page.locator('.filter-input').inputValue(), 'sample-skill-1');
  assert.equal(await page.locator('.skill-row').count(), 10);
  assert.equal(await page.locator('.skills-count').innerText(), '10 of 20');
  await page.keyboard.type('9');
  assert.equal(await page.locator('.skill-row').count(), 1);
  assert.equal(await page.locator('.skill-row .row-header').getAttribute('aria-expanded'), 'true');
  await page.getByRole('button', { name: 'Clear filter' }).click();
  assert.equal(await page.locator('.skill-row').count(), 20);
  assert.equal(await page.locator('.skill-row[data-skill-id="local-2"] .row-header').getAttribute('aria-expanded'), 'true');
  assert.deepEqual(problems, []);
  await page.close();
});
