// Small formatting helpers shared by every part of the page.

const kUnits = [
  ['GB', 1073741824],
  ['MB', 1048576],
  ['KB', 1024],
];

// Bytes as B, KB, MB or GB; one decimal below 100 (chosen before rounding), none from 100 up.
export function formatSize(bytes) {
  const n = Number(bytes) || 0;
  if (n < 1024) return `${n} B`;
  for (const [unit, scale] of kUnits) {
    if (n >= scale) {
      const value = n / scale;
      return `${value < 100 ? value.toFixed(1) : Math.round(value).toString()} ${unit}`;
    }
  }
  return `${n} B`;
}

// "C:" for a path that starts with a drive letter, a colon and a slash; else null.
export function driveOf(path) {
  const match = /^([A-Za-z]):[\\/]/.exec(String(path ?? ''));
  return match ? `${match[1].toUpperCase()}:` : null;
}

export function subLine(game) {
  if (game.installed_seq !== null && game.installed_seq !== undefined) {
    return `${game.branch} · build ${game.installed_seq}`;
  }
  return game.branch;
}

export function isPlayable(game) {
  const hasBuild = game.installed_build_id !== null && game.installed_build_id !== undefined;
  return hasBuild && (!game.requires_nda || (game.nda !== null && game.nda !== undefined));
}

export function wordCount(text, language) {
  const value = String(text ?? '');
  if (typeof Intl !== 'undefined' && typeof Intl.Segmenter === 'function') {
    let count = 0;
    for (const segment of new Intl.Segmenter(language, { granularity: 'word' }).segment(value)) {
      if (segment.isWordLike) count += 1;
    }
    return count;
  }
  return value.split(/\s+/).filter((part) => part.length > 0).length;
}

// A UTC time stamp in local time for the page's language; text that is no date stays as it is.
export function formatTime(utc, language) {
  const date = new Date(utc);
  if (typeof utc !== 'string' || Number.isNaN(date.getTime())) return String(utc ?? '');
  return new Intl.DateTimeFormat(language, { dateStyle: 'medium', timeStyle: 'short' }).format(date);
}

// 32-bit FNV-1a over UTF-16 code units.
export function fnv1a(text) {
  let h = 2166136261;
  const value = String(text ?? '');
  for (let i = 0; i < value.length; i += 1) {
    h ^= value.charCodeAt(i);
    h = Math.imul(h, 16777619);
  }
  return h >>> 0;
}

export function coverColours(seed) {
  const h = fnv1a(seed);
  const a = h % 360;
  const b = (a + 34 + ((h >>> 9) % 40)) % 360;
  const angle = 120 + ((h >>> 17) % 60);
  return {
    from: `hsl(${a} 78% 58%)`,
    to: `hsl(${b} 74% 42%)`,
    angle,
    gradient: `linear-gradient(${angle}deg, hsl(${a} 78% 58%), hsl(${b} 74% 42%))`,
  };
}

export function coverInitial(name) {
  const trimmed = String(name ?? '').trim();
  if (trimmed.length === 0) return '•';
  const first = String.fromCodePoint(trimmed.codePointAt(0));
  return first.toUpperCase();
}
