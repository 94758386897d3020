// `PreviewBackend`: the page opened outside the desktop program (any "preview" parameter, or no
// shell bridge) runs against sample snapshots and imitates the commands with short delays. A
// development aid: the parameter "skills" pads the sample's library with plain personal skills up
// to that many (for looking at long lists and timing them), and every command the page sends is
// kept in `window.kestromPreviewCalls` so that a browser test can read exactly what was sent.
import { defaultServiceAddress } from './config.js';

export const previewAgentCatalog = [
  { id: 'claude', name: 'Claude', configured: true, reloadHint: 'Restart Claude', supportsGroupToggle: true, skillsDir: '.claude/skills' },
  { id: 'codex', name: 'Codex', configured: true, reloadHint: 'Restart Codex', supportsGroupToggle: true, skillsDir: '.codex/skills' },
  { id: 'pi', name: 'Pi', configured: true, reloadHint: 'Use /reload in Pi', supportsGroupToggle: false, skillsDir: '.pi/agent/skills' },
  { id: 'antigravity', name: 'Antigravity', configured: true, reloadHint: 'Updates on your next message', supportsGroupToggle: true, skillsDir: '.gemini/config/skills' },
  { id: 'cursor', name: 'Cursor', configured: true, reloadHint: 'Reads your shared skills folder automatically', supportsGroupToggle: false, skillsDir: '.cursor/skills' },
];

const home = '/home/sam';
const sharedRoot = `${home}/.kestrom/skills`;
const groupsRoot = `${home}/.kestrom/groups`;
const inactiveDetail =
  'This skill is inactive on this computer. Activate it to make it available to your agents.';

const on = (detail = 'Enabled in your shared skills folder') => ({ state: 'on', detail, canChange: true });
const off = (detail = 'Turned off') => ({ state: 'off', detail, canChange: true });

function personalAvailability(mix, codexLocked) {
  const [claude, codex, pi, antigravity] = mix;
  return {
    claude: claude ? on() : off(),
    codex: codexLocked ? { state: 'off', detail: 'Codex decides this from its own settings.', canChange: false }
      : codex ? on() : off(),
    pi: pi ? on() : off(),
    antigravity: antigravity ? on() : off(),
    cursor: { state: 'on', detail: 'Cursor reads your shared skills folder automatically.', canChange: false },
  };
}

const agentsOf = (availability) => Object.keys(availability).filter((id) => availability[id].state === 'on');

const personalSamples = [
  { name: 'pdf-tools', summary: 'Fill in, split and merge PDF files.', mix: [true, true, false, true] },
  { name: 'release-notes', summary: 'Draft release notes from merged changes.', mix: [true, false, true, false], codexLocked: true },
  { name: 'sql-review', summary: 'Review SQL migrations before they ship.', mix: [false, true, true, true] },
];

const groupSamples = [
  { groupId: 'group-design', name: 'Design team', skillId: 'gskill-brand', displayName: 'brand-voice', summary: 'Write in the team voice.', codexOff: false },
  { groupId: 'group-platform', name: 'Platform', skillId: 'gskill-oncall', displayName: 'oncall-runbook', summary: 'Walk through the on-call runbook.', codexOff: true },
];

