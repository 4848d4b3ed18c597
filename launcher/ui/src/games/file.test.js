import { describe, expect, it } from 'vitest';
import { en } from '../texts/en.js';
import { th } from '../texts/th.js';
import { copyFileContent, copyFileName } from './file.js';

describe('copy file name', () => {
  it.each([
    ['Star: Wars?', 'NDA', '1.0/beta', 'Star- Wars - NDA 1.0-beta.txt'],
    ['?:*', 'NDA', '2', 'Game - NDA 2.txt'],
    ['  ...Ember\t\tFall ', 'Privacy notice', ' v3 ', 'Ember--Fall - Privacy notice v3.txt'],
    ['Ember   Fall', 'NDA', '', 'Ember Fall - NDA.txt'],
    // Unicode's White_Space, not JavaScript's: U+0085 is space, U+FEFF is not.
    ['\u0085Ember\u00a0\u2003Fall\u0085', 'NDA', '1', 'Ember Fall - NDA 1.txt'],
    ['Ember\ufeff', 'NDA', '1', 'Ember\ufeff - NDA 1.txt'],
    ['<Ember|Fall>', 'Privacy notice', 'v2\u0007', 'Ember-Fall - Privacy notice v2.txt'],
  ])('%j %s %j', (name, kind, version, file) => {
    expect(copyFileName(name, kind, version)).toBe(file);
  });
  it('cuts the name before .txt to 80 characters', () => {
    const file = copyFileName('n'.repeat(100), 'NDA', '1');
    expect(file).toBe(`${'n'.repeat(80)}.txt`);
    // The cut leaves a space at the end, which goes too.
    expect(copyFileName('n'.repeat(77), 'NDA', '1')).toBe(`${'n'.repeat(77)} -.txt`);
    const emoji = copyFileName('🎮'.repeat(100), 'NDA', '1');
    expect([...emoji.slice(0, -4)]).toHaveLength(80);
  });
});

describe('copy file content', () => {
  it('writes the header, 40 hyphens, an empty line and the text as kept', () => {
    const nda = { game: 'Ember', version: '2', sha256: 'ab', accepted_utc: '2026-09-28T10:00:00.000Z', text: 'Line 1\r\n\r\nLine 2\n' };
    expect(copyFileContent(en, nda)).toBe(
      'Ember · the NDA you accepted\nVersion: 2\nAccepted: 2026-09-28T10:00:00.000Z (UTC)\nSHA-256 of the text below: ab\n' +
        `${'-'.repeat(40)}\n\nLine 1\r\n\r\nLine 2\n`,
    );
    const notice = { game: 'Ember', version: '1', sha256: 'cd', shown_utc: 'T', text: 'N' };
    expect(copyFileContent(th, nda).split('\n').slice(0, 4)).toEqual([
      'Ember · ข้อตกลงที่คุณยอมรับ',
      'เวอร์ชัน: 2',
      'ยอมรับเมื่อ: 2026-09-28T10:00:00.000Z (UTC)',
      'SHA-256 ของข้อความด้านล่าง: ab',
    ]);
    expect(copyFileContent(en, notice)).toBe(
      `Ember · the privacy notice you were shown\nVersion: 1\nShown: T (UTC)\nSHA-256 of the text below: cd\n${'-'.repeat(40)}\n\nN`,
    );
  });
});
