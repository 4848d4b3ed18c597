// What the installing card shows for the latest progress snapshot.

export function progressView(progress) {
  if (!progress || progress.phase === 'checking') {
    return { stage: 'checking', fraction: null, percent: null, changedBytes: null };
  }
  if (progress.phase === 'applying') {
    return {
      stage: 'finishing',
      fraction: 1,
      percent: null,
      changedBytes: progress.bytes_total > 0 ? progress.bytes_total : null,
    };
  }
  if (!(progress.bytes_total > 0)) {
    return { stage: 'downloading', fraction: null, percent: null, changedBytes: null };
  }
  const fraction = Math.min(1, Math.max(0, progress.bytes_done / progress.bytes_total));
  return {
    stage: 'downloading',
    fraction,
    percent: Math.floor(fraction * 100),
    changedBytes: progress.bytes_total,
  };
}

export function sameView(a, b) {
  return a.stage === b.stage && a.percent === b.percent && a.changedBytes === b.changedBytes;
}

export function barLabel(t, view) {
  if (view.stage === 'finishing') return t.installing_finishing;
  if (view.changedBytes === null) return t.installing;
  return t.installing_changed(view.changedBytes);
}
