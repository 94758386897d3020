import './setup.mjs';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { accountLine, attentionBanner, attentionItemsFor, countsLine, makeWebsiteUrl, projectStatus, relativeTime } from '../../src/status.js';
import { signedInSnapshot } from './snapshots.mjs';

const site = globalThis.KESTROM_SERVICE_SITE;
const sentences = (snapshot) => attentionItemsFor(snapshot, makeWebsiteUrl(snapshot.issuer)).map((i) => i.sentence);

test('the status state is the first rule that holds', () => {
  const cases = [
    ['engine unavailable', { hostAvailable: false }, false, 'unavailable'],
    ['signed out', { status: { account: { signedIn: false } } }, false, 'signedOut'],
    ['signed out, sign-in required only', { status: { account: { signedIn: false, signInRequired: true } } }, false, 'signedOut'],
    ['signed out, cleanup unconfirmed', { status: { account: { signedIn: false, cleanupUnconfirmed: true } } }, false, 'attention'],
    ['attention before offline', { status: { offline: true, deviceRecoveryRequired: true } }, false, 'attention'],
    ['offline', { status: { offline: true, sync: { paused: true } } }, false, 'offline'],
    ['paused before busy', { status: { sync: { paused: true } } }, true, 'paused'],
    ['busy', {}, true, 'syncing'],
    ['running', { status: { running: true } }, false, 'syncing'],
    ['pending without a block', { status: { sync: { pending: [{ skillId: 's' }] } } }, false, 'syncing'],
    ['arriving', { status: { sync: { skills: [{ skillId: 's', receiving: true, status: 'installed' }] } } }, false, 'syncing'],
    ['nothing syncing', { capabilities: [] }, false, 'nothingSyncing'],
    ['a followed group syncs', { capabilities: [], follows: { groups: [{ groupId: 'g', following: true, skills: [] }] } }, false, 'synced'],
    ['receiving capability', {}, false, 'synced'],
  ];
  for (const [name, changes, busy, state] of cases) {
    assert.equal(projectStatus(signedInSnapshot(changes), busy).badge.state, state, name);
  }
});

test('a secret-key block is attention, not syncing, and a conflict raises one item for its skill', () => {
  const blocked = signedInSnapshot({ status: { sync: {
    cloud: [{ skillId: 's1', displayName: 'pdf-tools' }],
    pending: [{ skillId: 's1', blocked: 'sensitive_content' }],
  } } });
  assert.deepEqual(sentences(blocked), ["A change to pdf-tools looks like it contains a secret key and wasn't sent."]);
  assert.equal(projectStatus(blocked, false).badge.state, 'attention');

  const conflict = signedInSnapshot({ status: { sync: {
    skills: [{ skillId: 's1', status: 'conflict', local: { name: 'local-name' } }],
    pending: [{ skillId: 's1', blocked: 'quota_exceeded' }, { skillId: 's2', blocked: 'hash_mismatch' }],
  } } });
  assert.deepEqual(attentionItemsFor(conflict, makeWebsiteUrl('https://svc.test')).map((i) => [i.id, i.sentence, i.url]), [
    ['skill:s1', 'local-name changed on this computer and another one.', 'https://svc.test/library/s1'],
    ['pending:s2', "A skill didn't arrive intact. Save a change to send it again.", 'https://svc.test/library/s2'],
  ]);
});

test('the attention sentences, in their order', () => {
  const snapshot = signedInSnapshot({
    status: {
      account: { signInRequired: true, cleanupUnconfirmed: true },
      deviceRecoveryRequired: true,
      groupDetachRequiresRecovery: true,
      sync: {
        failureCode: 'recovery_required',
        receiving: { enabled: true, failureDetail: 'The shared skills folder is missing.' },
        cloud: [{ skillId: 'a', displayName: 'alpha' }],
        skills: [
          { skillId: 'a', status: 'failed', failureCode: 'git_checkout' },
          { skillId: 'b', status: 'recoveryRequired', failureCode: 'ambiguous_operation_requires_review' },
          { skillId: 'c', status: 'available', failureCode: 'name_taken', failureDetail: 'Rename it.' },
          { skillId: 'd', status: 'failed', failureCode: 'content_removed' },
          { skillId: 'e', status: 'failed', failureCode: 'something_new' },
        ],
      },
    },
    follows: { groups: [
      { groupId: 'g1', name: '  ', following: true, skills: [
        { skillId: 'x', displayName: 'brand', status: 'needsAttention', failureCode: 'sensitive_content' },
        { skillId: 'y', displayName: 'voice', status: 'needsAttention', conflictId: 'c-1' },
        { skillId: 'z', displayName: 'waits', status: 'needsAttention', awaitsMerge: true },
      ] },
      { groupId: 'g2', name: 'Design', following: false, skills: [{ skillId: 'q', displayName: 'q', status: 'needsAttention' }] },
      { groupId: 'g3', name: 'Ops', following: true, skills: [{ skillId: 'r', displayName: 'runbook', status: 'needsAttention', failureCode: 'changed_before_editing' }] },
    ] },
  });
  assert.deepEqual(sentences(snapshot), [
    'Sign in again to keep syncing on this computer.',
    `This computer kept changes from an earlier sign-in. Open ${site} to continue.`,
    "This computer didn't finish disconnecting from your groups. Your files are safe.",
    'The shared skills folder is missing.',
    'A change to a skill folder was interrupted.',
    "alpha is in a Git folder, so its changes aren't sent.",
    "A skill couldn't be added to this computer. Rename it.",
    "This version of a skill was removed for good, so it wasn't sent.",
    "A change to a skill can't be sent.",
    'A change to brand in your group looks like it contains a secret key.',
    'voice in your group changed in two places at once.',
    'runbook in Ops changed before you could edit.',
    'An earlier sign-in on this computer may still be listed in your computers.',
  ]);
});

