// Cards out of view stand at a guessed height until they are first drawn, so a long list grows
// or shrinks while the tester scrolls through it. A scroll that reaches the end (or the place the
// end was when the scroll began, since a smooth scroll keeps the target it started with) stays
// at the end while cards are drawn: the first jump to the bottom lands on the last card.
const kRunGapMs = 300;

// key: the `data-scroll` key of the scrolling element; call the answer after every render.
export function keepAtEnd(root, key) {
  const doc = root.ownerDocument;
  let scroller = null;
  let content = null;
  let pinned = false;
  // The scroll height when the current run of scroll events began.
  let startHeight = 0;
  let lastScroll = -Infinity;
  const end = () => scroller.scrollHeight - scroller.clientHeight;
  const follow = () => {
    if (pinned && scroller?.isConnected && scroller.scrollTop < end() - 2) scroller.scrollTop = end();
  };
  // A frame later: moving the view inside the observer's own call would draw more cards in the
  // same pass, which the engine reports as an observer loop.
  const observer = new ResizeObserver(() => requestAnimationFrame(follow));
  doc.addEventListener(
    'scroll',
    (event) => {
      if (event.target !== scroller) return;
      const now = performance.now();
      if (now - lastScroll > kRunGapMs) startHeight = scroller.scrollHeight;
      lastScroll = now;
      const target = Math.min(end(), startHeight - scroller.clientHeight);
      pinned = scroller.scrollTop >= target - 2;
      follow();
    },
    { capture: true, passive: true },
  );
  return function watch() {
    const next = root.querySelector(`[data-scroll="${key}"]`);
    const inner = next?.firstElementChild ?? null;
    if (next === scroller && inner === content) return;
    observer.disconnect();
    scroller = next;
    content = inner;
    if (scroller) observer.observe(scroller);
    if (content) observer.observe(content);
  };
}
