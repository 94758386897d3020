import './setup.mjs';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { PopoverController, popoverHeightFor, shouldAutoSync } from '../../src/flow.js';
import { FakeBackend, ManualClock, settle } from './fakes.mjs';
import { catalog, signedInSnapshot } from './snapshots.mjs';

async function started(snapshot = signedInSnapshot()) {
  const clock = new ManualClock();
  const backend = new FakeBackend();
  const controller = new PopoverController(backend, clock);
  controller.start();
  await settle();
  await backend.answer('load_snapshot', snapshot);
  return { clock, backend, controller };
}

test('the first load asks for the service, and a burst of updated events costs one load 200 ms after the last', async () => {
  const { clock, backend } = await started();
  assert.deepEqual(backend.callsOf('load_snapshot').map((c) => c.arg), [true]);
  for (let i = 0; i < 3; i += 1) {
    await backend.emit('onUpdated', { reason: 'library.changed' });
    await clock.advance(50);
  }
  assert.equal(backend.callsOf('load_snapshot').length, 1);
  await clock.advance(149);
  assert.equal(backend.callsOf('load_snapshot').length, 1, 'nothing before 200 ms after the third event');
  await clock.advance(1);
  assert.deepEqual(backend.callsOf('load_snapshot').map((c) => c.arg), [true, false]);
});

test('loads never overlap: calls during a load merge into one queued reload that keeps includeService', async () => {
  const recent = signedInSnapshot({ status: { sync: { lastCompletedAt: 1_700_000_000_000 - 1_000 } } });
  const { backend, controller } = await started(recent);
  controller.reloadSnapshot(false);
  controller.reloadSnapshot(false);
  // Opened a second after the last sync: only a reload with the service, queued behind the load.
  await backend.emit('onPopoverOpened', null);
  controller.reloadSnapshot(false);
  await settle();
  assert.equal(backend.callsOf('sync_now').length, 0);
  assert.equal(backend.callsOf('load_snapshot').length, 2, 'one load in flight');
  await backend.answer('load_snapshot', recent);
  assert.deepEqual(backend.callsOf('load_snapshot').map((c) => c.arg), [true, false, true]);
  await backend.answer('load_snapshot', recent);
  assert.equal(backend.callsOf('load_snapshot').length, 3);
});

test('a failing load keeps the last snapshot and shows its sentence', async () => {
  const { backend, controller } = await started();
  const before = controller.state.snapshot;
  controller.reloadSnapshot(false);
  await backend.fail('load_snapshot', "Kestrom couldn't reach the sync engine.");
  assert.equal(controller.state.snapshot, before);
  assert.equal(controller.state.errorMessage, "Kestrom couldn't reach the sync engine.");
  controller.reloadSnapshot(false);
  await backend.fail('load_snapshot', new Error('From an error object.'));
  assert.equal(controller.state.errorMessage, 'From an error object.');
});

test('opening the popover syncs first at 30,000 ms since the last sync, not at 29,999', async () => {
  for (const [sinceMs, syncs] of [[29_999, false], [30_000, true]]) {
    const clock = new ManualClock();
    const backend = new FakeBackend();
    const controller = new PopoverController(backend, clock);
    controller.start();
    await settle();
    await backend.answer('load_snapshot', signedInSnapshot({ status: { sync: { lastCompletedAt: clock.nowMs - sinceMs } } }));
    await backend.emit('onPopoverOpened', null);
    assert.equal(backend.callsOf('sync_now').length, syncs ? 1 : 0, `${sinceMs} ms`);
    if (syncs) {
      assert.equal(backend.callsOf('load_snapshot').length, 1, 'the reload waits for the sync');
      await backend.answer('sync_now');
      assert.deepEqual(backend.callsOf('load_snapshot').map((c) => c.arg), [true, true]);
      assert.equal(controller.state.busy, false, 'the automatic sync does not set busy');
    } else {
      assert.deepEqual(backend.callsOf('load_snapshot').map((c) => c.arg), [true, true]);
    }
  }
  assert.equal(shouldAutoSync({ nowMs: 5, busy: false, intervalMs: 30_000 }), true, 'no sync known');
  assert.equal(shouldAutoSync({ nowMs: 40_000, lastForegroundSyncMs: 20_000, lastCompletedAtMs: 1, busy: false, intervalMs: 30_000 }), false, 'the later of the two counts');
  assert.equal(shouldAutoSync({ nowMs: 90_000, busy: true, intervalMs: 30_000 }), false);
});

test('opening the popover while Sync Now runs, or while paused or signed out, only reloads', async () => {
  const cases = [
    ['busy', signedInSnapshot({ status: { sync: { lastCompletedAt: null } } }), true],
    ['paused', signedInSnapshot({ status: { sync: { paused: true, lastCompletedAt: null } } }), false],
    ['signed out', signedInSnapshot({ status: { account: { signedIn: false }, sync: { lastCompletedAt: null } } }), false],
  ];
  for (const [name, snapshot, pressSyncNow] of cases) {
    const { backend, controller } = await started(snapshot);
    if (pressSyncNow) controller.syncNow();
    await settle();
    const syncsBefore = backend.callsOf('sync_now').length;
    await backend.emit('onPopoverOpened', null);
    assert.equal(backend.callsOf('sync_now').length, syncsBefore, name);
    assert.deepEqual(backend.callsOf('load_snapshot').at(-1).arg, true, name);
  }
});

