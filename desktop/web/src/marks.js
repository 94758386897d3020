// Neutral marks for the agents: a plain shape with the agent's initial, never another maker's
// logo. Six are files of the page's assets, four travel inside the script as data addresses.
import claude from './marks/claude-mark.svg';
import codex from './marks/codex-mark.svg';
import antigravity from './marks/antigravity-mark.svg';
import cursor from './marks/cursor-mark.svg';
import grok from './marks/grok-mark.svg';
import herdr from './marks/herdr-mark.svg';

const inline = (letter, shape) => `data:image/svg+xml,${encodeURIComponent(
  `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64">${shape}<text x="32" y="42" text-anchor="middle" font-family="sans-serif" font-size="28" font-weight="700" fill="#fff">${letter}</text></svg>`)}`;

export const agentMarks = {
  claude: { src: claude, template: false },
  codex: { src: codex, template: true },
  pi: { src: inline('P', '<circle cx="32" cy="32" r="30" fill="#7a5a8a"/>'), template: false },
  antigravity: { src: antigravity, template: false },
  cursor: { src: cursor, template: false },
  opencode: { src: inline('O', '<rect x="4" y="4" width="56" height="56" rx="12" fill="#4a6a7a"/>'), template: false },
  grok: { src: grok, template: false },
  t3: { src: inline('T', '<path d="M32 2 62 32 32 62 2 32z" fill="#8a5a5a"/>'), template: false },
  herdr: { src: herdr, template: false },
  orca: { src: inline('R', '<circle cx="32" cy="32" r="30" fill="#3a5a6a"/>'), template: false },
};

export const hasAgentMark = (agentId) => Object.hasOwn(agentMarks, agentId);
