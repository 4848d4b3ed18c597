// Start-up: choose the language, install the document listeners, render, read the games list
// and look for a launcher update.
import './style/main.css';
import { consentDialog } from './add/views.js';
import { copyDialog, removeDialog } from './games/dialogs.js';
import { closeMenu, closeMenuIfMoved, mainArea, moreMenu } from './games/list.js';
import { forgetDialog, profileDialog } from './profile/dialog.js';
import { checkForUpdate, exposeUpdater } from './profile/updater.js';
import { createApi, createHost, hostInvoke } from './shell/bridge.js';
import { cycleFocus, isTab } from './shell/dialog.js';
import { createRenderer } from './shell/render.js';
import { keepAtEnd } from './shell/bottom.js';
import { keepSkippedContentDrawn } from './shell/skipped.js';
import { createState, createUpdateState, dialogName } from './shell/state.js';
import { titlebar } from './shell/titlebar.js';
import { chooseLanguage, tables } from './texts/index.js';
import { refreshGames } from './add/flow.js';

const kNavigationKeys = new Set(['Enter', ' ', 'Escape', 'ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'Home', 'End']);

function start(win, doc) {
  const lang = chooseLanguage(win.navigator.language);
  const t = tables[lang];
  doc.documentElement.lang = lang;
  doc.title = t.app_title;

  const invoke = hostInvoke(win);
  const root = doc.getElementById('app');
  const ctx = {
    lang,
    t,
    state: createState(),
    update: createUpdateState(),
    api: createApi(invoke),
    host: createHost(invoke),
    root,
    online: () => win.navigator.onLine !== false,
    ui: {
      returnKey: null,
      lastDialog: null,
      lastFace: null,
      mainDrawn: false,
      heldKey: null,
      dismiss: null,
      submitting: false,
      afterRender: [],
    },
    render: () => {},
  };
  const draw = createRenderer(ctx, root, {
    titlebar,
    main: mainArea,
    menu: moreMenu,
    dialogs: { nda: consentDialog, remove: removeDialog, 'nda-copy': copyDialog, profile: profileDialog, forget: forgetDialog },
  });
  const watchEnd = keepAtEnd(root, 'main');
  ctx.render = () => {
    draw();
    watchEnd();
  };
  exposeUpdater(ctx, win);

  // Whether the tester is using the keyboard, for the focus rings (see the stylesheet).
  const keys = doc.documentElement.classList;
  doc.addEventListener(
    'keydown',
    (event) => {
      if (kNavigationKeys.has(event.key) || isTab(event)) keys.add('keys');
    },
    { capture: true },
  );
  doc.addEventListener('pointerdown', () => keys.remove('keys'), { capture: true });
  doc.addEventListener('pointerdown', (event) => {
    if (!ctx.state.menu) return;
    const target = event.target instanceof Element ? event.target : null;
    if (target?.closest('[data-menu]') || target?.closest('[data-more]')) return;
    closeMenu(ctx, { refocus: false });
  });
  doc.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      if (dialogName(ctx.state) && ctx.ui.dismiss) {
        event.preventDefault();
        ctx.ui.dismiss();
      } else if (ctx.state.menu) {
        event.preventDefault();
        closeMenu(ctx, { refocus: true });
      }
    } else if (isTab(event) && !event.defaultPrevented) {
      // Focus stays in the window: Tab from the last control comes back to the first.
      cycleFocus(root.querySelector('[role="dialog"]') ?? root, event);
    }
  });
  win.addEventListener('online', () => {
    ctx.state.unreachable = false;
    ctx.render();
    checkForUpdate(ctx);
  });
  win.addEventListener('offline', () => ctx.render());
  // Scroll events do not bubble; the capture phase sees every scrolling element's.
  doc.addEventListener('scroll', () => closeMenuIfMoved(ctx), { capture: true, passive: true });
  win.addEventListener('resize', () => closeMenuIfMoved(ctx));
  keepSkippedContentDrawn(doc, '.card');

  ctx.render();
  refreshGames(ctx);
  checkForUpdate(ctx);
  return ctx;
}

start(window, document);
