// `DesktopBackend` over the desktop shell's bridge. The shell injects `window.__KESTROM_SHELL__`
// before the page runs: `invoke(command, args)` resolves with the command's JSON result or
// rejects with its sentence, and `listen(event, callback)` resolves with the function that stops
// listening; the callback receives {event, payload}.
export const eventNames = {
  updated: 'kestrom://updated',
  popoverOpened: 'kestrom://popover-opened',
  updateAvailable: 'kestrom://update-available',
  signInFinished: 'kestrom://sign-in-finished',
};

export function shellBridge(win) {
  return win?.__KESTROM_SHELL__;
}

export function createDesktopBackend(win = globalThis) {
  const bridge = shellBridge(win);
  const invoke = (command, args = {}) => bridge.invoke(command, args);
  const listen = (name) => (handler) => bridge.listen(name, (event) => handler(event?.payload ?? null));
  return {
    isPreview: false,
    loadSnapshot: (includeService = true) => invoke('load_snapshot', { includeService }),
    syncNow: () => invoke('sync_now'),
    syncPause: () => invoke('sync_pause'),
    syncResume: () => invoke('sync_resume'),
    setSkillAgent: (request) => invoke('set_skill_agent', { request }),
    setSkillActive: (request) => invoke('set_skill_active', { request }),
    signInStart: () => invoke('sign_in_start'),
    signInCancel: () => invoke('sign_in_cancel'),
    setLaunchAtSignin: (enabled) => invoke('set_launch_at_signin', { enabled }),
    openSkillsFolder: (path) => invoke('open_skills_folder', { path: path ?? null }),
    openExternalUrl: (url) => invoke('open_external_url', { url }),
    resizePopover: (height) => invoke('resize_popover', { height }),
    updateTrayTooltip: (tooltip) => invoke('update_tray_tooltip', { tooltip }),
    checkForUpdate: () => invoke('check_for_update'),
    installUpdate: () => invoke('install_update'),
    quitApp: () => invoke('quit_app'),
    onUpdated: listen(eventNames.updated),
    onPopoverOpened: listen(eventNames.popoverOpened),
    onUpdateAvailable: listen(eventNames.updateAvailable),
    onSignInFinished: listen(eventNames.signInFinished),
  };
}

// Preview when the address has a "preview" parameter (any value) or the bridge is absent.
export function isPreviewPage(win = globalThis) {
  const search = win?.location?.search ?? '';
  return new URLSearchParams(search).has('preview') || !shellBridge(win);
}

export function previewScenario(win = globalThis) {
  const value = new URLSearchParams(win?.location?.search ?? '').get('preview');
  return ['signed-out', 'attention', 'unavailable'].includes(value) ? value : 'default';
}
