// Draws the popover from the controller's state. Every change re-renders the screen from the
// state alone; the few things that live only in the page (filter text, the expanded row, the
// tile under the pointer) are kept here, and the focused control is found again after a render.
import { agentMarks, hasAgentMark } from './marks.js';
import { accountLine, attentionBanner, countsLine, pillTones } from './status.js';
import { availabilityLabel, autoExpandedRow, filterSkillRows, isOn, joinAgentNames } from './skills.js';
import { serviceSiteName } from './config.js';

const svgNs = 'http://www.w3.org/2000/svg';
// The list shows about eight rows at a time; three screenfuls are drawn before the first paint.
const eagerRowCount = 24;

export function h(tag, props, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(props ?? {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key.startsWith('on')) el.addEventListener(key.slice(2).toLowerCase(), value);
    else if (key === 'class') el.className = value;
    else if (key === 'value') el.value = value;
    else el.setAttribute(key, value === true ? '' : String(value));
  }
  for (const child of children.flat(Infinity)) {
    if (child === undefined || child === null || child === false) continue;
    el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return el;
}

const iconPaths = {
  'check-circle': '<circle cx="8" cy="8" r="6.5"/><path d="m5.2 8.2 1.9 1.9 3.7-3.9"/>',
  sync: '<path d="M13 6.5A5 5 0 0 0 3.6 5M3 9.5A5 5 0 0 0 12.4 11"/><path d="M3.5 2.5V5h2.5M12.5 13.5V11H10"/>',
  pause: '<path d="M6 4v8M10 4v8"/>',
  play: '<path d="m5.5 3.5 7 4.5-7 4.5z"/>',
  alert: '<circle cx="8" cy="8" r="6.5"/><path d="M8 4.8v3.8M8 10.9v.1"/>',
  offline: '<path d="M2.5 6.5a8 8 0 0 1 11 0M4.7 9a5 5 0 0 1 6.6 0M8 12v.1M2 2l12 12"/>',
  person: '<circle cx="8" cy="5.5" r="2.8"/><path d="M2.8 14a5.2 5.2 0 0 1 10.4 0"/>',
  'cloud-check': '<path d="M4.5 12.5a3 3 0 0 1-.4-6A4 4 0 0 1 11.9 6a3.2 3.2 0 0 1 0 6.5z"/><path d="m6.3 9.3 1.3 1.3 2.3-2.5"/>',
  'cloud-sync': '<path d="M4.5 12.5a3 3 0 0 1-.4-6A4 4 0 0 1 11.9 6a3.2 3.2 0 0 1 0 6.5z"/><path d="M6.2 9.5h3.6M8.6 8.3l1.2 1.2-1.2 1.2"/>',
  'cloud-alert': '<path d="M4.5 12.5a3 3 0 0 1-.4-6A4 4 0 0 1 11.9 6a3.2 3.2 0 0 1 0 6.5z"/><path d="M8 7.3v2.2M8 11v.1"/>',
  'cloud-off': '<path d="M4.5 12.5a3 3 0 0 1-.4-6A4 4 0 0 1 11.9 6a3.2 3.2 0 0 1 0 6.5z"/><path d="M2 2l12 12"/>',
  search: '<circle cx="7" cy="7" r="4.5"/><path d="m10.5 10.5 3 3"/>',
  cross: '<path d="m4.5 4.5 7 7M11.5 4.5l-7 7"/>',
  chevron: '<path d="m6 3.5 4.5 4.5L6 12.5"/>',
  globe: '<circle cx="8" cy="8" r="6.5"/><path d="M1.5 8h13M8 1.5c2 2.2 2 10.8 0 13M8 1.5c-2 2.2-2 10.8 0 13"/>',
  folder: '<path d="M1.8 4.2h4.4l1.4 1.6h6.6v7.4H1.8z"/>',
  external: '<path d="M9 2.5h4.5V7M13.5 2.5 7.5 8.5M11.5 9.5v4h-9v-9h4"/>',
  'dashed-circle': '<circle cx="8" cy="8" r="6" stroke-dasharray="2.2 2.2"/>',
  check: '<path d="m3.5 8.3 3 3 6-6.6"/>',
};

// Each icon is parsed once and cloned after: parsing SVG text for every row of a long list
// costs more than the rest of the row.
const iconTemplates = new Map();

export function icon(name, { size = 16, className = 'icon' } = {}) {
  let template = iconTemplates.get(name);
  if (!template) {
    template = document.createElementNS(svgNs, 'svg');
    template.setAttribute('viewBox', '0 0 16 16');
    template.setAttribute('fill', 'none');
    template.setAttribute('stroke', 'currentColor');
    template.setAttribute('stroke-width', '1.5');
    template.setAttribute('stroke-linecap', 'round');
    template.setAttribute('stroke-linejoin', 'round');
    template.setAttribute('aria-hidden', 'true');
    template.innerHTML = iconPaths[name] ?? '';
    iconTemplates.set(name, template);
  }
  const svg = template.cloneNode(true);
  svg.setAttribute('width', String(size));
  svg.setAttribute('height', String(size));
  svg.setAttribute('class', className);
  return svg;
}

const pillIcons = {
  unavailable: 'alert', signedOut: 'person', attention: 'alert', offline: 'offline', paused: 'pause',
  syncing: 'sync', nothingSyncing: 'cloud-off', synced: 'check-circle',
};

const spinner = (label, small = false) =>
  h('span', { class: small ? 'spinner spinner-small' : 'spinner', role: 'status', 'aria-label': label });

function mark(agent, { size, dimmed = false }) {
  const m = agentMarks[agent.id];
  if (!m) return undefined;
  const classes = ['mark'];
  if (m.template) classes.push('mark-template');
  if (dimmed) classes.push('mark-dimmed');
  return h('img', { class: classes.join(' '), src: m.src, alt: '', width: size, height: size, draggable: 'false' });
}

function brandWordmark() {
  const logo = document.createElementNS(svgNs, 'svg');
  logo.setAttribute('viewBox', '0 0 20 20');
  logo.setAttribute('width', '20');
  logo.setAttribute('height', '20');
  logo.setAttribute('aria-hidden', 'true');
  logo.innerHTML = '<path d="M4 2.5v15M4 10.5 14.5 2.5M8.5 7.2 15.5 17.5" fill="none" stroke="currentColor" stroke-width="2.6" stroke-linecap="round"/>';
  return h('h1', { class: 'wordmark', 'aria-label': 'kestrom' }, logo, h('span', { class: 'wordmark-text' }, 'kestrom'));
}

export class PopoverView {
  constructor(root, controller, { now = () => Date.now(), preview = false } = {}) {
    this.root = root;
    this.controller = controller;
    this.now = now;
    this.preview = preview;
    this.filterText = '';
    this.chosenRowId = undefined;
    this.hoveredTile = undefined;
    this.focusedTile = undefined;
    this.shellElement = undefined;
    this.observer = undefined;
    this.firstLoadedRender = true;
    this.renderCount = 0;
    this.deferredRows = undefined;
  }

  mount() {
    this.controller.onChange(() => this.render());
    this.render();
  }

  teardown() {
    this.observer?.disconnect();
    this.observer = undefined;
  }

  render() {
    const active = document.activeElement;
    const focus = {
      key: active?.dataset?.focusKey,
      selection: active instanceof HTMLInputElement ? [active.selectionStart, active.selectionEnd] : undefined,
    };
    const scrollTop = this.root.querySelector('.skills-list')?.scrollTop ?? 0;
    this.deferredRows = undefined;
    const renderNumber = ++this.renderCount;
    const shell = this.controller.projection() ? this.loadedShell() : this.loadingShell();
    this.root.replaceChildren(this.preview ? h('div', { class: 'preview-stage' }, shell) : shell);
    this.restore(focus, scrollTop);
    this.observeShell(shell);
    if (this.controller.projection() && this.firstLoadedRender) {
      this.firstLoadedRender = false;
      performance.mark?.('kestrom-first-snapshot-rendered');
      // After the frame that shows it: what the benchmark reads as the first paint.
      requestAnimationFrame(() => setTimeout(() => performance.mark?.('kestrom-first-snapshot-painted'), 0));
    }
    const deferred = this.deferredRows;
    if (deferred) {
      // Rows past the first screenfuls follow right after the first paint of this render.
      requestAnimationFrame(() => setTimeout(() => {
        if (renderNumber !== this.renderCount || !deferred.list.isConnected) return;
        deferred.list.append(...deferred.rows.map((row) => this.skillRow(deferred.p, row, row.id === deferred.expandedId)));
        this.restore(focus, scrollTop);
        performance.mark?.('kestrom-all-rows-rendered');
      }, 0));
    }
  }

  restore(focus, scrollTop) {
    const list = this.root.querySelector('.skills-list');
    if (list && scrollTop) list.scrollTop = scrollTop;
    if (!focus.key || document.activeElement?.dataset?.focusKey === focus.key) return;
    const again = this.root.querySelector(`[data-focus-key="${CSS.escape(focus.key)}"]`);
    if (again) {
      again.focus();
      if (focus.selection && again instanceof HTMLInputElement) again.setSelectionRange(...focus.selection);
    }
  }

  observeShell(shell) {
    if (this.preview || typeof ResizeObserver === 'undefined') return;
    this.observer?.disconnect();
    this.shellElement = shell;
    this.observer = new ResizeObserver(() => {
      this.controller.requestHeight(shell.getBoundingClientRect().height);
    });
    this.observer.observe(shell);
  }

  loadingShell() {
    return h('main', { class: 'popover-shell popover-loading' }, spinner('Loading Kestrom'));
  }

  loadedShell() {
    const c = this.controller;
    const { snapshot, busy } = c.state;
    const p = c.projection();
    const divider = () => h('div', { class: 'divider', role: 'separator' });
    const showSkills = snapshot.hostAvailable === true && p.rows.length > 0;
    return h('main', { class: 'popover-shell' },
      this.topBar(p, snapshot, busy),
      divider(),
      this.bannerStack(p, snapshot),
      showSkills ? [divider(), this.skillsSection(p)] : null,
      divider(),
      this.footer(p, snapshot));
  }

  topBar(p, snapshot, busy) {
    const c = this.controller;
    const badge = p.badge;
    const running = busy || snapshot.status?.running === true;
    const pill = h('span', { class: `status-pill ${pillTones[badge.state]}` },
      icon(pillIcons[badge.state], { className: badge.state === 'syncing' ? 'icon icon-spin' : 'icon' }),
      h('span', { class: 'status-title' }, badge.title));
    const line = badge.state === 'unavailable' ? undefined : accountLine(badge, this.now());
    let accountBar;
    if (line !== undefined) {
      const counts = countsLine(p.arrivingCount, p.syncedCount, p.followedGroupCount);
      const controls = p.paused
        ? [h('button', { class: 'button button-prominent', title: 'Resume', 'aria-label': 'Resume sync', 'data-focus-key': 'resume', disabled: !p.canResumeSync, onClick: () => c.resumeSync() }, icon('play', { size: 12 }), 'Resume')]
        : [h('button', { class: 'button', title: 'Sync Now', 'aria-label': 'Sync Now', 'data-focus-key': 'sync-now', disabled: !p.canSyncNow, onClick: () => c.syncNow() }, 'Sync Now'),
          h('button', { class: 'icon-button', title: 'Pause', 'aria-label': 'Pause sync', 'data-focus-key': 'pause', disabled: !p.canPauseSync, onClick: () => c.pauseSync() }, icon('pause'))];
      accountBar = h('div', { class: 'account-bar' },
        h('div', { class: 'account-text' },
          h('div', { class: 'account-line' }, line),
          counts ? h('div', { class: 'counts-line' }, counts) : null),
        h('div', { class: 'sync-controls' }, running ? spinner('Syncing') : null, controls));
    }
    return h('header', { class: 'top-bar' }, h('div', { class: 'top-row' }, brandWordmark(), pill), accountBar);
  }

  bannerStack(p, snapshot) {
    const c = this.controller;
    const { busy, errorMessage, availableUpdate, installingUpdate, signingIn } = c.state;
    if (snapshot.hostAvailable !== true) {
      return h('section', { class: 'banner banner-attention' },
        h('p', { class: 'banner-text' }, snapshot.hostError ?? "Kestrom couldn't connect to the local sync engine."),
        h('div', { class: 'banner-actions' },
          h('button', { class: 'button button-prominent', disabled: busy, onClick: () => c.tryAgain() }, 'Try Again'),
          h('button', { class: 'button', onClick: () => c.openExternalUrl(p.websiteUrl('library')) }, `Open ${serviceSiteName}`)));
    }
    const sections = [];
    if (availableUpdate) {
      const caption = `Kestrom ${availableUpdate.version} is ready.${availableUpdate.notes ? ` ${availableUpdate.notes}` : ''}`;
      sections.push(h('section', { class: 'banner banner-update' },
        h('p', { class: 'banner-text' }, caption),
        h('div', { class: 'banner-actions' },
          h('button', { class: 'button button-prominent', disabled: installingUpdate, onClick: () => c.installUpdate() }, installingUpdate ? 'Installing update...' : 'Install Update'),
          installingUpdate ? null : h('button', { class: 'button', 'aria-label': 'Dismiss update', onClick: () => c.dismissUpdate() }, 'Later'))));
    }
    if (errorMessage !== undefined) {
      sections.push(h('section', { class: 'banner banner-error', role: 'alert' },
        icon('alert', { className: 'icon banner-icon' }),
        h('p', { class: 'banner-text' }, errorMessage),
        h('button', { class: 'icon-button icon-button-small', 'aria-label': 'Dismiss message', title: 'Dismiss message', onClick: () => c.dismissError() }, icon('cross'))));
    }
    const items = p.attentionItems;
    if (items.length > 0) {
      const first = items[0];
      const banner = attentionBanner(items);
      sections.push(h('section', { class: 'banner banner-attention' },
        h('div', { class: 'banner-title' }, icon('alert', { className: 'icon banner-icon' }), banner.title),
        banner.sentences.map((sentence) => h('p', { class: 'banner-text' }, sentence)),
        banner.more ? h('p', { class: 'banner-text banner-more' }, banner.more) : null,
        h('div', { class: 'banner-actions' },
          h('button', { class: 'button button-prominent', onClick: () => c.openExternalUrl(first.url ?? p.websiteUrl('library')) }, `Open on ${serviceSiteName}`, icon('external', { size: 12 })))));
    }
    if (p.badge.name === undefined) {
      sections.push(h('section', { class: 'banner banner-sign-in' },
        h('p', { class: 'banner-text' }, 'Keep your skills the same on every computer and get updates from your groups.'),
        h('div', { class: 'banner-actions' },
          h('button', { class: 'button button-prominent', 'data-focus-key': 'sign-in', disabled: signingIn || busy, onClick: () => c.signIn() }, signingIn ? 'Waiting for browser...' : 'Sign In to Sync'),
          signingIn ? [spinner('Signing in', true), h('button', { class: 'button', onClick: () => c.cancelSignIn() }, 'Cancel')] : null)));
    } else if (p.badge.state === 'nothingSyncing') {
      sections.push(h('section', { class: 'banner banner-row' },
        h('p', { class: 'banner-text' }, 'Choose which skills to keep on your other computers.'),
        h('button', { class: 'button button-prominent', disabled: busy, onClick: () => c.openExternalUrl(p.websiteUrl('library')) }, 'Choose on web')));
    }
    return h('div', { class: 'banner-stack' }, sections);
  }

  skillsSection(p) {
    const rows = filterSkillRows(p.rows, this.filterText);
    const filtering = this.filterText.trim() !== '';
    const expandedId = autoExpandedRow(rows, this.filterText, this.chosenRowId);
    const count = filtering ? `${rows.length} of ${p.rows.length}` : String(p.rows.length);
    const filter = p.rows.length > 5 ? h('div', { class: 'filter' },
      icon('search', { className: 'icon filter-icon' }),
      h('input', {
        class: 'filter-input', type: 'text', placeholder: 'Filter skills...', 'aria-label': 'Filter skills',
        'data-focus-key': 'filter', value: this.filterText, spellcheck: 'false',
        onInput: (event) => { this.filterText = event.target.value; this.render(); },
      }),
      this.filterText !== '' ? h('button', { class: 'filter-clear', 'aria-label': 'Clear filter', onClick: () => { this.filterText = ''; this.render(); } }, icon('cross', { size: 12 })) : null) : null;
    let body;
    if (rows.length === 0) {
      body = h('p', { class: 'skills-empty' }, 'No matching skills.');
    } else {
      const eager = rows.slice(0, eagerRowCount);
      body = h('div', { class: rows.length > 6 ? 'skills-list skills-list-scroll' : 'skills-list' },
        eager.map((row) => this.skillRow(p, row, row.id === expandedId)));
      if (rows.length > eagerRowCount) {
        this.deferredRows = { list: body, rows: rows.slice(eagerRowCount), p, expandedId };
      }
    }
    return h('section', { class: 'skills-section', 'aria-label': 'Skills on this computer' },
      h('div', { class: 'skills-heading' }, h('h2', { class: 'skills-title' }, 'Skills on this computer'), h('span', { class: 'skills-count' }, count)),
      filter, body);
  }

  skillRow(p, row, expanded) {
    const c = this.controller;
    const { busy, savingSkillId } = c.state;
    const s = p.skills;
    const skill = row.skill;
    const badge = row.badge;
    const entries = s.entries(skill);
    const fixed = s.agentsFixed(skill);
    const split = s.splitAgents(skill, entries);
    const state = s.skillRowState(skill, badge, split.summary);
    const saving = savingSkillId === skill.id;
    const indicator = badge
      ? h('span', { class: `row-indicator sync-tone-${state.indicatorTone ?? badge.tone}`, title: state.indicatorTitle }, icon(badge.icon, { size: 13 }))
      : h('span', { class: state.isActive && split.hasActiveAgent ? 'row-dot row-dot-on' : 'row-dot', title: state.indicatorTitle });
    const headerLabel = state.summaryText ? `${skill.name}, ${state.summaryText}` : skill.name;
    const header = h('button', {
      class: 'row-header', 'aria-expanded': expanded ? 'true' : 'false', 'aria-label': headerLabel,
      'data-focus-key': `row:${skill.id}`,
      onClick: () => {
        this.chosenRowId = expanded ? undefined : skill.id;
        if (expanded) { this.hoveredTile = undefined; this.focusedTile = undefined; }
        this.render();
      },
    }, indicator,
    h('span', { class: state.isInactive ? 'row-name row-name-inactive' : 'row-name' }, skill.name),
    h('span', { class: 'row-summary' }, state.summaryText),
    icon('chevron', { size: 12, className: expanded ? 'icon chevron chevron-open' : 'icon chevron' }));
    const activeSwitch = state.canToggleActive ? h('button', {
      class: 'switch switch-small', role: 'switch', 'aria-checked': state.isActive ? 'true' : 'false',
      'aria-label': `${skill.name} active on this computer`,
      title: state.isActive ? `Deactivate ${skill.name} on this computer` : `Activate ${skill.name} on this computer`,
      'data-focus-key': `active:${skill.id}`,
      disabled: saving || busy, onClick: () => c.setSkillActive(skill, !state.isActive),
    }, h('span', { class: 'switch-thumb' })) : null;
    const classes = ['skill-row'];
    if (expanded) classes.push('skill-row-expanded');
    return h('div', { class: classes.join(' '), 'data-skill-id': skill.id },
      h('div', { class: 'row-top' }, header, activeSwitch),
      expanded ? this.rowBody(p, row, { entries, fixed, split, state, saving }) : null);
  }

  rowBody(p, row, { fixed, split, state, saving }) {
    const c = this.controller;
    const s = p.skills;
    const skill = row.skill;
    const badge = row.badge;
    const passive = (iconName, text, title) => h('p', { class: 'passive-line', title }, iconName ? icon(iconName, { size: 12 }) : null, text);
    let content;
    if (state.inactiveGroup !== undefined) {
      content = [passive('dashed-circle', state.inactiveGroupMessage)];
    } else if (state.canToggleActive && !state.isActive) {
      content = [passive('dashed-circle', 'Inactive on this computer · files stay synced')];
    } else {
      const tiles = split.switchable;
      const readoutEntry = tiles.find((e) => e.agent.id === (this.hoveredTile ?? this.focusedTile)?.agentId && (this.hoveredTile ?? this.focusedTile)?.skillId === skill.id);
      content = [];
      if (tiles.length > 0) {
        const oneLine = tiles.length <= 4 && tiles.every((e) => hasAgentMark(e.agent.id));
        content.push(h('div', { class: oneLine ? 'tiles tiles-line' : 'tiles tiles-wrap' },
          tiles.map((entry) => this.tile(p, skill, entry, { fixed, saving, highlighted: readoutEntry === entry })),
          h('span', { class: 'tile-readout', 'aria-live': 'polite' }, readoutEntry ? `${readoutEntry.agent.name} · ${availabilityLabel(readoutEntry.availability)}` : '')));
      }
      if (split.passiveActive.length > 0) {
        const names = joinAgentNames(split.passiveActive.map((a) => a.name));
        const marks = split.passiveActive.filter((a) => hasAgentMark(a.id)).map((a) => mark(a, { size: 12 }));
        const title = tiles.length > 0
          ? `${names} ${split.passiveActive.length > 1 ? 'read' : 'reads'} your shared skills folder automatically.`
          : 'Where this skill is set up to work on this computer.';
        content.push(h('p', { class: 'passive-line', title }, marks.length > 0 ? marks : icon('check', { size: 12, className: 'icon passive-check' }),
          tiles.length > 0 ? `Also active in ${names}` : `Used by ${names}`));
      } else if (tiles.length === 0 && split.lockedOff.length === 0) {
        content.push(passive(undefined, 'Not in use'));
      }
      for (const entry of split.lockedOff) {
        const reason = s.lockReason(skill, entry);
        if (reason) content.push(h('p', { class: 'lock-reason' }, reason));
      }
    }
    const footer = h('div', { class: 'card-footer' },
      badge ? h('span', { class: `card-status sync-tone-${badge.tone}` }, badge.title) : null,
      saving ? spinner('Saving', true) : null,
      h('span', { class: 'card-links' },
        h('button', { class: 'link-button', onClick: () => c.openSkillsFolder(skill.folder) }, 'Show folder'),
        h('button', { class: 'link-button', onClick: () => c.openExternalUrl(s.skillWebsiteUrl(skill, p.websiteUrl)) }, `Open on ${serviceSiteName}`, icon('external', { size: 11 }))));
    return h('div', { class: 'row-body' }, content, footer);
  }

  // The highlight and the readout change in place: a re-render here would replace the tile
  // between the press and the release of a click, and the click would be lost.
  showReadout(tileElement) {
    const line = tileElement.closest('.tiles');
    if (!line) return;
    const current = this.hoveredTile ?? this.focusedTile;
    let text = '';
    for (const tile of line.querySelectorAll('.tile')) {
      const lit = current !== undefined && tile.dataset.agentId === current.agentId &&
        tile.closest('.skill-row')?.dataset.skillId === current.skillId;
      tile.classList.toggle('tile-highlighted', lit);
      if (lit) text = tile.dataset.readout;
    }
    line.querySelector('.tile-readout').textContent = text;
  }

  tile(p, skill, entry, { saving, highlighted }) {
    const c = this.controller;
    const label = availabilityLabel(entry.availability);
    const on = isOn(entry.availability);
    const enabled = p.skills.tileEnabled(skill, entry, saving);
    const key = { skillId: skill.id, agentId: entry.agent.id };
    const classes = ['tile'];
    if (on) classes.push('tile-on');
    if (highlighted) classes.push('tile-highlighted');
    const agentMark = mark(entry.agent, { size: 15, dimmed: !on });
    return h('button', {
      class: classes.join(' '), 'aria-pressed': on ? 'true' : 'false',
      'aria-label': `${skill.name}, ${entry.agent.name}: ${label}`, title: `${entry.agent.name}: ${label}`,
      'data-agent-id': entry.agent.id, 'data-readout': `${entry.agent.name} · ${label}`, 'data-focus-key': `tile:${skill.id}:${entry.agent.id}`,
      disabled: !enabled,
      onClick: () => c.setSkillAgent(skill, entry.agent.id, !on),
      onMouseEnter: (event) => { this.hoveredTile = key; this.showReadout(event.currentTarget); },
      onMouseLeave: (event) => { this.hoveredTile = undefined; this.showReadout(event.currentTarget); },
      onFocus: (event) => { this.focusedTile = key; this.showReadout(event.currentTarget); },
      onBlur: (event) => { this.focusedTile = undefined; this.showReadout(event.currentTarget); },
    }, agentMark ?? h('span', { class: 'tile-name' }, entry.agent.name), h('span', { class: on ? 'tile-dot tile-dot-on' : 'tile-dot' }));
  }

  footer(p, snapshot) {
    const c = this.controller;
    const service = snapshot.service ?? {};
    const owner = service.otherOwner ?? undefined;
    const label = owner ? `Managed by ${owner}` : 'Background sync';
    const title = owner ? `Background sync is managed by ${owner}.` : 'Keep syncing when Kestrom is closed';
    return h('footer', { class: 'popover-footer' },
      h('nav', { class: 'destinations' },
        h('button', { class: 'menu-row', onClick: () => c.openExternalUrl(p.websiteUrl('library')) }, icon('globe'), h('span', { class: 'menu-label' }, `Open Library on ${serviceSiteName}`), icon('external', { size: 12 })),
        h('button', { class: 'menu-row', onClick: () => c.openSkillsFolder(null) }, icon('folder'), h('span', { class: 'menu-label' }, 'Show Skills Folder'))),
      h('div', { class: 'divider', role: 'separator' }),
      h('div', { class: 'footer-bar' },
        h('label', { class: 'background-sync', title },
          h('span', { class: 'background-label' }, label),
          h('button', {
            class: 'switch', role: 'switch', 'aria-checked': service.installed === true ? 'true' : 'false',
            'aria-label': 'Keep syncing when Kestrom is closed', 'data-focus-key': 'background-sync',
            disabled: service.available !== true || !!owner || c.state.updatingLaunch,
            onClick: () => c.setLaunchAtSignin(service.installed !== true),
          }, h('span', { class: 'switch-thumb' }))),
        h('button', { class: 'button', onClick: () => c.quit() }, 'Quit Kestrom')));
  }
}

