// The shared store's commands against a real PostgreSQL: new-key, migrate
// (twice), a schema newer than the binary, import into an empty store, and
// a wrong key file.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { makeDataDir, runGateway } from './lib/gateway_process.mjs';
import { postgresSkipReason, startPostgres } from './lib/postgres.mjs';

const skip = postgresSkipReason();

describe('store commands', { skip: skip ?? false }, () => {
  let pg;
  let dir;
  before(async () => {
    pg = await startPostgres();
    dir = makeDataDir('qz-store-cmd-');
  });
  after(async () => {
    await pg?.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  test('new-key writes a 0600 key once and never overwrites it', async () => {
    const file = path.join(dir, 'store.key');
    const made = await runGateway(['store', 'new-key', file]);
    assert.equal(made.code, 0, made.stderr);
    assert.equal(fs.statSync(file).mode & 0o777, 0o600);
    assert.match(fs.readFileSync(file, 'utf8'), /^[0-9a-f]{64}\n$/);
    const before = fs.readFileSync(file, 'utf8');
    const again = await runGateway(['store', 'new-key', file]);
    assert.equal(again.code, 1);
    assert.match(again.stderr, /exists already/);
    assert.equal(fs.readFileSync(file, 'utf8'), before);
  });

  test('migrate runs once, says so the second time, and refuses a newer schema', async () => {
    const url = await pg.createDatabase();
    const first = await runGateway(['store', 'migrate', '--store', url]);
    assert.equal(first.code, 0, first.stderr);
    assert.match(first.stdout, /migrated from schema version 0 to \d+/);
    assert.ok(!first.stdout.includes('postgres@'), 'the user is not shown');
    const second = await runGateway(['store', 'migrate'], { env: { QZ_ARVEX_STORE: url } });
    assert.equal(second.code, 0, second.stderr);
    assert.match(second.stdout, /at schema version \d+ already/);

    pg.psql(url.split('/').pop(), 'UPDATE qz_schema SET version = version + 1');
    const newer = await runGateway(['store', 'migrate', '--store', url]);
    assert.equal(newer.code, 1);
    assert.match(newer.stderr, /newer than this gateway knows/);
  });

  test('a store URL that is not postgresql:// is refused naming its source', async () => {
    const bad = await runGateway(['store', 'migrate'], { env: { QZ_ARVEX_STORE: 'mysql://db/x' } });
    assert.equal(bad.code, 2);
    assert.match(bad.stderr, /QZ_ARVEX_STORE must be a postgresql:\/\/ URL/);
  });

  test('import copies a data directory into an empty store, sealed, and only once', async () => {
    const url = await pg.createDatabase();
    const db = url.split('/').pop();
    const data = makeDataDir('qz-store-import-');
    try {
      fs.mkdirSync(path.join(data, 'configs'), { mode: 0o700 });
      fs.writeFileSync(
        path.join(data, 'configs', 'providers.json'),
        JSON.stringify({
          providers: {
            mine: { type: 'openai', base_url: 'http://127.0.0.1:1/v1', api_key: 'sk-import-secret', enabled: true },
          },
        }),
        { mode: 0o600 },
      );
      const keyMade = await runGateway(['keys', 'create', 'team', '--rpm', '10', '--data-dir', data]);
      assert.equal(keyMade.code, 0, keyMade.stderr);
      const keyFile = path.join(dir, 'import.key');
      assert.equal((await runGateway(['store', 'new-key', keyFile])).code, 0);

      const imported = await runGateway(['store', 'import', '--data-dir', data, '--store', url, '--store-key-file', keyFile]);
      assert.equal(imported.code, 0, imported.stderr);
      assert.match(imported.stdout, /1 access keys/);
      assert.equal(pg.psql(db, "SELECT rpm FROM qz_access_keys WHERE name = 'team'"), '10');
      assert.equal(pg.psql(db, "SELECT count(*) FROM qz_providers WHERE name = 'mine'"), '1');
      const dump = pg.psql(db, "SELECT encode(api_key, 'hex') FROM qz_providers WHERE name = 'mine'");
      assert.ok(!Buffer.from(dump, 'hex').toString('latin1').includes('sk-import-secret'), 'the key is sealed');

      const twice = await runGateway(['store', 'import', '--data-dir', data, '--store', url, '--store-key-file', keyFile]);
      assert.equal(twice.code, 1);
      assert.match(twice.stderr, /holds data already/);

      const otherKey = path.join(dir, 'other.key');
      assert.equal((await runGateway(['store', 'new-key', otherKey])).code, 0);
      const wrong = await runGateway(['store', 'import', '--data-dir', data, '--store', url, '--store-key-file', otherKey]);
      assert.equal(wrong.code, 1);
      assert.ok(wrong.stderr.includes(`"${otherKey}" does not open this store's keys`), wrong.stderr);
      const missing = await runGateway(['store', 'import', '--data-dir', data, '--store', url, '--store-key-file', path.join(dir, 'none.key')]);
      assert.equal(missing.code, 1);
      assert.ok(missing.stderr.includes(path.join(dir, 'none.key')), missing.stderr);
    } finally {
      fs.rmSync(data, { recursive: true, force: true });
    }
  });
});
