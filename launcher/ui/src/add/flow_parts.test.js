import { describe, expect, it } from 'vitest';
import { en } from '../texts/en.js';
import { codeProblem } from './flow.js';
import { barLabel, progressView, sameView } from './progress.js';
import { ndaHeadings, noticeHeadings, paragraphs, sameText } from './text.js';

describe('paragraphs', () => {
  it('splits at blank lines, keeps line breaks inside, drops empty parts', () => {
    expect(paragraphs('A\r\nB\r\n\r\nC\rD\n\n\n\n  \n\nE  ')).toEqual(['A\nB', 'C\nD', 'E']);
    expect(paragraphs('')).toEqual([]);
    expect(paragraphs('\n\n')).toEqual([]);
  });
});

describe('heading rules', () => {
  const long80 = 'x'.repeat(80);
  it.each([
    ['a short first line of several', ['Terms', 'Body.'], [true, false]],
    ['alone it is no heading', ['Terms'], [false]],
    ['a stop ends it', ['Terms.', 'Body.'], [false, false]],
    ['ideographic full stop', ['条款。', 'Body'], [false, false]],
    ['80 long', [long80, 'Body'], [true, false]],
    ['81 long', [`${long80}x`, 'Body'], [false, false]],
    ['a line break', ['Terms\nmore', 'Body'], [false, false]],
    ['only the first', ['Terms', '1. Scope', 'Body'], [true, false, false]],
  ])('NDA: %s', (_, parts, expected) => {
    expect(ndaHeadings(parts)).toEqual(expected);
  });
  it.each([
    ['first of several', ['Privacy', 'Body.'], [true, false]],
    ['numbered ones', ['Privacy', '1. What we keep', 'We keep.', '12. Contact', '123. Not this'], [true, true, false, true, false]],
    ['numbered needs white space', ['Intro.', '1.Scope'], [false, false]],
    ['140 long', ['y'.repeat(140), 'b.'], [true, false]],
    ['141 long', ['y'.repeat(141), 'b.'], [false, false]],
    ['a numbered one with a stop', ['1. Scope:', 'b.'], [false, false]],
  ])('notice: %s', (_, parts, expected) => {
    expect(noticeHeadings(parts)).toEqual(expected);
  });
});

describe('sameText', () => {
  const a = { text: 'T', version: '1' };
  it.each([
    [null, null, true],
    [null, undefined, true],
    [a, { text: 'T', version: '1' }, true],
    [a, { text: 'T', version: '2' }, false],
    [a, { text: 'T ', version: '1' }, false],
    [a, null, false],
    [null, a, false],
  ])('%j vs %j', (x, y, same) => {
    expect(sameText(x, y)).toBe(same);
  });
});

describe('progress view', () => {
  const p = (phase, bytesDone, bytesTotal, chunksDone = 0) => ({
    phase,
    chunks_done: chunksDone,
    chunks_total: 3,
    bytes_done: bytesDone,
    bytes_total: bytesTotal,
  });
  it.each([
    ['no progress', null, { stage: 'checking', fraction: null, percent: null, changedBytes: null }, en.installing],
    ['checking', p('checking', 0, 0), { stage: 'checking', fraction: null, percent: null, changedBytes: null }, en.installing],
    ['applying', p('applying', 5, 9), { stage: 'finishing', fraction: 1, percent: null, changedBytes: 9 }, en.installing_finishing],
    [
      'applying nothing',
      p('applying', 0, 0),
      { stage: 'finishing', fraction: 1, percent: null, changedBytes: null },
      en.installing_finishing,
    ],
    ['a zero total', p('downloading', 0, 0), { stage: 'downloading', fraction: null, percent: null, changedBytes: null }, en.installing],
    [
      '1 of 3 bytes',
      p('downloading', 1, 3),
      { stage: 'downloading', fraction: 1 / 3, percent: 33, changedBytes: 3 },
      'Installing · 3 B changed',
    ],
    [
      'past the total',
      p('downloading', 4, 3),
      { stage: 'downloading', fraction: 1, percent: 100, changedBytes: 3 },
      'Installing · 3 B changed',
    ],
  ])('%s', (_, progress, view, label) => {
    expect(progressView(progress)).toEqual(view);
    expect(barLabel(en, progressView(progress))).toBe(label);
  });
  it('changes only with stage, percent or changed bytes', () => {
    expect(sameView(progressView(p('downloading', 1, 300, 1)), progressView(p('downloading', 2, 300, 2)))).toBe(true);
    expect(sameView(progressView(p('downloading', 1, 300)), progressView(p('downloading', 3, 300)))).toBe(false);
  });
});

describe('code call errors', () => {
  it.each([
    [{ code: 'invalid_code', message: 'm' }, en.code_invalid],
    [{ code: 'code_used' }, en.code_dead],
    [{ code: 'code_revoked' }, en.code_dead],
    [{ code: 'code_expired' }, en.code_dead],
    [{ code: 'campaign_closed' }, en.code_dead],
    [{ code: 'wrong_campaign' }, en.code_wrong_campaign],
    [{ code: 'campaign_full' }, en.code_full],
    [{ code: 'session_taken' }, en.code_session_taken],
    [{ code: 'rate_limited', retry_after_s: 12 }, 'Too many tries. Try again in 12 s.'],
    [{ code: 'rate_limited', retry_after_s: null }, 'Too many tries. Wait a moment and try again.'],
    [{ code: 'unreachable', message: 'x' }, en.code_offline],
    [{ code: 'bad_answer', message: 'The broker answered 500.' }, 'Something went wrong: The broker answered 500.'],
    [{ code: 'broker', message: 'down' }, 'Something went wrong: down'],
  ])('%j', (error, text) => {
    expect(codeProblem(en, error)).toBe(text);
  });
});
