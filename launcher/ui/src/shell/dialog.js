// The frame every dialog shares: a scrim over the window and a modal dialog labelled by its
// title. Presses on the scrim itself and Escape go through the dialog's dismiss action; a press
// that starts inside the dialog never dismisses it.
import { h } from './dom.js';

let serial = 0;

// The button row (with its result line) stays below the dialog's scrolling body instead of over
// it, so it never covers the dialog's own text; the body keeps its scroll across redraws.
function bodyAndFoot(name, parts) {
  const shown = parts.filter((part) => part !== null && part !== undefined && part !== false);
  const last = shown.at(-1);
  const foot = last instanceof Element && last.classList.contains('dialog-actions') ? shown.pop() : null;
  const body = h('div', { class: 'dialog-body', 'data-scroll': `dialog-${name}` }, shown);
  if (!foot) return [body];
  body.classList.add('dialog-body-footed');
  foot.classList.add('dialog-foot');
  // A line between body and buttons only while the body has more to scroll to.
  requestAnimationFrame(() => foot.classList.toggle('dialog-foot-line', body.scrollHeight > body.clientHeight + 1));
  return [body, foot];
}

export function dialogFrame(ctx, { name, width = 520, title, dismiss, compact = false }, ...content) {
  const titleId = `dialog-title-${name}-${(serial += 1)}`;
  ctx.ui.dismiss = dismiss;
  let pressStartedOnScrim = false;
  const box = h(
    'div',
    {
      class: ['dialog', compact && 'dialog-compact'],
      role: 'dialog',
      'aria-modal': 'true',
      'aria-labelledby': titleId,
      tabindex: '-1',
      'data-dialog': name,
      style: { '--dialog-width': `${width}px` },
    },
    ...bodyAndFoot(name, [
      typeof title === 'function' ? title(titleId) : h('h2', { class: 'dialog-title', id: titleId }, title),
      ...content,
    ]),
  );
  const scrim = h(
    'div',
    {
      class: 'scrim',
      onpointerdown: (event) => {
        pressStartedOnScrim = event.target === scrim;
      },
      onclick: (event) => {
        const onScrim = event.target === scrim && pressStartedOnScrim;
        pressStartedOnScrim = false;
        if (onScrim) dismiss();
      },
    },
    box,
  );
  return scrim;
}

const kFocusable = 'button, input, select, textarea, a[href], [tabindex], [contenteditable="true"]';

export function focusablesIn(container) {
  return [...container.querySelectorAll(kFocusable)].filter(
    (element) =>
      !element.disabled && element.getAttribute('tabindex') !== '-1' && !element.closest('[inert]') && element.getClientRects().length > 0,
  );
}

// WebKitGTK names Shift+Tab's key "Unidentified" (GTK sends it as ISO_Left_Tab); its code is
// still Tab.
export function isTab(event) {
  return event.key === 'Tab' || event.code === 'Tab';
}

// Tab and Shift+Tab stay inside `container` (the open dialog, or the whole window), wrapping
// at either end.
export function cycleFocus(container, event) {
  const items = focusablesIn(container);
  if (items.length === 0) {
    event.preventDefault();
    container.focus();
    return;
  }
  const first = items[0];
  const last = items[items.length - 1];
  const active = container.ownerDocument.activeElement;
  if (!container.contains(active)) {
    event.preventDefault();
    (event.shiftKey ? last : first).focus();
  } else if (event.shiftKey && (active === first || active === container)) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && active === last) {
    event.preventDefault();
    first.focus();
  }
}
