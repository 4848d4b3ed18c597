// The two text tables and the choice between them, made once at start-up.
import { en } from './en.js';
import { th } from './th.js';

export const tables = { en, th };

// The first two letters of the browser's language pick the table; anything unknown is English.
export function chooseLanguage(browserLanguage) {
  const code = String(browserLanguage ?? '')
    .slice(0, 2)
    .toLowerCase();
  return code === 'th' ? 'th' : 'en';
}