test('sign-in: a finished event for another attempt changes nothing; a failure shows its message, cancelled shows none', async () => {
  const { backend, controller } = await started();
  controller.signIn();
  await backend.answer('sign_in_start', { attemptId: 'a-1', authorizationUrl: 'https://x.test' });
  assert.equal(controller.state.signingIn, true);
  await backend.emit('onSignInFinished', { attemptId: 'a-0', state: 'failed', message: 'Other.' });
  assert.equal(controller.state.signingIn, true);
  assert.equal(backend.callsOf('load_snapshot').length, 1);
  await backend.emit('onSignInFinished', { attemptId: 'a-1', state: 'failed', message: "Kestrom couldn't finish signing in." });
  assert.equal(controller.state.signingIn, false);
  assert.equal(controller.state.errorMessage, "Kestrom couldn't finish signing in.");
  assert.deepEqual(backend.callsOf('load_snapshot').at(-1).arg, false);
  await backend.answer('load_snapshot', signedInSnapshot());

  controller.dismissError();
  controller.signIn();
  await backend.answer('sign_in_start', { attemptId: 'a-2' });
  await backend.emit('onSignInFinished', { state: 'cancelled', message: 'Cancelled.' });
  assert.equal(controller.state.signingIn, false, 'no attemptId ends the current attempt');
  assert.equal(controller.state.errorMessage, undefined);
});

test('cancel ends the waiting state once the cancel has answered, even when it fails', async () => {
  const { backend, controller } = await started();
  controller.signIn();
  await backend.answer('sign_in_start', { attemptId: 'a-1' });
  controller.cancelSignIn();
  await settle();
  assert.equal(controller.state.signingIn, true);
  await backend.fail('sign_in_cancel', 'ignored');
  assert.equal(controller.state.signingIn, false);
  assert.equal(controller.state.errorMessage, undefined);
});

test('one skill save at a time; a failed save shows the sentence and clears the saving mark', async () => {
  const snapshot = signedInSnapshot({
    library: {
      agentCatalog: catalog,
      skills: ['one', 'two'].map((name) => ({ id: name, name, managed: 'none', fingerprint: `fp-${name}`, agents: [],
        agentAvailability: { codex: { state: 'off', canChange: true } } })),
    },
  });
  const { backend, controller } = await started(snapshot);
  const [one, two] = snapshot.library.skills;
  controller.setSkillAgent(one, 'codex', true);
  await settle();
  assert.equal(controller.state.savingSkillId, 'one');
  controller.setSkillAgent(two, 'codex', true);
  controller.setSkillActive(two, false);
  await settle();
  assert.equal(backend.callsOf('set_skill_agent').length, 1);
  assert.equal(backend.callsOf('set_skill_active').length, 0);
  await backend.fail('set_skill_agent', "Kestrom couldn't change this skill.");
  assert.equal(controller.state.savingSkillId, undefined);
  assert.equal(controller.state.errorMessage, "Kestrom couldn't change this skill.");
  assert.equal(backend.callsOf('load_snapshot').length, 1, 'no reload after a failed save');
});

test('the background-sync switch takes the answer as the new service without a reload', async () => {
  const { backend, controller } = await started();
  controller.setLaunchAtSignin(false);
  await settle();
  assert.equal(controller.state.updatingLaunch, true);
  const service = { available: true, installed: false, ownedByThisApp: false, running: false, otherOwner: null };
  await backend.answer('set_launch_at_signin', service);
  assert.deepEqual(controller.state.snapshot.service, service);
  assert.equal(controller.state.updatingLaunch, false);
  assert.equal(backend.callsOf('load_snapshot').length, 1);
});

test('an install that answers null keeps installing; a failed install shows its sentence', async () => {
  const { backend, controller } = await started();
  await backend.emit('onUpdateAvailable', { version: '1.4.0', notes: '' });
  assert.deepEqual(controller.state.availableUpdate, { version: '1.4.0', notes: '' });
  controller.installUpdate();
  await backend.answer('install_update', null);
  assert.equal(controller.state.installingUpdate, true);
  const second = await started();
  second.controller.installUpdate();
  await second.backend.fail('install_update', "Kestrom couldn't install the update right now.");
  assert.equal(second.controller.state.installingUpdate, false);
  assert.equal(second.controller.state.errorMessage, "Kestrom couldn't install the update right now.");
});

test('teardown cancels the pending reload and unsubscribes; handlers do nothing after it', async () => {
  const { clock, backend, controller } = await started();
  await backend.emit('onUpdated', {});
  const handler = backend.handlers.onUpdated;
  controller.teardown();
  await settle();
  await clock.advance(500);
  handler({});
  await clock.advance(500);
  assert.equal(backend.callsOf('load_snapshot').length, 1);
  assert.equal(backend.handlers.onUpdated, undefined);
});

test('the height request rounds up, stays within 160 to 640, and is not repeated', async () => {
  assert.deepEqual([1000, 100, 300.2, 400].map(popoverHeightFor), [640, 160, 301, 400]);
  const backend = new FakeBackend({ autoAnswer: { resize_popover: null } });
  const controller = new PopoverController(backend, new ManualClock());
  for (const h of [300.2, 301, 1000, 1200]) controller.requestHeight(h);
  assert.deepEqual(backend.callsOf('resize_popover').map((c) => c.arg), [301, 640]);
  controller.teardown();
  controller.requestHeight(200);
  assert.equal(backend.callsOf('resize_popover').length, 2, 'nothing after teardown');
});
