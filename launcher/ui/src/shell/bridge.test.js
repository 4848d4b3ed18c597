import { describe, expect, it } from 'vitest';
import { createApi, createHost, hostInvoke } from './bridge.js';

function windowHost(answer) {
  const sent = [];
  const win = { webkit: { messageHandlers: { kavro: { postMessage: async (message) => (sent.push(message), answer(message)) } } } };
  return { win, sent };
}

function httpHost(status, body) {
  const sent = [];
  const win = {
    document: { baseURI: 'http://127.0.0.1:9/token/' },
    fetch: async (url, init) => {
      sent.push([String(url), init.method, init.body]);
      return { status, text: async () => body };
    },
  };
  return { win, sent };
}

describe('the bridge in the window', () => {
  it('resolves with the value and rejects with the error of the envelope', async () => {
    const { win, sent } = windowHost(({ cmd }) =>
      cmd === 'list_games' ? { ok: true, value: [1] } : { ok: false, error: { message: 'no', kind: null } },
    );
    const invoke = hostInvoke(win);
    await expect(invoke('list_games', {})).resolves.toEqual([1]);
    await expect(invoke('play', { id: 'x' })).rejects.toEqual({ message: 'no', kind: null });
    expect(sent).toEqual([
      { cmd: 'list_games', args: {} },
      { cmd: 'play', args: { id: 'x' } },
    ]);
  });
  it('throws an Error for an answer without an envelope', async () => {
    const { win } = windowHost(() => undefined);
    await expect(hostInvoke(win)('list_games')).rejects.toBeInstanceOf(Error);
  });
});

describe('the bridge over HTTP', () => {
  it('posts the arguments to invoke/NAME under the page base', async () => {
    const { win, sent } = httpHost(200, '{"code":"ABC"}');
    await expect(hostInvoke(win)('parse_input', { text: ' ABC ' })).resolves.toEqual({ code: 'ABC' });
    expect(sent).toEqual([['http://127.0.0.1:9/token/invoke/parse_input', 'POST', '{"text":" ABC "}']]);
  });
  it('rejects with the body of a 400 and throws on any other status', async () => {
    await expect(hostInvoke(httpHost(400, '"Command Play not found"').win)('Play')).rejects.toBe('Command Play not found');
    await expect(hostInvoke(httpHost(404, '').win)('play')).rejects.toBeInstanceOf(Error);
  });
});

describe('wrapped calls', () => {
  it('wrap a refusal and re-throw a broken bridge', async () => {
    const api = createApi(async (name) => {
      if (name === 'check_code') throw { code: 'invalid_code', message: 'm', retry_after_s: null };
      if (name === 'play') throw new Error('gone');
      return { campaign_id: 'c' };
    });
    await expect(api.checkCode('X')).resolves.toEqual({
      status: 'error',
      error: { code: 'invalid_code', message: 'm', retry_after_s: null },
    });
    await expect(api.redeemCode('X', true)).resolves.toEqual({ status: 'ok', data: { campaign_id: 'c' } });
    await expect(api.play('g', null)).rejects.toThrow('gone');
    await expect(api.listGames()).resolves.toEqual({ campaign_id: 'c' });
  });
  it('send the host commands with the window label and ignore window failures', async () => {
    const calls = [];
    const host = createHost(async (name, args) => {
      calls.push([name, args]);
      throw 'no window';
    });
    await expect(host.minimize()).resolves.toBeNull();
    await expect(host.checkUpdate()).rejects.toBe('no window');
    await host.downloadAndInstall(7).catch(() => null);
    expect(calls).toEqual([
      ['host.window.minimize', { label: 'main' }],
      ['host.updater.check', {}],
      ['host.updater.download_and_install', { rid: 7 }],
    ]);
  });
});
