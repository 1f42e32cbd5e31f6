// `qz_arvex_gateway keys` changes only what its command needs, and nothing
// at all before the command line has been checked: no folder made, no mode
// changed, no secret created.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, describe, test } from 'node:test';

import { makeDataDir, runGateway } from './lib/gateway_process.mjs';

// Every path under dir with its mode and contents.
function snapshot(dir) {
  if (!fs.existsSync(dir)) return null;
  const out = {};
  const walk = (at) => {
    const stat = fs.statSync(at);
    const rel = path.relative(dir, at) || '.';
    if (stat.isDirectory()) {
      out[rel] = `dir ${(stat.mode & 0o777).toString(8)}`;
      for (const name of fs.readdirSync(at).sort()) walk(path.join(at, name));
    } else {
      out[rel] = `file ${(stat.mode & 0o777).toString(8)} ${fs.readFileSync(at, 'utf8')}`;
    }
  };
  walk(dir);
  return out;
}

describe('the keys command', () => {
  const root = makeDataDir('qz-keys-command-');
  after(() => fs.rmSync(root, { recursive: true, force: true }));

  // A data directory in use: open to its owner's group, with settings.
  const existing = path.join(root, 'existing');
  fs.mkdirSync(path.join(existing, 'configs'), { recursive: true });
  fs.chmodSync(existing, 0o755);
  fs.writeFileSync(path.join(existing, 'configs', 'api_settings.json'), '{"port": 8000}\n');
  const missing = path.join(root, 'missing');

  const unchanged = [
    // [what, args, exit code, output that says so]
    ['list', ['list'], 0, /No access keys/],
    ['an unknown command', ['bogus'], 2, /unknown command 'bogus'/],
    ['--help', ['--help'], 0, /Usage: qz_arvex_gateway keys create NAME/],
    ['an unknown option', ['list', '--bogus', 'x'], 2, /unknown option '--bogus'/],
    ['create without a name', ['create'], 2, /exactly one NAME/],
    ['create with a bad limit', ['create', 'laptop', '--rpm', '0'], 2, /--rpm needs a whole number/],
    ['create with a bad expiry', ['create', 'laptop', '--expires', 'someday'], 1, /expires/],
    ['create with a bad name', ['create', 'a b/c'], 1, /name/],
    ['revoke of a key that does not exist', ['revoke', 'laptop'], 1, /No access key is named "laptop"/],
  ];
  for (const [what, args, code, said] of unchanged) {
    test(`${what} changes nothing`, async () => {
      for (const dir of [existing, missing]) {
        const before = snapshot(dir);
        const run = await runGateway(['keys', ...args, '--data-dir', dir]);
        assert.equal(run.code, code, `${dir}: ${run.stdout}${run.stderr}`);
        assert.match(run.stdout + run.stderr, said);
        assert.deepEqual(snapshot(dir), before, `${what} changed ${dir}`);
      }
    });
  }

  test('create makes the folders it needs private, and leaves the mode of those that exist', async () => {
    const made = await runGateway(['keys', 'create', 'laptop', '--data-dir', missing]);
    assert.equal(made.code, 0, made.stderr);
    assert.equal(fs.statSync(missing).mode & 0o777, 0o700);
    assert.equal(fs.statSync(path.join(missing, 'configs')).mode & 0o777, 0o700);
    assert.equal(fs.statSync(path.join(missing, 'configs', 'access_keys.json')).mode & 0o777, 0o600);

    const again = await runGateway(['keys', 'create', 'laptop', '--data-dir', existing]);
    assert.equal(again.code, 0, again.stderr);
    assert.equal(fs.statSync(existing).mode & 0o777, 0o755);
    const listed = await runGateway(['keys', 'list', '--data-dir', existing]);
    assert.match(listed.stdout, /^laptop\t/m);
    const revoked = await runGateway(['keys', 'revoke', 'laptop', '--data-dir', existing]);
    assert.equal(revoked.code, 0, revoked.stderr);
  });
});
