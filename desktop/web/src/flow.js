// The popover's data flow, apart from any drawing: one snapshot load at a time with at most one
// merged reload queued, a debounced reload for bursts of events, the automatic sync when the
// popover opens, and the actions, each one command followed by a reload. The view subscribes to
// `onChange` and draws from `state` and `projection()`.
import { projectSnapshot } from './projection.js';
import { isPaused, isSignedIn } from './status.js';

export const autoSyncIntervalMs = 30000;
export const reloadDebounceMs = 200;
export const minPopoverHeight = 160;
export const maxPopoverHeight = 640;

export function shouldAutoSync({ nowMs, lastForegroundSyncMs, lastCompletedAtMs, busy, intervalMs }) {
  if (busy) return false;
  const known = [lastForegroundSyncMs, lastCompletedAtMs].filter((v) => v != null);
  if (known.length === 0) return true;
  return nowMs - Math.max(...known) >= intervalMs;
}

export function popoverHeightFor(renderedHeight) {
  return Math.min(maxPopoverHeight, Math.max(minPopoverHeight, Math.ceil(renderedHeight)));
}

export function failureText(failure) {
  if (failure instanceof Error) return failure.message;
  if (failure && typeof failure === 'object' && typeof failure.message === 'string') return failure.message;
  return String(failure);
}

export class PopoverController {
  constructor(backend, { now = () => Date.now(), setTimer = (fn, ms) => setTimeout(fn, ms), clearTimer = (id) => clearTimeout(id) } = {}) {
    this.backend = backend;
    this.now = now;
    this.setTimer = setTimer;
    this.clearTimer = clearTimer;
    this.state = {
      snapshot: undefined, busy: false, signingIn: false, savingSkillId: undefined,
      updatingLaunch: false, availableUpdate: undefined, installingUpdate: false,
      errorMessage: undefined,
    };
    this.lastForegroundSyncMs = undefined;
    this.attemptId = undefined;
    this.loadInFlight = false;
    this.queuedReload = undefined;
    this.loadSequence = 0;
    this.reloadTimer = undefined;
    this.unsubscribers = [];
    this.tornDown = false;
    this.listeners = new Set();
    this.cachedProjection = undefined;
  }

