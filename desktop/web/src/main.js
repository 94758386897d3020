// The page's one script: picks the backend (the shell's bridge, or the preview's sample data),
// and renders the popover into the element "root".
import './styles.css';
import { createDesktopBackend, isPreviewPage, previewScenario } from './backend.js';
import { createPreviewBackend } from './preview.js';
import { PopoverController } from './flow.js';
import { PopoverView } from './view.js';

const root = document.getElementById('root');
if (root) {
  const preview = isPreviewPage(window);
  const skillCount = Number.parseInt(new URLSearchParams(window.location.search).get('skills') ?? '', 10);
  const backend = preview
    ? createPreviewBackend({ scenario: previewScenario(window), skillCount: Number.isFinite(skillCount) ? skillCount : undefined, win: window })
    : createDesktopBackend(window);
  const controller = new PopoverController(backend);
  const view = new PopoverView(root, controller, { preview });
  view.mount();
  controller.start();
  window.addEventListener('pagehide', () => {
    controller.teardown();
    view.teardown();
  });
}