test('the stopped-sync item: forbidden always, other codes only without a next attempt, transient codes never', () => {
  const stopped = 'Syncing stopped on this computer.';
  const cases = [
    ['forbidden', 123, true], ['server_error', 123, false], ['server_error', null, true],
    ['busy', null, false], ['paused', null, false], ['sign_in_required', null, false],
  ];
  for (const [code, next, raised] of cases) {
    const got = sentences(signedInSnapshot({ status: { sync: { failureCode: code, nextAttemptAt: next } } }));
    assert.equal(got.includes(stopped), raised, `${code} ${next}`);
  }
  const recovery = sentences(signedInSnapshot({ status: { sync: { failureCode: 'recovery_required' } } }));
  assert.deepEqual(recovery, ['A change to a skill folder was interrupted.']);
});

test('relative times', () => {
  const now = 10_000_000_000;
  const cases = [[-5_000, 'just now'], [44_000, 'just now'], [45_000, '1 minute ago'], [89_000, '1 minute ago'],
    [90_000, '2 minutes ago'], [59.5 * 60_000, '1 hour ago'], [23.4 * 3_600_000, '23 hours ago'],
    [23.6 * 3_600_000, 'yesterday'], [36 * 3_600_000, '2 days ago']];
  for (const [ago, text] of cases) assert.equal(relativeTime(now - ago, now), text, `${ago} ms`);
});

test('addresses, the account line and the buttons', () => {
  assert.equal(makeWebsiteUrl('///')('library'), `https://${site}/library`);
  assert.equal(makeWebsiteUrl('https://svc.test//')('/library/x'), 'https://svc.test/library/x');
  assert.equal(makeWebsiteUrl('https://svc.test')(''), 'https://svc.test');

  const now = 1_700_000_000_000;
  assert.equal(accountLine(projectStatus(signedInSnapshot(), false).badge, now), 'Robin · Synced 1 minute ago');
  assert.equal(accountLine(projectStatus(signedInSnapshot(), true).badge, now), 'Robin · Syncing...');
  const noName = signedInSnapshot({ status: { account: { account: null }, sync: { lastCompletedAt: null } } });
  assert.equal(accountLine(projectStatus(noName, false).badge, now), 'Signed in · Not synced yet');
  const blank = projectStatus(signedInSnapshot({ status: { account: { account: { displayName: '   ' } } } }), false);
  assert.equal(blank.badge.name, '', 'a blank display name is an empty name, not none');
  assert.equal(accountLine(blank.badge, now), undefined);

  const pick = (p) => [p.canSyncNow, p.canPauseSync, p.canResumeSync];
  assert.deepEqual(pick(projectStatus(signedInSnapshot(), false)), [true, true, false]);
  assert.deepEqual(pick(projectStatus(signedInSnapshot(), true)), [false, true, false], 'busy keeps Pause');
  assert.deepEqual(pick(projectStatus(signedInSnapshot({ status: { sync: { paused: true } } }), false)), [false, false, true]);
  assert.deepEqual(pick(projectStatus(signedInSnapshot({ status: { sync: { paused: true } } }), true)), [false, false, false]);
  assert.deepEqual(pick(projectStatus(signedInSnapshot({ status: { deviceRecoveryRequired: true } }), false)), [false, false, false]);

  assert.equal(countsLine(1, 3, 1), '1 skill arriving · 3 skills synced · 1 group followed');
  assert.equal(countsLine(0, 1, 2), '1 skill synced · 2 groups followed');
  assert.equal(countsLine(0, 0, 0), '');
});

test('the attention banner shows two sentences and counts the rest', () => {
  const items = (n) => Array.from({ length: n }, (_, i) => ({ id: `i${i}`, sentence: `S${i}.` }));
  assert.deepEqual(attentionBanner(items(1)), { title: '1 item needs attention', sentences: ['S0.'], more: undefined });
  assert.deepEqual(attentionBanner(items(2)), { title: '2 items need attention', sentences: ['S0.', 'S1.'], more: undefined });
  assert.deepEqual(attentionBanner(items(3)), { title: '3 items need attention', sentences: ['S0.', 'S1.'], more: 'And 1 more.' });
});