  onChange(listener) {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  set(changes) {
    if (this.tornDown) return;
    Object.assign(this.state, changes);
    if ('snapshot' in changes || 'busy' in changes) this.cachedProjection = undefined;
    for (const listener of this.listeners) listener(this.state);
  }

  // Recomputed only when the snapshot or `busy` changed.
  projection() {
    if (!this.state.snapshot) return undefined;
    this.cachedProjection ??= projectSnapshot(this.state.snapshot, this.state.busy);
    return this.cachedProjection;
  }

  start() {
    this.reloadSnapshot(true);
    const subscribe = (subscription, handler) => {
      Promise.resolve(subscription.call(this.backend, (payload) => {
        if (!this.tornDown) handler(payload);
      })).then((unsubscribe) => {
        if (this.tornDown) this.dropSubscription(unsubscribe);
        else this.unsubscribers.push(unsubscribe);
      }, () => {});
    };
    subscribe(this.backend.onUpdated, () => this.scheduleReload());
    subscribe(this.backend.onPopoverOpened, () => this.popoverOpened());
    subscribe(this.backend.onUpdateAvailable, (offer) => this.set({
      availableUpdate: { version: offer?.version, notes: offer?.notes ?? undefined },
    }));
    subscribe(this.backend.onSignInFinished, (payload) => this.signInFinished(payload));
  }

  teardown() {
    this.tornDown = true;
    if (this.reloadTimer !== undefined) this.clearTimer(this.reloadTimer);
    this.reloadTimer = undefined;
    for (const unsubscribe of this.unsubscribers.splice(0)) this.dropSubscription(unsubscribe);
  }

  dropSubscription(unsubscribe) {
    try {
      Promise.resolve(typeof unsubscribe === 'function' ? unsubscribe() : undefined).catch(() => {});
    } catch {
      // A failed unsubscribe changes nothing the page shows.
    }
  }

  reloadSnapshot(includeService) {
    if (this.loadInFlight) {
      this.queuedReload = { includeService: (this.queuedReload?.includeService ?? false) || includeService };
      return Promise.resolve();
    }
    return this.runLoad(includeService);
  }

  async runLoad(includeService) {
    this.loadInFlight = true;
    const sequence = ++this.loadSequence;
    try {
      const snapshot = await this.backend.loadSnapshot(includeService);
      if (sequence === this.loadSequence) this.set({ snapshot });
    } catch (failure) {
      if (sequence === this.loadSequence) this.set({ errorMessage: failureText(failure) });
    }
    this.loadInFlight = false;
    if (this.queuedReload && !this.tornDown) {
      const queued = this.queuedReload;
      this.queuedReload = undefined;
      this.runLoad(queued.includeService);
    }
  }

  scheduleReload() {
    if (this.reloadTimer !== undefined) this.clearTimer(this.reloadTimer);
    this.reloadTimer = this.setTimer(() => {
      this.reloadTimer = undefined;
      if (!this.tornDown) this.reloadSnapshot(false);
    }, reloadDebounceMs);
  }

  popoverOpened() {
    const snapshot = this.state.snapshot;
    const nowMs = this.now();
    if (isSignedIn(snapshot) && !isPaused(snapshot) && shouldAutoSync({
      nowMs,
      lastForegroundSyncMs: this.lastForegroundSyncMs,
      lastCompletedAtMs: snapshot.status?.sync?.lastCompletedAt ?? undefined,
      busy: this.state.busy,
      intervalMs: autoSyncIntervalMs,
    })) {
      this.lastForegroundSyncMs = nowMs;
      this.backend.syncNow().then(() => this.reloadSnapshot(true), () => {});
      return;
    }
    this.reloadSnapshot(true);
  }

  signInFinished(payload) {
    const attemptId = payload?.attemptId;
    if (attemptId != null && this.attemptId !== undefined && attemptId !== this.attemptId) return;
    this.attemptId = undefined;
    const changes = { signingIn: false };
    if (payload?.state !== 'complete' && payload?.state !== 'cancelled' && payload?.message != null) {
      changes.errorMessage = payload.message;
    }
    this.set(changes);
    this.reloadSnapshot(false);
  }

  async busyAction(steps) {
    this.set({ busy: true, errorMessage: undefined });
    try {
      await steps();
      await this.reloadSnapshot(false);
    } catch (failure) {
      this.set({ errorMessage: failureText(failure) });
    } finally {
      this.set({ busy: false });
    }
  }

  syncNow() {
    return this.busyAction(() => {
      this.lastForegroundSyncMs = this.now();
      return this.backend.syncNow();
    });
  }

  pauseSync() {
    return this.busyAction(() => this.backend.syncPause());
  }

  resumeSync() {
    return this.busyAction(() => this.backend.syncResume());
  }

  async signIn() {
    this.set({ signingIn: true, errorMessage: undefined });
    try {
      const result = await this.backend.signInStart();
      this.attemptId = result?.attemptId;
    } catch (failure) {
      this.attemptId = undefined;
      this.set({ signingIn: false, errorMessage: failureText(failure) });
    }
  }

  async cancelSignIn() {
    this.attemptId = undefined;
    try {
      await this.backend.signInCancel();
    } catch {
      // The attempt is over for the page either way.
    }
    this.set({ signingIn: false });
  }

  // One skill save at a time; nothing before the first snapshot.
  async skillAction(skill, send) {
    const projection = this.projection();
    if (!projection || this.state.savingSkillId !== undefined) return;
    this.set({ savingSkillId: skill.id, errorMessage: undefined });
    try {
      await send(projection.skills);
      await this.reloadSnapshot(false);
    } catch (failure) {
      this.set({ errorMessage: failureText(failure) });
    } finally {
      this.set({ savingSkillId: undefined });
    }
  }

  setSkillAgent(skill, agentId, enabled) {
    return this.skillAction(skill, (skills) =>
      this.backend.setSkillAgent(skills.agentRequest(skill, agentId, enabled)));
  }

  setSkillActive(skill, active) {
    return this.skillAction(skill, (skills) =>
      this.backend.setSkillActive(skills.activeRequest(skill, active)));
  }

  async setLaunchAtSignin(enabled) {
    this.set({ updatingLaunch: true, errorMessage: undefined });
    try {
      const service = await this.backend.setLaunchAtSignin(enabled);
      if (this.state.snapshot) this.set({ snapshot: { ...this.state.snapshot, service } });
    } catch (failure) {
      this.set({ errorMessage: failureText(failure) });
    } finally {
      this.set({ updatingLaunch: false });
    }
  }

  async installUpdate() {
    this.set({ installingUpdate: true, errorMessage: undefined });
    try {
      await this.backend.installUpdate();
    } catch (failure) {
      this.set({ installingUpdate: false, errorMessage: failureText(failure) });
    }
  }

  async openExternalUrl(url) {
    try {
      await this.backend.openExternalUrl(url);
    } catch (failure) {
      this.set({ errorMessage: failureText(failure) });
    }
  }

  async openSkillsFolder(path) {
    try {
      await this.backend.openSkillsFolder(path ?? null);
    } catch (failure) {
      this.set({ errorMessage: failureText(failure) });
    }
  }

  quit() {
    this.backend.quitApp();
  }

  tryAgain() {
    return this.reloadSnapshot(false);
  }

  dismissError() {
    this.set({ errorMessage: undefined });
  }

  dismissUpdate() {
    this.set({ availableUpdate: undefined });
  }

  // Every render draws a new shell element and so observes it afresh; a height already asked for
  // is not asked again.
  requestHeight(renderedHeight) {
    if (this.tornDown || this.backend.isPreview) return;
    const height = popoverHeightFor(renderedHeight);
    if (height === this.lastRequestedHeight) return;
    this.lastRequestedHeight = height;
    Promise.resolve(this.backend.resizePopover(height)).catch(() => {
      this.lastRequestedHeight = undefined;
    });
  }
}
