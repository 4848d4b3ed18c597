// A kept copy saved as a text file: its header lines, the exact text, and a safe file name.

const kBadCharacters = /[\\/:*?"<>|\u0000-\u001f]/gu;
// Unicode's White_Space, which JavaScript's \s and trim() do not quite match (they take U+FEFF
// and leave out U+0085).
const kSpace = '\\t\\n\\v\\f\\r \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000';
const kSpaceRun = new RegExp(`[${kSpace}]+`, 'gu');
const kEdges = new RegExp(`^[${kSpace}.-]+|[${kSpace}.-]+$`, 'gu');
const kSpaceEdges = new RegExp(`^[${kSpace}]+|[${kSpace}]+$`, 'gu');

const trimSpace = (text) => text.replace(kSpaceEdges, '');

function clean(text) {
  return String(text ?? '')
    .replace(kBadCharacters, '-')
    .replace(kSpaceRun, ' ')
    .replace(kEdges, '');
}

export function copyFileName(name, kindWord, version) {
  const cleanName = clean(name) || 'Game';
  const whole = trimSpace(`${cleanName} - ${kindWord} ${clean(version)}`);
  return `${trimSpace([...whole].slice(0, 80).join(''))}.txt`;
}

export function isNoticeCopy(copy) {
  return Object.prototype.hasOwnProperty.call(copy, 'shown_utc');
}

export function copyFileContent(t, copy) {
  const header = isNoticeCopy(copy)
    ? t.notice_file_header(copy.game, copy.version, copy.shown_utc, copy.sha256)
    : t.nda_file_header(copy.game, copy.version, copy.accepted_utc, copy.sha256);
  return `${header}\n${'-'.repeat(40)}\n\n${copy.text}`;
}

export function saveCopy(t, copy, doc = document) {
  const blob = new Blob([copyFileContent(t, copy)], { type: 'text/plain;charset=utf-8' });
  const url = URL.createObjectURL(blob);
  const link = doc.createElement('a');
  link.href = url;
  link.download = copyFileName(copy.game, isNoticeCopy(copy) ? 'Privacy notice' : 'NDA', copy.version);
  link.hidden = true;
  doc.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 30000);
}
