import './setup.mjs';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { projectSkills, filterSkillRows, autoExpandedRow } from '../../src/skills.js';
import { catalog, signedInSnapshot } from './snapshots.mjs';

const personal = (id, name, changes = {}) => ({
  id, localId: id, name, folder: `/home/r/skills/${name}`, managed: 'none', fingerprint: `fp-${id}`, agents: [],
  agentAvailability: { claude: { state: 'on', canChange: true }, codex: { state: 'off', canChange: true }, pi: { state: 'on', canChange: false } },
  ...changes,
});
const groupSkill = (id, groupId, skillId, changes = {}) => ({
  id, name: id, folder: `/home/r/groups/${id}`, managed: 'collection', agents: [], agentAvailability: {},
  source: { kind: 'group', groupId, skillId }, active: true, canToggleActive: true, ...changes,
});
const group = (groupId, skills, changes = {}) => ({
  groupId, name: 'Design', following: true, stopped: false, active: true, failureCode: null,
  agents: { claude: true, codex: false }, skills, ...changes,
});

function withLibrary(skills, groups = [], changes = {}) {
  return signedInSnapshot({ library: { agentCatalog: catalog, skills }, follows: { groups }, ...changes });
}

test('rows sort by rank, then by name with digit runs as numbers, ignoring case and accents', () => {
  const names = ['skill 10', 'Zeta', 'éclair', 'skill 2', 'Alpha', 'eclairs', 'beta'];
  const snapshot = withLibrary([
    ...names.map((n, i) => personal(`p${i}`, n)),
    personal('synced', 'zz synced', { cloudSkillId: 'c1' }),
    groupSkill('g-row', 'g1', 'gs1'),
    groupSkill('lost', 'not-followed', 'gs9'),
    { ...personal('managed', 'managed'), managed: 'collection' },
  ], [group('g1', [{ skillId: 'gs1', displayName: 'g-row', status: 'installed', upToDate: true }])],
  { status: { sync: { skills: [{ skillId: 'c1', status: 'installed', enabled: true }] } } });
  const rows = projectSkills(snapshot, false).skillRows();
  assert.deepEqual(rows.map((r) => r.skill.name),
    ['zz synced', 'g-row', 'Alpha', 'beta', 'éclair', 'eclairs', 'skill 2', 'skill 10', 'Zeta']);
  assert.deepEqual(rows.map((r) => r.rank), [0, 1, 2, 2, 2, 2, 2, 2, 2]);
  assert.equal(rows[1].badge.title, 'Synced · Design');
  assert.equal(rows[2].badge.title, 'Only on this computer');

  assert.deepEqual(filterSkillRows(rows, '  SKILL ').map((r) => r.id), ['p3', 'p0']);
  assert.equal(autoExpandedRow(filterSkillRows(rows, 'zeta'), 'zeta', 'p0'), 'p1');
  assert.equal(autoExpandedRow(rows, '', 'p0'), 'p0');
});

test('a tile sends exactly its request record', () => {
  const mine = personal('p1', 'pdf');
  const noPrint = personal('p2', 'notes', { fingerprint: undefined });
  const fromGroup = groupSkill('g-row', 'g1', 'gs1');
  const snapshot = withLibrary([mine, noPrint, fromGroup],
    [group('g1', [{ skillId: 'gs1', displayName: 'g-row', status: 'installed', upToDate: true, agents: {} }])]);
  const p = projectSkills(snapshot, false);
  assert.deepEqual(p.agentRequest(mine, 'codex', true),
    { kind: 'personal', skillId: 'p1', agentId: 'codex', enabled: true, expectedFingerprint: 'fp-p1' });
  assert.deepEqual(p.agentRequest(noPrint, 'claude', false),
    { kind: 'personal', skillId: 'p2', agentId: 'claude', enabled: false, expectedFingerprint: null });
  // Group agents {claude: on, codex: off}: turning Codex on lists every agent that is on after it.
  const codex = p.entries(fromGroup).find((e) => e.agent.id === 'codex');
  assert.equal(codex.availability.state, 'off');
  assert.deepEqual(p.agentRequest(fromGroup, 'codex', true),
    { kind: 'group', skillId: 'gs1', agentId: 'codex', enabled: true, groupId: 'g1', groupAgents: ['claude', 'codex'] });
  assert.deepEqual(p.agentRequest(fromGroup, 'claude', false),
    { kind: 'group', skillId: 'gs1', agentId: 'claude', enabled: false, groupId: 'g1', groupAgents: [] });
  assert.deepEqual(p.activeRequest(fromGroup, false), { kind: 'group', groupId: 'g1', skillId: 'gs1', active: false });
  assert.deepEqual(p.activeRequest(mine, false), { kind: 'personal', skillId: 'p1', active: false, expectedFingerprint: 'fp-p1' });
});

