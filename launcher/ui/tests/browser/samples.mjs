// Sample records as the back end sends them.

export function game(overrides = {}) {
  const id = overrides.id ?? '3f2a9c0e5b7d41e8a6c2f9b0d4e1a7c3';
  return {
    id,
    display_name: 'Ember Fall',
    project_id: 'ember',
    branch: 'main',
    campaign_id: `camp-${id.slice(0, 6)}`,
    requires_nda: false,
    nda: null,
    privacy_notice: null,
    install_dir: `/home/tester/.local/share/Kavro/Launcher/games/${id}`,
    installed_build_id: 'build-0004',
    installed_seq: 4,
    added_utc: '2026-09-28T10:00:00.000Z',
    ...overrides,
  };
}

export function sampleGames() {
  return [
    game({
      requires_nda: true,
      nda: { version: '2', sha256: 'a'.repeat(64), accepted_utc: '2026-09-28T10:00:00.000Z' },
      privacy_notice: { version: '1', sha256: 'b'.repeat(64), shown_utc: '2026-09-28T10:00:00.000Z' },
    }),
    game({
      id: '7b1d0c55e2a94f31b8d6a0c4e9f27d18',
      display_name: 'Tidewater',
      branch: 'beta',
      installed_build_id: null,
      installed_seq: null,
    }),
  ];
}

// n games named Playtest 1 to n. With `mixed`, every third never finished downloading, so those
// cards stand taller than the height a card has before it is first drawn. `folder(i)`: the
// install folder of game i.
export function gameList(n, { mixed = false, folder = null } = {}) {
  return Array.from({ length: n }, (_, i) =>
    game({
      id: i.toString(16).padStart(32, '0'),
      display_name: `Playtest ${i + 1}`,
      campaign_id: `camp-${i}`,
      ...(folder ? { install_dir: folder(i) } : {}),
      ...(mixed && i % 3 === 0 ? { installed_build_id: null, installed_seq: null } : {}),
    }),
  );
}
