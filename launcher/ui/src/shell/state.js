// The page's one state object and the dialog precedence read from it.

export function createProfileState() {
  return {
    options: null,
    savedAt: null,
    open: false,
    ageMin: '',
    ageMax: '',
    platforms: [],
    genres: '',
    regions: [],
    busy: false,
    notice: null,
    forgetting: false,
  };
}

export function createState() {
  return {
    games: [],
    loaded: false,
    addInput: '',
    addProblem: null,
    checking: false,
    pending: null,
    installing: null,
    progress: null,
    cancelling: false,
    failures: new Map(),
    playProblems: new Map(),
    // game ids whose `play` call has not answered yet
    starting: new Set(),
    fresh: new Map(),
    menu: null,
    remove: null,
    ndaCopy: null,
    unreachable: false,
    testerProfile: createProfileState(),
  };
}

export function createUpdateState() {
  return { available: null, installing: false, error: null };
}

// Which dialog shows: consent first, then removal, kept copy, and the profile (or its forget
// confirmation).
export function dialogName(state) {
  if (state.pending) return 'nda';
  if (state.remove) return 'remove';
  if (state.ndaCopy) return 'nda-copy';
  if (state.testerProfile.open) return state.testerProfile.forgetting ? 'forget' : 'profile';
  return null;
}

export function isOffline(state, online) {
  return !online || state.unreachable;
}
