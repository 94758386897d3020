// Small snapshots for the tests, built up from a signed-in library with nothing amiss.
export function signedInSnapshot(changes = {}) {
  const snapshot = {
    hostAvailable: true, hostError: null, profile: 'default', issuer: 'https://api.example.test/',
    capabilities: ['sync.receive', 'groups.skill.agents', 'library.active'],
    status: {
      account: { signedIn: true, account: { displayName: 'Robin  Example' }, signInRequired: false, cleanupUnconfirmed: false },
      deviceRecoveryRequired: false, groupDetachRequiresRecovery: false, running: false, offline: false,
      sync: { paused: false, failureCode: null, lastCompletedAt: 1_700_000_000_000 - 60_000, nextAttemptAt: null,
        skills: [], cloud: [], pending: [], receiving: { enabled: true, failureDetail: null } },
    },
    library: { agentCatalog: [], skills: [] },
    follows: { available: true, groups: [] },
    service: { available: true, installed: true, ownedByThisApp: true, running: true, otherOwner: null },
  };
  return merge(snapshot, changes);
}

function merge(target, changes) {
  for (const [key, value] of Object.entries(changes)) {
    if (value && typeof value === 'object' && !Array.isArray(value) && target[key] && typeof target[key] === 'object') {
      merge(target[key], value);
    } else {
      target[key] = value;
    }
  }
  return target;
}

export const catalog = [
  { id: 'claude', name: 'Claude', configured: true, supportsGroupToggle: true },
  { id: 'codex', name: 'Codex', configured: true, supportsGroupToggle: true },
  { id: 'pi', name: 'Pi', configured: true, supportsGroupToggle: false },
  { id: 'cursor', name: 'Cursor', configured: false, supportsGroupToggle: false },
];
