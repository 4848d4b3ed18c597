import { describe, expect, it } from 'vitest';
import { chooseLanguage } from '../texts/index.js';
import { coverColours, coverInitial, driveOf, fnv1a, formatSize, formatTime, isPlayable, subLine, wordCount } from './format.js';

describe('formatSize', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1.5 * 1048576, '1.5 MB'],
    [100 * 1048576, '100 MB'],
    [Math.round(99.96 * 1024), '100.0 KB'],
    [1073741824 * 2.25, '2.3 GB'],
    [1073741824 * 512, '512 GB'],
  ])('%d bytes read %s', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });
});

describe('driveOf', () => {
  it.each([
    ['C:\\Users\\t\\games\\x', 'C:'],
    ['d:/games/x', 'D:'],
    ['c:games', null],
    ['/home/t/games', null],
    ['\\\\server\\share', null],
    ['', null],
  ])('%s has drive %s', (path, drive) => {
    expect(driveOf(path)).toBe(drive);
  });
});

describe('cover colours', () => {
  it('hashes UTF-16 code units with 32-bit FNV-1a', () => {
    expect(fnv1a('')).toBe(0x811c9dc5);
    expect(fnv1a('a')).toBe(0xe40c292c);
    expect(fnv1a('foobar')).toBe(0xbf9cf968);
    expect(fnv1a('é🎮')).toBe(2094052146);
  });
  it.each([
    ['a', 'linear-gradient(150deg, hsl(340 78% 58%), hsl(34 74% 42%))'],
    ['foobar', 'linear-gradient(166deg, hsl(160 78% 58%), hsl(214 74% 42%))'],
    ['3f2a9c0e5b7d41e8a6c2f9b0d4e1a7c3', 'linear-gradient(141deg, hsl(145 78% 58%), hsl(185 74% 42%))'],
  ])('seed %s', (seed, gradient) => {
    expect(coverColours(seed).gradient).toBe(gradient);
  });
  it('takes the first code point of the trimmed name', () => {
    expect(coverInitial('  ember')).toBe('E');
    expect(coverInitial('🎮 Pad')).toBe('🎮');
    expect(coverInitial('   ')).toBe('•');
    expect(coverInitial('ßeta')).toBe('SS');
  });
});

describe('games', () => {
  const game = { branch: 'main', installed_build_id: null, installed_seq: null, requires_nda: false, nda: null };
  it('shows the build once installed', () => {
    expect(subLine(game)).toBe('main');
    expect(subLine({ ...game, installed_seq: 7 })).toBe('main · build 7');
    expect(subLine({ ...game, installed_seq: 0 })).toBe('main · build 0');
  });
  it('plays with a build and, where one is required, an NDA', () => {
    expect(isPlayable(game)).toBe(false);
    expect(isPlayable({ ...game, installed_build_id: 'b1' })).toBe(true);
    expect(isPlayable({ ...game, installed_build_id: 'b1', requires_nda: true })).toBe(false);
    expect(isPlayable({ ...game, installed_build_id: 'b1', requires_nda: true, nda: { version: '1' } })).toBe(true);
  });
});

describe('words and times', () => {
  it('counts word-like segments', () => {
    expect(wordCount('One, two — three.', 'en')).toBe(3);
    expect(wordCount('', 'en')).toBe(0);
    expect(wordCount('สวัสดีครับ ยินดีต้อนรับ', 'th')).toBeGreaterThan(2);
  });
  it('shows text that is no date as it stands', () => {
    expect(formatTime('not a date', 'en')).toBe('not a date');
    expect(formatTime('2026-09-28T10:00:00.000Z', 'en')).toMatch(/2026/);
  });
});

describe('chooseLanguage', () => {
  it.each([
    ['th', 'th'],
    ['th-TH', 'th'],
    ['TH-th', 'th'],
    ['en-GB', 'en'],
    ['de-DE', 'en'],
    ['', 'en'],
    [undefined, 'en'],
  ])('%s gives %s', (language, chosen) => {
    expect(chooseLanguage(language)).toBe(chosen);
  });
});
