// The title bar: the window has no frame of its own, so this is where it is dragged, minimised,
// maximised and closed.
import { Minus, Square, X } from 'lucide';
import { h, icon } from './dom.js';

const kSvg = 'http://www.w3.org/2000/svg';

// The logo mark: a rounded tile with a stylised K cut from two strokes.
function logo() {
  const svg = document.createElementNS(kSvg, 'svg');
  svg.setAttribute('viewBox', '0 0 20 20');
  svg.setAttribute('width', '20');
  svg.setAttribute('height', '20');
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('class', 'logo');
  const parts = [
    ['rect', { x: '0', y: '0', width: '20', height: '20', rx: '5', class: 'logo-tile' }],
    ['path', { d: 'M7 5v10M13.5 5 8.5 10l5 5', class: 'logo-mark' }],
  ];
  for (const [tag, attrs] of parts) {
    const element = document.createElementNS(kSvg, tag);
    for (const [name, value] of Object.entries(attrs)) element.setAttribute(name, value);
    svg.append(element);
  }
  return svg;
}

export function titlebar(ctx, dialog) {
  const t = ctx.t;
  const button = (key, label, node, action, extra) =>
    h(
      'button',
      {
        type: 'button',
        class: ['window-button', extra],
        'data-key': key,
        title: label,
        'aria-label': label,
        onclick: action,
      },
      icon(node, 16),
    );
  return h(
    'header',
    { class: 'titlebar', 'data-kavro-drag-region': '' },
    h(
      'div',
      { class: 'titlebar-brand', 'data-kavro-drag-region': '' },
      logo(),
      h('span', { class: 'titlebar-word' }, 'Kavro'),
      h('span', { class: 'titlebar-app' }, t.titlebar_app),
    ),
    h('div', { class: 'titlebar-spacer', 'data-kavro-drag-region': '' }),
    h(
      'div',
      { class: 'window-buttons' },
      button('window-minimize', t.window_minimize, Minus, ctx.host.minimize),
      button('window-maximize', t.window_maximize, Square, ctx.host.toggleMaximize),
      button('window-close', t.window_close, X, ctx.host.close, 'window-button-close'),
    ),
    dialog ? h('div', { class: 'titlebar-dim', 'aria-hidden': 'true' }) : null,
  );
}
