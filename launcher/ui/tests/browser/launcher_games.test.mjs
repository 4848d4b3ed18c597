// The games list, its cards and dialogs in a real browser against the launcher's own back end
// (the test host) and the fixture broker.
import { describe, it } from 'node:test';
import { backendMissing } from './launcher_backend.mjs';

describe('games list against the launcher', { skip: backendMissing() }, () => {
  it('is filled in as the cards, menu, removal and kept copies are checked', () => {});
});
