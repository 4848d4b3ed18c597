import { describe, expect, it } from 'vitest';
import { parseAge, profileInput, refusedAge, splitGenres } from './dialog.js';

describe('profile input', () => {
  it.each([
    [' 18 ', 18],
    ['', null],
    ['   ', null],
    ['18abc', 18],
    ['abc', null],
    ['-5', -5],
    ['+7', 7],
    ['007', 7],
  ])('age %j reads %j', (text, age) => {
    expect(parseAge(text)).toBe(age);
  });
  it('splits genres at commas and drops empty parts', () => {
    expect(splitGenres(', roguelike ,, co-op ,')).toEqual(['roguelike', 'co-op']);
    expect(splitGenres('')).toEqual([]);
  });
  it('sends the keys in order with platforms as chosen', () => {
    const input = profileInput({ ageMin: ' 18 ', ageMax: '', platforms: ['linux', 'windows'], genres: 'a, b', regions: ['europe'] });
    expect(Object.keys(input)).toEqual(['age_min', 'age_max', 'platforms', 'genres', 'regions']);
    expect(input).toEqual({ age_min: 18, age_max: null, platforms: ['linux', 'windows'], genres: ['a', 'b'], regions: ['europe'] });
  });
  it.each([
    [{ age_min: -5, age_max: 30 }, true],
    [{ age_min: 18, age_max: -1 }, true],
    [{ age_min: 4294967296, age_max: null }, true],
    [{ age_min: 0, age_max: 4294967295 }, false],
    [{ age_min: null, age_max: null }, false],
  ])('ages %j are refused by the argument reading: %j', (input, refused) => {
    expect(refusedAge(input)).toBe(refused);
  });
});
