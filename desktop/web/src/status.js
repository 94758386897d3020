// The status part of the popover's view model: the one-word state, the account line, which sync
// buttons work, and the list of what needs the person, all derived from one snapshot.
import { defaultServiceAddress, serviceSiteName } from './config.js';

export const transientFailureCodes = new Set([
  'temporarily_unavailable', 'rate_limited', 'unavailable', 'busy', 'transport_unavailable',
  'paused',
]);
export const accountFailureCodes = new Set([
  'sign_in_required', 'recovery_required', 'hub_history_restored',
]);
export const reviewOnlyCodes = new Set([
  'ambiguous_operation_requires_review', 'invalid_success_response',
]);

export const statusTitles = {
  unavailable: 'Unavailable',
  signedOut: 'Signed out',
  attention: 'Needs attention',
  offline: 'Offline',
  paused: 'Paused',
  syncing: 'Syncing...',
  nothingSyncing: 'Not syncing yet',
  synced: 'Up to date',
};

export const pillTones = {
  unavailable: 'pill-attention',
  signedOut: 'pill-neutral',
  attention: 'pill-attention',
  offline: 'pill-neutral',
  paused: 'pill-neutral',
  syncing: 'pill-neutral',
  nothingSyncing: 'pill-neutral',
  synced: 'pill-good',
};

export const list = (value) => (Array.isArray(value) ? value : []);

export function isSignedIn(snapshot) {
  return !!snapshot && snapshot.hostAvailable === true &&
    snapshot.status?.account?.signedIn === true;
}

export function isPaused(snapshot) {
  return snapshot?.status?.sync?.paused === true;
}

export function makeWebsiteUrl(issuer) {
  let base = typeof issuer === 'string' ? issuer.replace(/\/+$/, '') : '';
  if (base === '') base = defaultServiceAddress;
  return (path) => {
    if (!path) return base;
    return `${base}/${path.replace(/^\/+/, '')}`;
  };
}

export function firstWord(name) {
  const trimmed = (name ?? '').trim();
  const blank = trimmed.search(/\s/);
  return blank < 0 ? trimmed : trimmed.slice(0, blank);
}

// Halves round up, as Math.round does for the positive values met here.
export function relativeTime(ms, nowMs = Date.now()) {
  const seconds = Math.max(0, Math.floor((nowMs - ms) / 1000));
  if (seconds < 45) return 'just now';
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return minutes === 1 ? '1 minute ago' : `${minutes} minutes ago`;
  const hours = Math.round(minutes / 60);
  if (hours < 24) return hours === 1 ? '1 hour ago' : `${hours} hours ago`;
  const days = Math.round(hours / 24);
  return days === 1 ? 'yesterday' : `${days} days ago`;
}

export function failureSentence(code, name) {
  const n = name ?? 'A skill';
  switch (code) {
    case 'recovery_required': return `${n}'s folder was moved or replaced, so its changes aren't sent.`;
    case 'unsafe_filesystem': return `${n}'s folder can't be checked safely, so its changes aren't sent.`;
    case 'git_checkout': return `${n} is in a Git folder, so its changes aren't sent.`;
    case 'unsupported_entry':
    case 'invalid_bundle': return `${n} has a file that can't be synced.`;
    case 'quota_exceeded': return `${n} can't be sent because your account is full.`;
    case 'payload_too_large': return `${n} is too large to sync. Remove large files from its folder.`;
    case 'hash_mismatch': return `${n} didn't arrive intact. Save a change to send it again.`;
    case 'content_removed': return `This version of ${name ?? 'a skill'} was removed for good, so it wasn't sent.`;
    case 'cloud_deleted': return `${n} was deleted on another computer but changed here.`;
    case 'removed_locally': return `${n} was removed from this computer before its change was sent.`;
    case 'stopped_by_user': return `${n} has a change that won't send while syncing is off.`;
    case 'name_taken': return `${n} has the same name as another skill on this computer.`;
    default: return `A change to ${name ?? 'a skill'} can't be sent.`;
  }
}

export function groupSkillNeedsAttention(groupSkill) {
  return groupSkill?.status === 'needsAttention' && !groupSkill.awaitsMerge && !groupSkill.stopped;
}