export function previewSnapshot(scenario, { nowMs = Date.now(), skillCount } = {}) {
  const base = nowMs - 120000;
  const common = { profile: 'default', issuer: defaultServiceAddress, libraryHome: home };
  if (scenario === 'unavailable') {
    return {
      ...common, hostAvailable: false,
      hostError: "Kestrom couldn't find the sync engine on this computer. Reinstall Kestrom to fix it.",
      capabilities: [], status: null, library: null, follows: null,
      service: { available: false, installed: false, ownedByThisApp: false, running: false, otherOwner: null },
    };
  }
  const signedIn = scenario !== 'signed-out';
  const skills = [];
  const syncSkills = [];
  const cloud = [];
  personalSamples.forEach((sample, i) => {
    const localId = `local-${i + 1}`;
    const cloudId = `skill-${i + 1}`;
    const availability = personalAvailability(sample.mix, sample.codexLocked);
    skills.push({
      id: localId, localId, folder: `${sharedRoot}/${sample.name}`, name: sample.name, summary: sample.summary,
      agents: agentsOf(availability), managed: 'none', ...(signedIn ? { cloudSkillId: cloudId } : {}),
      fingerprint: `fp-${i + 1}`, agentAvailability: availability, active: true, canToggleActive: true,
    });
    if (signedIn) {
      syncSkills.push({
        skillId: cloudId, enabled: true, local: { localId, root: sharedRoot, name: sample.name },
        status: scenario === 'attention' && i === 0 ? 'conflict' : 'installed',
      });
      cloud.push({ skillId: cloudId, displayName: sample.name, state: 'active' });
    }
  });
  for (const g of groupSamples) {
    const folder = `${groupsRoot}/${g.groupId}/${g.displayName}`;
    skills.push({
      id: `path:${folder}`, folder, name: g.displayName, summary: g.summary, agents: [], managed: 'collection',
      statusDetail: `Managed by ${g.name}`, agentAvailability: {},
      source: { kind: 'group', groupId: g.groupId, skillId: g.skillId }, active: true, canToggleActive: true,
    });
  }
  skills.push({
    id: 'local-4', localId: 'local-4', folder: `${sharedRoot}/scratchpad`, name: 'scratchpad',
    summary: 'Keep notes while working through a task.', agents: ['claude', 'pi'], managed: 'none',
    fingerprint: 'fp-4', agentAvailability: personalAvailability([true, false, true, false]),
    active: true, canToggleActive: true,
  });
  skills.push({
    id: 'local-5', localId: 'local-5', folder: `${home}/.claude/skills/commit-helper`, name: 'commit-helper',
    summary: 'Write commit messages in the house style.', agents: ['claude'], managed: 'none', fingerprint: 'fp-5',
    agentAvailability: Object.fromEntries(previewAgentCatalog.map((a) => [a.id, a.id === 'claude'
      ? { state: 'on', detail: "Located in Claude's folder", canChange: false }
      : { state: 'not_configured', detail: 'Not in shared folder', canChange: false }])),
    active: true, canToggleActive: false,
  });
  for (let n = skills.length + 1; n <= (skillCount ?? 0); n += 1) {
    const availability = personalAvailability([n % 2 === 0, n % 3 !== 0, n % 4 === 0, n % 5 !== 0]);
    skills.push({
      id: `local-${n}`, localId: `local-${n}`, folder: `${sharedRoot}/sample-skill-${n}`, name: `sample-skill-${n}`,
      summary: `Sample skill number ${n}.`, agents: agentsOf(availability), managed: 'none', fingerprint: `fp-${n}`,
      agentAvailability: availability, active: true, canToggleActive: true,
    });
  }
  const groups = signedIn ? groupSamples.map((g, i) => ({
    groupId: g.groupId, name: g.name, following: true, stopped: false, active: true, failureCode: null,
    agents: { claude: true, codex: true, antigravity: true },
    skills: [{
      skillId: g.skillId, displayName: g.displayName,
      status: scenario === 'attention' && i === 0 ? 'needsAttention' : 'installed',
      failureCode: null, failureDetail: null, upToDate: !(scenario === 'attention' && i === 0),
      awaitsMerge: false, stopped: false,
      ...(scenario === 'attention' && i === 0 ? { conflictId: 'conflict-1' } : {}),
      link: null, agents: g.codexOff ? { codex: false } : {},
    }],
  })) : [];
  return {
    ...common, hostAvailable: true, hostError: null,
    capabilities: ['reply.parts', 'library.changes', 'library.active', 'sync.receive', 'groups.follow',
      'groups.follow.active', 'groups.skill.agents', 'events'],
    status: {
      host: { issuer: common.issuer, libraryHome: home, profile: 'default' },
      account: {
        signedIn, ...(signedIn ? { account: { accountId: 'acct-preview', displayName: 'Sam Rivera', status: 'active' } } : {}),
        signInRequired: false, cleanupUnconfirmed: false,
      },
      deviceRecoveryRequired: false, groupDetachRequiresRecovery: false, running: false, offline: false,
      sync: {
        paused: false, userPaused: false, failureCode: null, lastCompletedAt: signedIn ? base : null,
        nextAttemptAt: null, skills: syncSkills, cloud, pending: [],
        receiving: { enabled: true, waiting: 0, failureDetail: null },
      },
    },
    library: { home, warnings: [], agentCatalog: previewAgentCatalog, skills },
    follows: { available: true, groups },
    service: { available: true, installed: true, ownedByThisApp: true, running: true, otherOwner: null },
  };
}

export function applyPreviewAgentToggle(sample, request) {
  const copy = structuredClone(sample);
  if (request.kind === 'group' && request.groupId != null) {
    if (!copy.follows) return copy;
    const group = (copy.follows.groups ?? []).find((g) => g.groupId === request.groupId);
    const groupSkill = group?.skills?.find((s) => s.skillId === request.skillId);
    if (groupSkill) {
      const listed = request.groupAgents ?? [];
      groupSkill.agents = Object.fromEntries(['claude', 'codex', 'antigravity'].map((id) => [id, listed.includes(id)]));
    }
    return copy;
  }
  const skill = (copy.library?.skills ?? []).find((s) => s.id === request.skillId);
  if (skill) {
    skill.agentAvailability ??= {};
    const previous = skill.agentAvailability[request.agentId] ?? { canChange: true };
    skill.agentAvailability[request.agentId] = {
      ...previous, state: request.enabled ? 'on' : 'off',
      detail: request.enabled ? `Enabled in ${request.agentId}` : 'Turned off',
    };
    const agents = (skill.agents ?? []).filter((id) => id !== request.agentId);
    if (request.enabled) agents.push(request.agentId);
    skill.agents = agents;
  }
  return copy;
}

