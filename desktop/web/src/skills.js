// The skill part of the popover's view model: which agents exist, how a library skill meets its
// sync entry and its followed group, what each agent tile shows and may do, the row order, and
// the exact records the switches send.
import { serviceSiteName } from './config.js';
import { groupDisplayName, groupSkillNeedsAttention, isPaused, isSignedIn, list } from './status.js';

export const defaultAgentCatalog = [
  { id: 'claude', name: 'Claude', configured: false, reloadHint: 'Restart Claude', supportsGroupToggle: true, skillsDir: '.claude/skills' },
  { id: 'codex', name: 'Codex', configured: false, reloadHint: 'Restart Codex', supportsGroupToggle: true, skillsDir: '.codex/skills' },
  { id: 'pi', name: 'Pi', configured: false, reloadHint: 'Use /reload in Pi', supportsGroupToggle: false, skillsDir: '.pi/agent/skills' },
  { id: 'antigravity', name: 'Antigravity', configured: false, reloadHint: 'Updates on your next message', supportsGroupToggle: true, skillsDir: '.gemini/config/skills' },
];

export const unknownAvailability = {
  state: 'unknown',
  detail: 'Update Kestrom to verify and change availability for each agent.',
  canChange: false,
};

const inactiveDetail =
  'This skill is inactive on this computer. Activate it to make it available to your agents.';

export const isOn = (availability) => availability?.state === 'on';

export function availabilityLabel(availability) {
  switch (availability?.state) {
    case 'on': return 'On';
    case 'off': return 'Off';
    case 'not_configured': return 'Not configured';
    default: return "Couldn't verify";
  }
}

export const isManaged = (skill) => skill?.managed != null && skill.managed !== 'none';

export function normalizeFolderKey(text) {
  return String(text).replaceAll('\\', '/').replace(/\/+$/, '').toLowerCase();
}

export function agentSummary(names, total) {
  if (total <= 0) return '';
  if (names.length === 0) return 'Off';
  if (names.length <= 2) return names.join(', ');
  if (names.length === total) return `All ${total}`;
  return `${names.length} of ${total}`;
}

export function joinAgentNames(names) {
  if (names.length === 0) return '';
  if (names.length === 1) return names[0];
  if (names.length === 2) return `${names[0]} and ${names[1]}`;
  return `${names.slice(0, -1).join(', ')} and ${names[names.length - 1]}`;
}

const rowCollator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

