import { describe, expect, it } from 'vitest';
import { en } from './en.js';
import { th } from './th.js';

describe('text tables', () => {
  it('have the same 118 keys in the same order', () => {
    expect(Object.keys(en)).toHaveLength(118);
    expect(Object.keys(th)).toEqual(Object.keys(en));
    for (const key of Object.keys(en)) expect(typeof th[key]).toBe(typeof en[key]);
  });

  // Every parameterised text with its parameters, in both languages.
  const cases = [
    ['install_progress', [1, 2048], 'Downloaded 1 piece (2.0 KB)', 'ดาวน์โหลดแล้ว 1 ชิ้น (2.0 KB)'],
    ['install_progress', [2, 10], 'Downloaded 2 pieces (10 B)', 'ดาวน์โหลดแล้ว 2 ชิ้น (10 B)'],
    ['installing_changed', [1048576], 'Installing · 1.0 MB changed', 'กำลังติดตั้ง · เปลี่ยนแปลง 1.0 MB'],
    [
      'problem_cancelled_body',
      [37, true],
      'You stopped it at 37%. What already arrived is kept: Resume carries on from there. Your old version still plays.',
      'คุณหยุดไว้ที่ 37% ส่วนที่ดาวน์โหลดมาแล้วจะยังอยู่ กด "ดาวน์โหลดต่อ" เพื่อทำต่อจากจุดเดิม เวอร์ชันเดิมของคุณยังเล่นได้',
    ],
    [
      'problem_cancelled_body',
      [null, false],
      'You stopped it. What already arrived is kept: Resume carries on from there.',
      'คุณหยุดไว้ ส่วนที่ดาวน์โหลดมาแล้วจะยังอยู่ กด "ดาวน์โหลดต่อ" เพื่อทำต่อจากจุดเดิม',
    ],
    [
      'problem_cancelled_body',
      [0, false],
      'You stopped it at 0%. What already arrived is kept: Resume carries on from there.',
      'คุณหยุดไว้ที่ 0% ส่วนที่ดาวน์โหลดมาแล้วจะยังอยู่ กด "ดาวน์โหลดต่อ" เพื่อทำต่อจากจุดเดิม',
    ],
    ['nda_meta', ['2.1', 1234], 'Version 2.1 · 1,234 words', 'เวอร์ชัน 2.1 · 1,234 คำ'],
    [
      'nda_copy_meta',
      ['3', 'Sep 28, 2026, 10:00 AM', 12],
      'Version 3 · accepted Sep 28, 2026, 10:00 AM · 12 words',
      'เวอร์ชัน 3 · ยอมรับเมื่อ Sep 28, 2026, 10:00 AM · 12 คำ',
    ],
    ['notice_copy_meta', ['1', 'T', 1000000], 'Version 1 · shown T · 1,000,000 words', 'เวอร์ชัน 1 · แสดงเมื่อ T · 1,000,000 คำ'],
    [
      'nda_file_header',
      ['Ember', '2', '2026-09-28T10:00:00.000Z', 'ab'],
      'Ember · the NDA you accepted\nVersion: 2\nAccepted: 2026-09-28T10:00:00.000Z (UTC)\nSHA-256 of the text below: ab',
      'Ember · ข้อตกลงที่คุณยอมรับ\nเวอร์ชัน: 2\nยอมรับเมื่อ: 2026-09-28T10:00:00.000Z (UTC)\nSHA-256 ของข้อความด้านล่าง: ab',
    ],
    [
      'notice_file_header',
      ['Ember', '2', 'T', 'ab'],
      'Ember · the privacy notice you were shown\nVersion: 2\nShown: T (UTC)\nSHA-256 of the text below: ab',
      'Ember · ประกาศความเป็นส่วนตัวที่แสดงให้คุณ\nเวอร์ชัน: 2\nแสดงเมื่อ: T (UTC)\nSHA-256 ของข้อความด้านล่าง: ab',
    ],
    ['remove_title', ['Ember'], 'Remove Ember?', 'นำ Ember ออกหรือไม่?'],
    ['remove_sub', ['main · build 3', 2048, 'C:'], 'main · build 3 · 2.0 KB on C:', 'main · build 3 · 2.0 KB บน C:'],
    ['remove_sub', ['main', 2048, null], 'main · 2.0 KB', 'main · 2.0 KB'],
    ['remove_sub', ['main', null, 'C:'], 'main', 'main'],
    ['remove_files_label', [5 * 1048576], 'Also delete its files · 5.0 MB', 'ลบไฟล์เกมด้วย · 5.0 MB'],
    ['code_rate_limited', [30], 'Too many tries. Try again in 30 s.', 'ลองหลายครั้งเกินไป ลองใหม่ได้ในอีก 30 วินาที'],
    ['code_rate_limited', [null], 'Too many tries. Wait a moment and try again.', 'ลองหลายครั้งเกินไป รอสักครู่แล้วลองใหม่'],
    ['problem_disk_full_title', ['D:'], 'Not enough space on D:', 'พื้นที่บน D: ไม่พอ'],
    ['problem_disk_full_title', [null], 'Not enough disk space', 'พื้นที่ดิสก์ไม่พอ'],
    [
      'problem_verify_body',
      [true],
      "The download didn't match what the studio signed, so nothing was installed. Your old version still plays.",
      'ไฟล์ที่ดาวน์โหลดไม่ตรงกับที่สตูดิโอลงนามไว้ จึงไม่ได้ติดตั้งอะไร เวอร์ชันเดิมของคุณยังเล่นได้',
    ],
    [
      'problem_verify_body',
      [false],
      "The download didn't match what the studio signed, so nothing was installed.",
      'ไฟล์ที่ดาวน์โหลดไม่ตรงกับที่สตูดิโอลงนามไว้ จึงไม่ได้ติดตั้งอะไร',
    ],
    [
      'update_available',
      ['0.2.0'],
      'Kavro Launcher 0.2.0 is ready. It restarts in a second; games keep their files.',
      'Kavro Launcher 0.2.0 พร้อมแล้ว รีสตาร์ทไม่กี่วินาที ไฟล์เกมยังอยู่ครบ',
    ],
    ['tester_profile_platform', ['linux'], 'Linux', 'ลินุกซ์'],
    ['tester_profile_platform', ['amiga'], 'amiga', 'amiga'],
    ['tester_profile_region', ['middle_east_africa'], 'Middle East & Africa', 'ตะวันออกกลางและแอฟริกา'],
    ['tester_profile_region', ['mars'], 'mars', 'mars'],
    ['tester_profile_platform', ['toString'], 'toString', 'toString'],
  ];
  it.each(cases)('%s(%j)', (key, args, english, thai) => {
    expect(en[key](...args)).toBe(english);
    expect(th[key](...args)).toBe(thai);
  });

  it('calls every parameterised text in the cases above', () => {
    const functions = Object.keys(en).filter((key) => typeof en[key] === 'function');
    const covered = new Set(cases.map(([key]) => key));
    expect(functions.filter((key) => !covered.has(key))).toEqual([]);
  });
});
