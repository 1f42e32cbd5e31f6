// A proxy variable the gateway cannot use (another scheme than http://)
// is named with the reason wherever the failure shows, and the password in
// it is written nowhere: not in answers, the history or any file.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { makeDataDir, startGateway } from './lib/gateway_process.mjs';
import { configureProvider, getJson, sendJson, waitForHealth, waitForHistory, waitForLog } from './lib/chat_client.mjs';

const SECRET = 'PASSWORD-zq81';

function filesUnder(dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const full = path.join(dir, e.name);
    return e.isDirectory() ? filesUnder(full) : [full];
  });
}

describe('proxy variables the gateway cannot use', () => {
  let gw;
  const dataDir = makeDataDir();

  before(async () => {
    gw = await startGateway({
      dataDir,
      env: {
        https_proxy: `socks5://user:${SECRET}@127.0.0.1:1080`,
        http_proxy: `https://user:${SECRET}@127.0.0.1:3128`,
        no_proxy: '',
        NO_PROXY: '',
      },
    });
    for (const name of ['ollama', 'ollama_cloud', 'openai']) await configureProvider(gw, name, { enabled: false });
    // Not on loopback, so the proxy variables apply; no call gets that far.
    await configureProvider(gw, 'far', { type: 'openai', enabled: true, base_url: 'https://api.far.invalid/v1' });
    await configureProvider(gw, 'near', { type: 'openai', enabled: true, base_url: 'http://api.near.invalid/v1' });
  });

  after(async () => {
    await gw?.stop();
    fs.rmSync(dataDir, { recursive: true, force: true });
  });

  test('are named with the reason, and the password shows nowhere', async () => {
    const far = await waitForHealth(gw, 'far', 'offline');
    assert.match(far.error, /the proxy in https_proxy cannot be used: its scheme is socks5:\/\//);
    const near = await waitForHealth(gw, 'near', 'offline');
    assert.match(near.error, /the proxy in http_proxy cannot be used: its scheme is https:\/\//);

    const answers = [
      (await sendJson(gw, 'POST', '/v1/chat/completions', { model: 'far/m', messages: [{ role: 'user', content: 'hi' }] })).text,
      (await sendJson(gw, 'POST', '/chat', { provider: 'far', model: 'm', message: 'hi' })).text,
      (await sendJson(gw, 'POST', '/api/chat', { model: 'near/m', stream: false, messages: [{ role: 'user', content: 'hi' }] })).text,
    ];
    for (const text of answers) assert.match(text, /the proxy in https?_proxy cannot be used/, text);
    await waitForHistory(gw, (entries) => entries.length >= 3);
    await waitForLog(gw, 'provider', [/cannot be used/]);
    await waitForLog(gw, 'service', [/the proxy in https_proxy cannot be used/, /the proxy in http_proxy cannot be used/]);

    for (const route of ['/providers', '/dashboard', '/providers/far/test', '/history?limit=100', '/status']) {
      answers.push(JSON.stringify((await getJson(gw, route)).body));
    }
    for (const log of ['api', 'provider', 'routing', 'service']) answers.push(JSON.stringify((await getJson(gw, `/logs/${log}?lines=5000`)).body));
    for (const text of answers) assert.ok(!text.includes(SECRET), `the password shows in ${text.slice(0, 300)}`);
    await gw.stop();
    for (const file of filesUnder(dataDir)) {
      assert.ok(!fs.readFileSync(file).includes(SECRET), `the password is written in ${file}`);
    }
  });
});