export function groupDisplayName(group, fallback = 'your group') {
  const trimmed = (group?.name ?? '').trim();
  return trimmed === '' ? fallback : trimmed;
}

export function attentionItemsFor(snapshot, websiteUrl) {
  const items = [];
  if (!snapshot || snapshot.hostAvailable !== true || !snapshot.status) return items;
  const status = snapshot.status;
  const signedIn = status.account?.signedIn === true;
  const push = (id, sentence, path) => {
    const item = { id, sentence };
    if (path !== undefined) item.url = websiteUrl(path);
    items.push(item);
  };
  if (status.account?.signInRequired === true) {
    push('signed-out', signedIn ? 'Sign in again to keep syncing on this computer.'
      : "You've been signed out. Sign in to keep syncing.");
  }
  if (status.deviceRecoveryRequired) {
    push('earlier-sign-in',
      `This computer kept changes from an earlier sign-in. Open ${serviceSiteName} to continue.`,
      'library');
  }
  if (status.groupDetachRequiresRecovery) {
    push('group-disconnect',
      "This computer didn't finish disconnecting from your groups. Your files are safe.", 'library');
  }
  const sync = status.sync;
  if (signedIn && sync) {
    const cloudById = new Map(list(sync.cloud).map((c) => [c.skillId, c]));
    const entryById = new Map(list(sync.skills).map((s) => [s.skillId, s]));
    const nameOf = (skillId) => cloudById.get(skillId)?.displayName ??
      entryById.get(skillId)?.local?.name ?? undefined;
    if (sync.receiving?.enabled && sync.receiving.failureDetail != null) {
      push('receiving-folder', sync.receiving.failureDetail, 'library');
    }
    if (sync.failureCode === 'recovery_required') {
      push('interrupted-change', 'A change to a skill folder was interrupted.', 'library');
    }
    const raised = new Set();
    for (const entry of list(sync.skills)) {
      const id = entry.skillId;
      const name = nameOf(id);
      let sentence;
      if (entry.status === 'conflict') {
        sentence = cloudById.get(id)?.link && entry.failureDetail != null ? entry.failureDetail
          : `${name ?? 'A skill'} changed on this computer and another one.`;
      } else if (entry.status === 'recoveryRequired' || entry.status === 'failed') {
        if (reviewOnlyCodes.has(entry.failureCode)) continue;
        sentence = failureSentence(entry.failureCode, name);
      } else if (entry.status === 'available' && !entry.local && !entry.excluded &&
                 entry.failureCode != null) {
        sentence = `${name ?? 'A skill'} couldn't be added to this computer.`;
        if (entry.failureDetail) sentence += ` ${entry.failureDetail}`;
      } else {
        continue;
      }
      raised.add(id);
      push(`skill:${id}`, sentence, `library/${id}`);
    }
    for (const pending of list(sync.pending)) {
      const id = pending.skillId;
      if (pending.blocked == null || id == null || raised.has(id) ||
          reviewOnlyCodes.has(pending.blocked)) continue;
      raised.add(id);
      const name = nameOf(id);
      const sentence = pending.blocked === 'sensitive_content'
        ? `A change to ${name ?? 'a skill'} looks like it contains a secret key and wasn't sent.`
        : failureSentence(pending.blocked, name);
      push(`pending:${id}`, sentence, `library/${id}`);
    }
    const code = sync.failureCode;
    if (code != null && !transientFailureCodes.has(code) && !accountFailureCodes.has(code) &&
        (sync.nextAttemptAt == null || code === 'forbidden')) {
      push('sync-stopped', 'Syncing stopped on this computer.', 'library');
    }
    if (snapshot.follows) {
      for (const group of list(snapshot.follows.groups)) {
        if (group.following !== true) continue;
        const groupName = groupDisplayName(group);
        for (const gs of list(group.skills)) {
          if (!groupSkillNeedsAttention(gs)) continue;
          const skill = gs.displayName;
          let sentence;
          if (gs.failureCode === 'sensitive_content') {
            sentence = `A change to ${skill} in ${groupName} looks like it contains a secret key.`;
          } else if (gs.failureCode === 'changed_before_editing') {
            sentence = `${skill} in ${groupName} changed before you could edit.`;
          } else if (gs.link && gs.failureDetail != null) {
            sentence = gs.failureDetail;
          } else if (gs.conflictId != null) {
            sentence = `${skill} in ${groupName} changed in two places at once.`;
          } else {
            sentence = `${skill} in ${groupName} needs attention.`;
          }
          push(`group:${group.groupId}:${gs.skillId}`, sentence, `groups/${group.groupId}`);
        }
      }
    }
  }
  if (status.account?.cleanupUnconfirmed) {
    push('earlier-connection',
      'An earlier sign-in on this computer may still be listed in your computers.', 'account');
  }
  return items;
}