// Everything the per-skill functions share for one snapshot and one value of `busy`.
export function projectSkills(snapshot, busy) {
  const catalog = list(snapshot?.library?.agentCatalog);
  const allAgents = catalog.length > 0 ? catalog : defaultAgentCatalog;
  const installedAgents = catalog.filter((a) => a.configured === true);
  let groupToggleAgents = installedAgents.filter((a) => a.supportsGroupToggle === true);
  if (groupToggleAgents.length === 0) groupToggleAgents = allAgents.filter((a) => a.supportsGroupToggle === true);
  if (groupToggleAgents.length === 0) groupToggleAgents = defaultAgentCatalog.filter((a) => a.supportsGroupToggle);
  const capabilities = list(snapshot?.capabilities);
  const supportsLibraryActive = capabilities.includes('library.active');
  const supportsGroupSkillAgents = capabilities.includes('groups.skill.agents');
  const signedIn = isSignedIn(snapshot);
  const paused = isPaused(snapshot);
  const librarySkills = list(snapshot?.library?.skills);
  const groups = list(snapshot?.follows?.groups);

  const byId = new Map();
  const byLocalId = new Map();
  const byFolder = new Map();
  for (const entry of list(snapshot?.status?.sync?.skills)) {
    if (entry.skillId != null) byId.set(entry.skillId, entry);
    const local = entry.local;
    if (local?.localId != null) byLocalId.set(local.localId, entry);
    if (local?.root != null && local?.name != null) {
      const key = normalizeFolderKey(`${local.root}/${local.name}`);
      if (!byFolder.has(key)) byFolder.set(key, entry);
    }
  }

  const p = {
    allAgents, installedAgents, groupToggleAgents, supportsLibraryActive,

    syncEntryFor(skill) {
      if (skill.cloudSkillId != null && byId.has(skill.cloudSkillId)) return byId.get(skill.cloudSkillId);
      if (skill.localId != null && byLocalId.has(skill.localId)) return byLocalId.get(skill.localId);
      if (skill.folder != null) return byFolder.get(normalizeFolderKey(skill.folder));
      return undefined;
    },

    groupLink(skill) {
      const source = skill.source;
      if (!isManaged(skill) || source?.kind !== 'group' || source.groupId == null || source.skillId == null) return undefined;
      const group = groups.find((g) => g.groupId === source.groupId);
      const groupSkill = group && list(group.skills).find((s) => s.skillId === source.skillId);
      return group && groupSkill ? { group, groupSkill } : undefined;
    },

    isFromGroup(skill) {
      return p.groupLink(skill) !== undefined;
    },

    inactiveGroupName(skill) {
      const link = p.groupLink(skill);
      if (!link || link.group.following !== true || link.group.stopped || link.group.active !== false) return undefined;
      return groupDisplayName(link.group, 'its group');
    },

    groupControl(skill) {
      if (!supportsGroupSkillAgents || p.inactiveGroupName(skill) !== undefined) return undefined;
      const link = p.groupLink(skill);
      if (!link) return undefined;
      const { group, groupSkill } = link;
      if (group.following !== true || group.stopped || groupSkill.stopped || groupSkill.status === 'retired') return undefined;
      const states = {};
      for (const agent of groupToggleAgents) {
        states[agent.id] = groupSkill.agents?.[agent.id] ?? group.agents?.[agent.id] ?? true;
      }
      return { groupId: group.groupId, skillId: groupSkill.skillId, agents: groupToggleAgents, states };
    },

    switchAgents(skill) {
      const control = p.groupControl(skill);
      return control ? control.agents : installedAgents;
    },

    agentsFixed(skill) {
      return isManaged(skill) && p.groupControl(skill) === undefined;
    },

    availability(skill, agent, accountBusy = busy) {
      const inactiveGroup = p.inactiveGroupName(skill);
      if (inactiveGroup !== undefined) {
        return { state: 'off', detail: `Inactive because ${inactiveGroup} is turned off on this computer.`, canChange: false };
      }
      const control = p.groupControl(skill);
      if (control && agent.id in control.states) {
        if (skill.active === false) return { state: 'off', detail: inactiveDetail, canChange: false };
        return {
          state: control.states[agent.id] ? 'on' : 'off',
          detail: `Your choice for this skill on this computer. A change takes effect the next time ${agent.name} starts.`,
          canChange: !accountBusy,
        };
      }
      return skill.agentAvailability?.[agent.id] ?? unknownAvailability;
    },

    offersAgentSwitches(skill) {
      if (p.groupControl(skill)) return true;
      if (isManaged(skill)) return false;
      return installedAgents.some((a) => skill.agentAvailability?.[a.id]?.canChange === true);
    },

    agentsUsing(skill) {
      const names = list(skill.agents).map((n) => String(n).toLowerCase());
      let using = allAgents.filter((a) => names.includes(a.id.toLowerCase()) || names.includes(a.name.toLowerCase()));
      if (installedAgents.length > 0) {
        const installed = new Set(installedAgents.map((a) => a.id));
        using = using.filter((a) => installed.has(a.id));
      }
      return using;
    },

    entries(skill) {
      return p.switchAgents(skill).map((agent) => ({ agent, availability: p.availability(skill, agent) }));
    },

    splitAgents(skill, entries = p.entries(skill)) {
      const offers = p.offersAgentSwitches(skill);
      const fixed = p.agentsFixed(skill);
      const hasControl = p.groupControl(skill) !== undefined;
      if (fixed || !offers) {
        const using = p.agentsUsing(skill);
        const names = using.map((a) => a.name);
        return {
          switchable: [], passiveActive: using, lockedOff: [],
          summary: agentSummary(names, Math.max(entries.length, names.length)),
          hasActiveAgent: using.length > 0,
        };
      }
      const onNames = entries.filter((e) => isOn(e.availability)).map((e) => e.agent.name);
      if (hasControl) {
        return {
          switchable: entries, passiveActive: [], lockedOff: [],
          summary: agentSummary(onNames, entries.length), hasActiveAgent: onNames.length > 0,
        };
      }
      const others = entries.filter((e) => e.availability.canChange !== true);
      return {
        switchable: entries.filter((e) => e.availability.canChange === true),
        passiveActive: others.filter((e) => isOn(e.availability)).map((e) => e.agent),
        lockedOff: others.filter((e) => e.availability.state === 'off'),
        summary: agentSummary(onNames, entries.length),
        hasActiveAgent: onNames.length > 0,
      };
    },

    lockReason(skill, entry) {
      if (entry.availability.canChange || p.agentsFixed(skill)) return undefined;
      const name = entry.agent.name;
      if (entry.agent.id === 'claude' && librarySkills.some((o) => o !== skill && o.name === skill.name && !isManaged(o) && o.folder !== skill.folder)) {
        return `Another of your skills is also called ${skill.name}, and Claude would switch both. Rename one to choose them separately.`;
      }
      return `${name} decides this from its own settings. Change it in ${name}.`;
    },

    syncLabel(skill) {
      const link = p.groupLink(skill);
      const badge = (title, icon, tone, help, syncing) => ({ title, icon, tone, help, syncing });
      if (link) {
        const { group, groupSkill } = link;
        const name = groupDisplayName(group);
        let b;
        if (group.following !== true || groupSkill.status === 'retired') {
          b = badge('Not syncing', 'cloud-off', 'secondary', `${name} no longer syncs this skill here.`, false);
        } else if (group.stopped || groupSkill.stopped) {
          b = badge('Stopped here', 'cloud-off', 'secondary', `Stopped on this computer. Your other computers keep it in sync with ${name}.`, false);
        } else if (groupSkill.awaitsMerge) {
          b = badge('Syncing...', 'cloud-sync', 'secondary', `Kept in sync by ${name}.`, true);
        } else if (group.failureCode != null || groupSkillNeedsAttention(groupSkill)) {
          b = badge('Needs attention', 'cloud-alert', 'attention',
            groupSkill.failureDetail ?? `Open ${name} on ${serviceSiteName} to see details.`, true);
        } else if (groupSkill.status === 'installed' && groupSkill.upToDate) {
          b = paused
            ? badge('Sync paused', 'cloud-check', 'good', `Sync is paused. ${name} keeps this skill.`, true)
            : badge(`Synced · ${name}`, 'cloud-check', 'good', `Kept in sync by ${name}.`, true);
        } else {
          b = badge('Syncing...', 'cloud-sync', 'secondary', `Kept in sync by ${name}.`, true);
        }
        return { synced: false, badge: b };
      }
      if (isManaged(skill) || !signedIn) return { synced: false, badge: undefined };
      const entry = p.syncEntryFor(skill);
      if (!entry) {
        return { synced: false, badge: badge('Only on this computer', 'cloud-off', 'secondary', 'Only on this computer. Sync it to keep it the same everywhere.', false) };
      }
      switch (entry.status) {
        case 'installed':
          return { synced: true, badge: badge(paused ? 'Sync paused' : 'Synced', 'cloud-check', 'good', 'Kept the same on your computers', true) };
        case 'pending':
          return { synced: true, badge: badge('Syncing...', 'cloud-sync', 'secondary', 'Changes are waiting to sync', true) };
        case 'conflict':
        case 'failed':
        case 'recoveryRequired':
          return { synced: true, badge: badge('Needs attention', 'cloud-alert', 'attention', entry.failureDetail ?? `Open ${serviceSiteName} to check this skill`, true) };
        default:
          return { synced: false, badge: badge(entry.excluded ? 'Stopped here' : 'Not syncing', 'cloud-off', 'secondary', 'Sync is off for this skill on this computer', false) };
      }
    },

    skillWebsiteUrl(skill, websiteUrl) {
      const link = p.groupLink(skill);
      if (link) return websiteUrl(`groups/${link.group.groupId}`);
      const entry = p.syncEntryFor(skill);
      return websiteUrl(entry ? `library/${entry.skillId}` : 'library');
    },

    skillRowState(skill, badge, summary) {
      const inactiveGroup = p.inactiveGroupName(skill);
      const isActive = skill.active !== false && inactiveGroup === undefined;
      const canToggleActive = supportsLibraryActive && !!skill.canToggleActive && inactiveGroup === undefined;
      const isInactive = !isActive && (canToggleActive || inactiveGroup !== undefined);
      const dimmedSynced = isInactive && badge?.icon === 'cloud-check' && badge?.tone === 'good';
      return {
        inactiveGroup,
        inactiveGroupMessage: inactiveGroup === undefined ? undefined : `Inactive because ${inactiveGroup} is turned off on this computer`,
        isActive,
        canToggleActive,
        isInactive,
        summaryText: isInactive ? 'Inactive' : summary,
        indicatorTone: dimmedSynced ? 'inactive' : badge?.tone,
        indicatorTitle: dimmedSynced && !paused ? 'Synced (inactive on this computer)' : badge?.help,
      };
    },

    // A tile works only for agents the person may change, and never while its row saves.
    tileEnabled(skill, entry, saving) {
      return !p.agentsFixed(skill) && entry.availability.canChange === true && !saving;
    },

    agentRequest(skill, agentId, enabled) {
      const control = p.groupControl(skill);
      if (control) {
        return {
          kind: 'group', skillId: control.skillId, agentId, enabled, groupId: control.groupId,
          groupAgents: control.agents.filter((a) => (a.id === agentId ? enabled : control.states[a.id])).map((a) => a.id),
        };
      }
      return { kind: 'personal', skillId: skill.id, agentId, enabled, expectedFingerprint: skill.fingerprint ?? null };
    },

    activeRequest(skill, active) {
      const control = p.groupControl(skill);
      let groupId = control?.groupId;
      let skillId = control?.skillId;
      if (!control && skill.source?.kind === 'group') {
        groupId = skill.source.groupId;
        skillId = skill.source.skillId;
      }
      if (groupId != null && skillId != null) return { kind: 'group', groupId, skillId, active };
      return { kind: 'personal', skillId: skill.id, active, expectedFingerprint: skill.fingerprint ?? null };
    },

    skillRows() {
      const rows = [];
      for (const skill of librarySkills) {
        const fromGroup = p.isFromGroup(skill);
        if (isManaged(skill) && !fromGroup) continue;
        const label = p.syncLabel(skill);
        rows.push({ id: skill.id, skill, rank: label.synced ? 0 : fromGroup ? 1 : 2, badge: label.badge });
      }
      return rows.sort((a, b) => a.rank - b.rank || rowCollator.compare(a.skill.name ?? '', b.skill.name ?? ''));
    },
  };
  return p;
}

export function filterSkillRows(rows, filterText) {
  const needle = (filterText ?? '').trim().toLowerCase();
  if (needle === '') return rows;
  return rows.filter((row) => (row.skill.name ?? '').toLowerCase().includes(needle) ||
    (row.skill.summary ?? '').toLowerCase().includes(needle));
}

export function autoExpandedRow(rows, filterText, chosenId) {
  if ((filterText ?? '').trim() !== '' && rows.length === 1) return rows[0].id;
  return chosenId;
}
