// Cards skip their layout and paint while out of view (`content-visibility: auto`), which keeps
// a long list cheap to redraw. WebKitGTK can leave such an element skipped while it is in view:
// one that holds focus when it is first seen in a frame is never checked for being on screen
// again, so once focus leaves, it stays blank until it scrolls far away and back. Taking the
// element out of that bookkeeping and back in (a style flip with a style update between) makes
// the engine look at it afresh, as it does for a new element.

function lookAgain(element) {
  element.style.setProperty('content-visibility', 'visible');
  void getComputedStyle(element).contentVisibility;
  element.style.removeProperty('content-visibility');
}

function inView(element) {
  const box = element.getBoundingClientRect();
  const scroller = element.closest('[data-scroll]');
  const view = scroller ? scroller.getBoundingClientRect() : { top: 0, bottom: window.innerHeight };
  return box.bottom > view.top && box.top < view.bottom && box.height > 0;
}

// selector: the elements that carry `content-visibility: auto`.
export function keepSkippedContentDrawn(doc, selector) {
  // Focus about to leave such an element: the next frame sees it as new, so nothing stays blank.
  doc.addEventListener(
    'focusout',
    (event) => {
      const target = event.target instanceof Element ? event.target.closest(selector) : null;
      if (!target) return;
      const next = event.relatedTarget instanceof Element ? event.relatedTarget : null;
      if (next && target.contains(next)) return;
      lookAgain(target);
    },
    true,
  );
  // Any other way an element in view ends up skipped. At most once a frame per element, so an
  // engine that keeps answering "skipped" cannot spin.
  let looked = new WeakSet();
  let clearing = false;
  doc.addEventListener(
    'contentvisibilityautostatechange',
    (event) => {
      const target = event.target;
      if (!event.skipped || !(target instanceof Element) || !target.matches(selector)) return;
      if (looked.has(target) || !target.isConnected || !inView(target)) return;
      looked.add(target);
      if (!clearing) {
        clearing = true;
        requestAnimationFrame(() => {
          looked = new WeakSet();
          clearing = false;
        });
      }
      lookAgain(target);
    },
    true,
  );
}
