// The command bridge: one `invoke(name, args)` for both hosts, the launcher's commands on top of
// it and the host's own window, updater and process commands.
import { createCommands } from '../generated/commands.js';

// In the window the host answers every message with {ok, value} or {ok: false, error}; over
// HTTP (the test host) a 200 carries the value and a 400 the error. A command's refusal rejects
// with its error value as is; a broken transport rejects with an Error.
export function hostInvoke(win = window) {
  const handler = win.webkit?.messageHandlers?.kavro;
  if (handler) {
    return async (cmd, args = {}) => {
      const envelope = await handler.postMessage({ cmd, args });
      if (envelope && envelope.ok === true) return envelope.value ?? null;
      if (envelope && envelope.ok === false) throw envelope.error;
      throw new Error(`the host answered ${cmd} without a result`);
    };
  }
  return async (cmd, args = {}) => {
    const url = new URL(`./invoke/${encodeURIComponent(cmd)}`, win.document.baseURI);
    const response = await win.fetch(url, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify(args),
    });
    if (response.status !== 200 && response.status !== 400) {
      throw new Error(`the host answered ${cmd} with status ${response.status}`);
    }
    const text = await response.text();
    const value = text.length === 0 ? null : JSON.parse(text);
    if (response.status === 400) throw value;
    return value;
  };
}

// These answer {status: 'ok', data} or {status: 'error', error}; the rest answer plain values.
const kWrapped = [
  'checkCode',
  'redeemCode',
  'removeGame',
  'installAndAddGame',
  'recheckConsent',
  'play',
  'saveTesterProfile',
  'clearTesterProfile',
];

export async function settle(promise) {
  try {
    return { status: 'ok', data: await promise };
  } catch (error) {
    if (error instanceof Error) throw error;
    return { status: 'error', error };
  }
}

export function createApi(invoke) {
  const commands = createCommands(invoke);
  const api = { ...commands };
  for (const name of kWrapped) {
    const call = commands[name];
    api[name] = (...args) => settle(call(...args));
  }
  return api;
}

const kWindow = { label: 'main' };

// Window buttons ignore failures: the window either reacts or it does not.
export function createHost(invoke) {
  const quiet = (cmd) => () => invoke(cmd, kWindow).catch(() => null);
  return {
    minimize: quiet('host.window.minimize'),
    toggleMaximize: quiet('host.window.toggle_maximize'),
    close: quiet('host.window.close'),
    checkUpdate: () => invoke('host.updater.check', {}),
    downloadAndInstall: (rid) => invoke('host.updater.download_and_install', { rid }),
    restart: () => invoke('host.process.restart', {}),
  };
}
