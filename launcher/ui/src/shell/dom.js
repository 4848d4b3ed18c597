// A tiny element builder: h('button', {class: 'x', onclick: fn, 'data-key': 'k'}, 'text', child).
// Attribute values of null, undefined or false are left out; true writes an empty attribute.
import { createElement } from 'lucide';

export function h(tag, attrs, ...children) {
  const element = document.createElement(tag);
  if (attrs) {
    for (const [name, value] of Object.entries(attrs)) {
      if (value === null || value === undefined || value === false) continue;
      if (name.startsWith('on') && typeof value === 'function') {
        element.addEventListener(name.slice(2), value);
      } else if (name === 'class') {
        element.className = Array.isArray(value) ? value.filter(Boolean).join(' ') : value;
      } else if (name === 'style' && typeof value === 'object') {
        for (const [property, setting] of Object.entries(value)) element.style.setProperty(property, setting);
      } else if (name === 'value' || name === 'checked' || name === 'readOnly' || name === 'disabled') {
        element[name] = value;
      } else {
        element.setAttribute(name, value === true ? '' : String(value));
      }
    }
  }
  append(element, children);
  return element;
}

function append(element, children) {
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    if (Array.isArray(child)) append(element, child);
    else element.append(child instanceof Node ? child : String(child));
  }
}

// An icon from the stroke set, hidden from assistive technology. Each icon is drawn once and
// cloned after that, since a full list redraw asks for hundreds of them.
const icons = new Map();

export function icon(node, size = 18, extraClass = '') {
  let byLook = icons.get(node);
  if (!byLook) icons.set(node, (byLook = new Map()));
  const look = `${size} ${extraClass}`;
  let template = byLook.get(look);
  if (!template) {
    template = createElement(node, {
      width: size,
      height: size,
      'stroke-width': 2,
      'aria-hidden': 'true',
      focusable: 'false',
      class: `icon ${extraClass}`.trim(),
    });
    byLook.set(look, template);
  }
  return template.cloneNode(true);
}

// A label that reads `off` or, when `on` is set, `onText` (Copy and Copied), as wide as the wider
// of the two, so the control holding it keeps its size and nothing beside it moves. The text not
// shown is drawn hidden.
export function steadyLabel(off, onText, on) {
  return h('span', { class: 'steady', 'data-other': on ? off : onText }, on ? onText : off);
}
