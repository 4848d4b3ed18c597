// Studio texts (NDA, privacy notice) split into paragraphs, and which paragraphs read as headings.

export function paragraphs(text) {
  return String(text ?? '')
    .replace(/\r\n?/g, '\n')
    .split(/\n{2,}/)
    .map((part) => part.trim())
    .filter((part) => part.length > 0);
}

const kStops = new Set(['.', '!', '?', ':', ';', '。']);

function endsInStop(paragraph) {
  return kStops.has(paragraph.slice(-1));
}

function plainLine(paragraph, limit) {
  return !paragraph.includes('\n') && paragraph.length <= limit && !endsInStop(paragraph);
}

// NDA: only a short, unpunctuated first paragraph of several is a heading.
export function ndaHeadings(parts) {
  return parts.map((part, i) => i === 0 && parts.length >= 2 && plainLine(part, 80));
}

// Notice: the first paragraph of several, or any numbered one ("1. ", "12. "), when short and
// unpunctuated.
export function noticeHeadings(parts) {
  return parts.map((part, i) => plainLine(part, 140) && ((i === 0 && parts.length >= 2) || /^\d{1,2}\.\s/.test(part)));
}

// Two texts are the same when both are absent, or both carry the same words and version.
export function sameText(a, b) {
  const absentA = a === null || a === undefined;
  const absentB = b === null || b === undefined;
  if (absentA || absentB) return absentA && absentB;
  return a.text === b.text && a.version === b.version;
}