export function statusState(snapshot, busy, attentionItems, arrivingCount, followedGroupCount) {
  if (!snapshot || snapshot.hostAvailable !== true) return 'unavailable';
  const status = snapshot.status ?? {};
  const sync = status.sync ?? {};
  if (!isSignedIn(snapshot)) {
    return attentionItems.some((item) => item.id !== 'signed-out') ? 'attention' : 'signedOut';
  }
  if (attentionItems.length > 0) return 'attention';
  if (status.offline === true) return 'offline';
  if (isPaused(snapshot)) return 'paused';
  if (busy || status.running === true ||
      list(sync.pending).some((p) => p.blocked !== 'sensitive_content') || arrivingCount > 0) {
    return 'syncing';
  }
  const capabilities = list(snapshot.capabilities);
  if (!capabilities.includes('sync.receive') && !list(sync.skills).some((s) => s.enabled) &&
      followedGroupCount === 0) {
    return 'nothingSyncing';
  }
  return 'synced';
}

export function projectStatus(snapshot, busy) {
  const websiteUrl = makeWebsiteUrl(snapshot?.issuer);
  const attentionItems = attentionItemsFor(snapshot, websiteUrl);
  const signedIn = isSignedIn(snapshot);
  const paused = isPaused(snapshot);
  const status = snapshot?.status ?? {};
  const arrivingCount = list(status.sync?.skills).filter((s) => s.receiving).length;
  const followedGroupCount = list(snapshot?.follows?.groups).filter((g) => g.following === true)
    .length;
  const state = statusState(snapshot, busy, attentionItems, arrivingCount, followedGroupCount);
  let name;
  if (signedIn) {
    const displayName = status.account?.account?.displayName;
    name = displayName == null ? 'Signed in' : firstWord(displayName);
  }
  const blocked = status.deviceRecoveryRequired === true ||
    status.account?.signInRequired === true;
  return {
    badge: { state, title: statusTitles[state], name, lastSyncedMs: status.sync?.lastCompletedAt ?? undefined },
    attentionItems,
    signedIn,
    paused,
    canSyncNow: signedIn && !paused && !busy && !blocked,
    canPauseSync: signedIn && !paused && !blocked,
    canResumeSync: signedIn && paused && !busy && !blocked,
    arrivingCount,
    followedGroupCount,
    websiteUrl,
  };
}

export function accountLine(badge, nowMs = Date.now()) {
  if (!badge.name) return undefined;
  if (badge.state === 'syncing') return `${badge.name} · Syncing...`;
  if (badge.lastSyncedMs != null) return `${badge.name} · Synced ${relativeTime(badge.lastSyncedMs, nowMs)}`;
  return `${badge.name} · Not synced yet`;
}

const plural = (n, one, many) => (n === 1 ? `1 ${one}` : `${n} ${many}`);

export function countsLine(arrivingCount, syncedCount, followedGroupCount) {
  const parts = [];
  if (arrivingCount > 0) parts.push(plural(arrivingCount, 'skill arriving', 'skills arriving'));
  if (syncedCount > 0) parts.push(plural(syncedCount, 'skill synced', 'skills synced'));
  if (followedGroupCount > 0) parts.push(plural(followedGroupCount, 'group followed', 'groups followed'));
  return parts.join(' · ');
}

// The attention banner shows the first two sentences and counts the rest.
export function attentionBanner(items) {
  return {
    title: items.length === 1 ? '1 item needs attention' : `${items.length} items need attention`,
    sentences: items.slice(0, 2).map((item) => item.sentence),
    more: items.length > 2 ? `And ${items.length - 2} more.` : undefined,
  };
}