test('while busy the group tiles are disabled and the personal tiles are not', () => {
  const mine = personal('p1', 'pdf');
  const fromGroup = groupSkill('g-row', 'g1', 'gs1');
  const snapshot = withLibrary([mine, fromGroup],
    [group('g1', [{ skillId: 'gs1', displayName: 'g-row', status: 'installed', upToDate: true }])]);
  for (const [busy, groupEnabled] of [[false, true], [true, false]]) {
    const p = projectSkills(snapshot, busy);
    const enabled = (skill) => p.splitAgents(skill).switchable.map((e) => p.tileEnabled(skill, e, false));
    assert.deepEqual(enabled(fromGroup), [groupEnabled, groupEnabled], `group tiles, busy ${busy}`);
    assert.deepEqual(enabled(mine), [true, true], `personal tiles, busy ${busy}`);
    assert.deepEqual(p.splitAgents(mine).switchable.map((e) => p.tileEnabled(mine, e, true)), [false, false], 'saving row');
  }
});

test('the agent split, its summary and the lock reasons', () => {
  const twinA = personal('p1', 'notes', { agentAvailability: { claude: { state: 'off', canChange: false }, codex: { state: 'on', canChange: true }, pi: { state: 'off', canChange: false } } });
  const twinB = personal('p2', 'notes', { folder: '/elsewhere/notes' });
  const lone = personal('p3', 'lone', { agentAvailability: { claude: { state: 'off', canChange: false }, codex: { state: 'on', canChange: true } } });
  const p = projectSkills(withLibrary([twinA, twinB, lone]), false);
  const split = p.splitAgents(twinA);
  assert.deepEqual(split.switchable.map((e) => e.agent.id), ['codex']);
  assert.deepEqual(split.lockedOff.map((e) => e.agent.id), ['claude', 'pi']);
  assert.equal(split.summary, 'Codex');
  assert.deepEqual(split.lockedOff.map((e) => p.lockReason(twinA, e)), [
    'Another of your skills is also called notes, and Claude would switch both. Rename one to choose them separately.',
    'Pi decides this from its own settings. Change it in Pi.',
  ]);
  const loneClaude = p.entries(lone).find((e) => e.agent.id === 'claude');
  assert.equal(p.lockReason(lone, loneClaude), 'Claude decides this from its own settings. Change it in Claude.');
  const unknown = p.entries(lone).find((e) => e.agent.id === 'pi');
  assert.deepEqual(unknown.availability, { state: 'unknown', detail: 'Update Kestrom to verify and change availability for each agent.', canChange: false });

  // No catalogue: nothing installed, so no tiles; the default agents it names are passive.
  const bare = signedInSnapshot({ library: { skills: [] } });
  for (const [agents, summary] of [[['claude', 'CODEX'], 'Claude, Codex'], [['Pi', 'claude', 'codex', 'antigravity', 'other'], 'All 4']]) {
    const skill = personal('b', 'bare', { agents });
    const q = projectSkills({ ...bare, library: { skills: [skill] } }, false);
    const s = q.splitAgents(skill);
    assert.equal(s.switchable.length, 0);
    assert.equal(s.summary, summary);
  }
});

test('groups: an inactive group, a stopped group, and the sync badge of each case', () => {
  const skills = [groupSkill('off-group', 'g-off', 's1'), groupSkill('stopped', 'g-stop', 's2'), groupSkill('merge', 'g-ok', 's3'),
    groupSkill('needs', 'g-ok', 's4'), groupSkill('retired', 'g-ok', 's5')];
  const snapshot = withLibrary(skills, [
    group('g-off', [{ skillId: 's1', status: 'installed', upToDate: true }], { active: false, name: ' Ops ' }),
    group('g-stop', [{ skillId: 's2', status: 'installed' }], { stopped: true }),
    group('g-ok', [{ skillId: 's3', status: 'installed', awaitsMerge: true }, { skillId: 's4', status: 'needsAttention' },
      { skillId: 's5', status: 'retired' }]),
  ]);
  const p = projectSkills(snapshot, false);
  const [offGroup, stopped, merge, needs, retired] = skills;
  const state = p.skillRowState(offGroup, p.syncLabel(offGroup).badge, 'x');
  assert.equal(state.summaryText, 'Inactive');
  assert.equal(state.inactiveGroupMessage, 'Inactive because Ops is turned off on this computer');
  assert.equal(state.canToggleActive, false);
  assert.equal(p.groupControl(offGroup), undefined);
  assert.equal(p.availability(offGroup, catalog[0]).detail, 'Inactive because Ops is turned off on this computer.');
  assert.equal(p.agentsFixed(stopped), true);
  const badge = (s) => [p.syncLabel(s).badge.title, p.syncLabel(s).badge.help];
  assert.deepEqual(badge(stopped), ['Stopped here', 'Stopped on this computer. Your other computers keep it in sync with Design.']);
  assert.deepEqual(badge(merge), ['Syncing...', 'Kept in sync by Design.']);
  assert.deepEqual(badge(needs), ['Needs attention', `Open Design on ${globalThis.KESTROM_SERVICE_SITE} to see details.`]);
  assert.deepEqual(badge(retired), ['Not syncing', 'Design no longer syncs this skill here.']);
});
