// A kept copy saved as a text file: its header lines, the exact text, and a safe file name.

const kBadCharacters = /[\\/:*?"<>|\u0000-\u001f]/gu;

function clean(text) {
  return String(text ?? '')
    .replace(kBadCharacters, '-')
    .replace(/\s+/gu, ' ')
    .replace(/^[\s.-]+|[\s.-]+$/gu, '');
}

export function copyFileName(name, kindWord, version) {
  const cleanName = clean(name) || 'Game';
  const whole = `${cleanName} - ${kindWord} ${clean(version)}`.trim();
  return `${[...whole].slice(0, 80).join('').trim()}.txt`;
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
