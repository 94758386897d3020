import './setup.mjs';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createDesktopBackend, isPreviewPage, previewScenario } from '../../src/backend.js';
import { applyPreviewActiveToggle, createPreviewBackend, previewSnapshot } from '../../src/preview.js';
import { PopoverController } from '../../src/flow.js';
import { ManualClock } from './fakes.mjs';

test('the page is in preview with a "preview" parameter or without the bridge, and picks its scenario', () => {
  const bridge = { __KESTROM_SHELL__: { invoke() {}, listen() {} } };
  assert.equal(isPreviewPage({ ...bridge, location: { search: '' } }), false);
  assert.equal(isPreviewPage({ ...bridge, location: { search: '?preview' } }), true);
  assert.equal(isPreviewPage({ location: { search: '' } }), true);
  assert.deepEqual(['?preview=attention', '?preview=signed-out', '?preview=unavailable', '?preview=other', ''].map((search) => previewScenario({ location: { search } })),
    ['attention', 'signed-out', 'unavailable', 'default', 'default']);
});

test('the desktop backend invokes each command with its argument keys and listens through the bridge', async () => {
  const invoked = [];
  const listeners = new Map();
  const win = { __KESTROM_SHELL__: {
    invoke: (command, args) => { invoked.push({ command, args }); return Promise.resolve(null); },
    listen: (event, callback) => {
      listeners.set(event, callback);
      return Promise.resolve(() => { listeners.delete(event); return Promise.resolve(); });
    },
  } };
  const backend = createDesktopBackend(win);
  await backend.loadSnapshot(false);
  await backend.syncNow();
  await backend.setSkillAgent({ kind: 'personal' });
  await backend.openSkillsFolder(undefined);
  await backend.resizePopover(320);
  await backend.setLaunchAtSignin(true);
  assert.deepEqual(invoked, [
    { command: 'load_snapshot', args: { includeService: false } },
    { command: 'sync_now', args: {} },
    { command: 'set_skill_agent', args: { request: { kind: 'personal' } } },
    { command: 'open_skills_folder', args: { path: null } },
    { command: 'resize_popover', args: { height: 320 } },
    { command: 'set_launch_at_signin', args: { enabled: true } },
  ]);
  const seen = [];
  const unlisten = await backend.onSignInFinished((payload) => seen.push(payload));
  listeners.get('kestrom://sign-in-finished')({ event: 'kestrom://sign-in-finished', payload: { attemptId: 'a', state: 'complete' } });
  await unlisten();
  assert.deepEqual(seen, [{ attemptId: 'a', state: 'complete' }]);
  assert.equal(listeners.has('kestrom://sign-in-finished'), false);
});

test('preview samples: seven skills, conflict in "attention", nothing in "unavailable"', () => {
  const sample = previewSnapshot('default', { nowMs: 1_000_000 });
  assert.equal(sample.library.skills.length, 7);
  assert.equal(sample.status.sync.lastCompletedAt, 1_000_000 - 120_000);
  assert.equal(previewSnapshot('attention').status.sync.skills[0].status, 'conflict');
  assert.equal(previewSnapshot('attention').follows.groups[0].skills[0].conflictId, 'conflict-1');
  assert.equal(previewSnapshot('signed-out').status.sync.skills.length, 0);
  const unavailable = previewSnapshot('unavailable');
  assert.equal(unavailable.hostAvailable, false);
  assert.equal(unavailable.status, null);
  assert.equal(previewSnapshot('default', { skillCount: 500 }).library.skills.length, 500);
});

test('deactivating in preview empties the agents and turns changeable availabilities off; activating restores nothing', () => {
  const sample = previewSnapshot('default');
  const off = applyPreviewActiveToggle(sample, { kind: 'personal', skillId: 'local-1', active: false });
  const skill = off.library.skills.find((s) => s.id === 'local-1');
  assert.deepEqual(skill.agents, []);
  assert.ok(Object.values(skill.agentAvailability).every((a) => a.state === 'off' && a.canChange === false));
  assert.equal(sample.library.skills[0].active, true, 'the sample itself is untouched');
  const back = applyPreviewActiveToggle(off, { kind: 'personal', skillId: 'local-1', active: true });
  assert.equal(back.library.skills[0].active, true);
  assert.equal(back.library.skills[0].agentAvailability.claude.state, 'off');
});

test('pausing in preview shows Paused after the action, and the updated event adds one reload 200 ms later', async () => {
  const clock = new ManualClock();
  const backend = createPreviewBackend({ win: null, now: clock.now, setTimer: clock.setTimer, clearTimer: clock.clearTimer });
  const loads = [];
  const load = backend.loadSnapshot.bind(backend);
  backend.loadSnapshot = (i) => { loads.push(i); return load(i); };
  const controller = new PopoverController(backend, clock);
  controller.start();
  await clock.advance(0);
  await controller.pauseSync();
  assert.equal(controller.projection().badge.state, 'paused');
  assert.equal(loads.length, 2);
  await clock.advance(200);
  assert.deepEqual(loads, [true, false, false]);
});