export function applyPreviewActiveToggle(sample, request) {
  const copy = structuredClone(sample);
  const skills = copy.library?.skills ?? [];
  const skill = request.kind === 'group'
    ? skills.find((s) => s.source?.kind === 'group' && s.source.groupId === request.groupId && s.source.skillId === request.skillId)
    : skills.find((s) => s.id === request.skillId);
  if (skill) {
    skill.active = request.active;
    if (!request.active) {
      skill.agents = [];
      for (const [id, availability] of Object.entries(skill.agentAvailability ?? {})) {
        if (availability.state !== 'not_configured') {
          skill.agentAvailability[id] = { state: 'off', detail: inactiveDetail, canChange: false };
        }
      }
    }
  }
  return copy;
}

export function createPreviewBackend({ scenario = 'default', skillCount, win = globalThis, now = () => Date.now(), setTimer = (fn, ms) => setTimeout(fn, ms), clearTimer = (id) => clearTimeout(id) } = {}) {
  let sample = previewSnapshot(scenario, { nowMs: now(), skillCount });
  const updatedListeners = new Set();
  const signInListeners = new Set();
  const calls = [];
  if (win) win.kestromPreviewCalls = calls;
  let attempts = 0;
  let pendingSignIn;
  const record = (command, args = {}) => calls.push({ command, args: structuredClone(args) });
  const notifyUpdated = () => { for (const l of [...updatedListeners]) l({ reason: 'preview' }); };
  const later = (ms) => new Promise((resolve) => setTimer(resolve, ms));
  const subscribe = (set) => (handler) => {
    set.add(handler);
    return Promise.resolve(() => set.delete(handler));
  };
  const nothing = () => Promise.resolve(() => {});
  return {
    isPreview: true,
    async loadSnapshot(includeService = true) {
      record('load_snapshot', { includeService });
      return structuredClone(sample);
    },
    async syncNow() {
      record('sync_now');
      await later(450);
      if (sample.status?.sync) sample.status.sync.lastCompletedAt = now();
      notifyUpdated();
      return null;
    },
    async syncPause() {
      record('sync_pause');
      if (sample.status?.sync) Object.assign(sample.status.sync, { paused: true, userPaused: true });
      notifyUpdated();
      return null;
    },
    async syncResume() {
      record('sync_resume');
      if (sample.status?.sync) Object.assign(sample.status.sync, { paused: false, userPaused: false });
      notifyUpdated();
      return null;
    },
    async setSkillAgent(request) {
      record('set_skill_agent', { request });
      await later(140);
      sample = applyPreviewAgentToggle(sample, request);
      notifyUpdated();
      return null;
    },
    async setSkillActive(request) {
      record('set_skill_active', { request });
      await later(140);
      sample = applyPreviewActiveToggle(sample, request);
      notifyUpdated();
      return null;
    },
    async signInStart() {
      record('sign_in_start');
      if (pendingSignIn !== undefined) clearTimer(pendingSignIn);
      attempts += 1;
      const attemptId = `preview-${attempts}`;
      pendingSignIn = setTimer(() => {
        pendingSignIn = undefined;
        sample = previewSnapshot('default', { nowMs: now(), skillCount });
        for (const l of [...signInListeners]) l({ attemptId, state: 'complete' });
        notifyUpdated();
      }, 1500);
      return { attemptId, authorizationUrl: `${defaultServiceAddress}/preview-sign-in` };
    },
    async signInCancel() {
      record('sign_in_cancel');
      if (pendingSignIn !== undefined) clearTimer(pendingSignIn);
      pendingSignIn = undefined;
      return true;
    },
    async setLaunchAtSignin(enabled) {
      record('set_launch_at_signin', { enabled });
      sample.service = { ...sample.service, installed: enabled, ownedByThisApp: enabled, running: enabled };
      notifyUpdated();
      return structuredClone(sample.service);
    },
    async openExternalUrl(url) {
      record('open_external_url', { url });
      win?.open?.(url, '_blank', 'noopener,noreferrer');
      return null;
    },
    async openSkillsFolder(path) { record('open_skills_folder', { path: path ?? null }); return null; },
    async resizePopover(height) { record('resize_popover', { height }); return null; },
    async updateTrayTooltip(tooltip) { record('update_tray_tooltip', { tooltip }); return null; },
    async installUpdate() { record('install_update'); return null; },
    async quitApp() { record('quit_app'); return null; },
    async checkForUpdate() { record('check_for_update'); return null; },
    onUpdated: subscribe(updatedListeners),
    onSignInFinished: subscribe(signInListeners),
    onPopoverOpened: nothing,
    onUpdateAvailable: nothing,
  };
}
