// The render cycle: every state change redraws the whole window from the state, keeping the
// focused element, its text selection and every scroll offset by their keys.
import { dialogName } from './state.js';

const kTextInputs = new Set(['text', 'search', 'url', 'tel', 'password', '']);

function noteFocus(doc) {
  const active = doc.activeElement;
  if (!active || active === doc.body) return null;
  const key = active.getAttribute?.('data-key') ?? null;
  const note = { key, start: null, end: null, direction: null };
  const isText =
    active.tagName === 'TEXTAREA' || (active.tagName === 'INPUT' && kTextInputs.has((active.getAttribute('type') ?? '').toLowerCase()));
  if (isText) {
    try {
      note.start = active.selectionStart;
      note.end = active.selectionEnd;
      note.direction = active.selectionDirection;
    } catch {
      // an input type without a selection
    }
  }
  return note;
}

function byKey(root, attribute, key) {
  for (const element of root.querySelectorAll(`[${attribute}]`)) {
    if (element.getAttribute(attribute) === key) return element;
  }
  return null;
}

// Focus that went nowhere (its element is gone or disabled, or there was none to return to)
// goes to the open dialog, else to the add box, where a tester who uses the keyboard starts.
function keepFocus(root, box) {
  const doc = root.ownerDocument;
  if (doc.activeElement && doc.activeElement !== doc.body && root.contains(doc.activeElement)) return;
  (box ?? byKey(root, 'data-key', 'add-input'))?.focus({ preventScroll: true });
}

// views: {titlebar(ctx, dialog), main(ctx), dialogs: {name: (ctx) => Node}, menu(ctx)}
export function createRenderer(ctx, root, views) {
  const doc = root.ownerDocument;
  const ui = ctx.ui;

  return function render() {
    const started = performance.now();
    const focus = noteFocus(doc);
    const scrolls = new Map();
    for (const element of root.querySelectorAll('[data-scroll]')) {
      scrolls.set(element.getAttribute('data-scroll'), element.scrollTop);
    }

    let dialog = dialogName(ctx.state);
    if (dialog && !ui.lastDialog) ui.returnKey = focus?.key ?? null;

    ui.dismiss = null;
    const dialogNode = dialog ? (views.dialogs[dialog]?.(ctx) ?? null) : null;
    if (!dialogNode) dialog = null;
    // A dialog that turns into another in place (the notice into the NDA) counts as a new one
    // for focus, so a key press meant for the first never lands on the second.
    const face = dialogNode?.querySelector('[data-dialog]')?.getAttribute('data-dialog') ?? dialog;
    const shell = doc.createElement('div');
    shell.className = dialog ? 'shell is-modal' : 'shell';
    shell.append(views.titlebar(ctx, dialog));
    const main = views.main(ctx);
    if (dialog) main.inert = true;
    // The open menu belongs to the main area, among the cards it acts on.
    if (!dialog && ctx.state.menu) {
      const menu = views.menu(ctx);
      if (menu) main.append(menu);
    }
    shell.append(main);
    if (dialogNode) shell.append(dialogNode);
    root.replaceChildren(shell);

    // A new element starts at the top; setting 0 would only force an early layout.
    for (const element of root.querySelectorAll('[data-scroll]')) {
      const offset = scrolls.get(element.getAttribute('data-scroll')) ?? 0;
      if (offset !== 0) element.scrollTop = offset;
    }

    const box = dialog ? root.querySelector('[role="dialog"]') : null;
    if (dialog !== ui.lastDialog || face !== ui.lastFace) {
      ui.heldKey = null;
      if (box) (box.querySelector('[data-autofocus]') ?? box).focus({ preventScroll: true });
      else {
        if (ui.returnKey) byKey(root, 'data-key', ui.returnKey)?.focus({ preventScroll: true });
        keepFocus(root, null);
      }
    } else if (focus) {
      const element = focus.key ? byKey(root, 'data-key', focus.key) : null;
      if (element) {
        element.focus({ preventScroll: true });
        if (focus.start !== null && typeof element.setSelectionRange === 'function') {
          try {
            element.setSelectionRange(focus.start, focus.end, focus.direction ?? 'none');
          } catch {
            // the element no longer takes a selection
          }
        }
      }
      // A dialog's button pressed from the keyboard is disabled while its action runs, and focus
      // waits on the dialog meanwhile; it goes back to the button once that is free again.
      if (box && element?.disabled) ui.heldKey = focus.key;
      keepFocus(root, box);
      const held = box && ui.heldKey && doc.activeElement === box ? byKey(box, 'data-key', ui.heldKey) : null;
      if (held && !held.disabled) {
        held.focus({ preventScroll: true });
        ui.heldKey = null;
      }
    } else if (!ui.mainDrawn && !box) {
      // The first drawing of the games list or the first-open screen puts the tester in the
      // add box.
      keepFocus(root, null);
    }
    ui.mainDrawn ||= root.querySelector('[data-key="add-input"]') !== null;
    ui.lastDialog = dialog;
    ui.lastFace = face;
    for (const hook of ui.afterRender.splice(0)) hook();
    // The last render's duration, for the page benchmark; only one entry is kept.
    performance.clearMeasures('kavro-render');
    performance.measure('kavro-render', { start: started });
  };
}
