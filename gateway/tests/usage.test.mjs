// GET /usage over a history the test writes itself (rows at chosen times,
// through the sqlite3 tool, into a stopped gateway's database), and the
// history's paging by id.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { makeDataDir, startGateway } from './lib/gateway_process.mjs';
import { getJson, sendJson } from './lib/chat_client.mjs';

const HOUR = 3600_000;
const now = Date.now();
const hourStart = now - (now % HOUR);

// Rows at the edges of the 24h range's hourly buckets, and a mix of groups.
const rows = [
  {
    at: hourStart - 23 * HOUR,
    provider: 'ollama',
    model: 'llama3',
    key: 'ci',
    surface: 'openai',
    ok: true,
    latency: 100,
    pt: 10,
    ct: 5,
  },
  {
    at: hourStart - 23 * HOUR - 1,
    provider: 'ollama',
    model: 'llama3',
    key: 'ci',
    surface: 'openai',
    ok: true,
    latency: 100,
    pt: 1000,
    ct: 1000,
  },
  {
    at: hourStart - 1,
    provider: 'openai',
    model: 'gpt-4o-mini',
    key: 'local',
    surface: 'panel',
    ok: false,
    latency: 900,
    pt: null,
    ct: null,
  },
  {
    at: hourStart,
    provider: 'openai',
    model: 'gpt-4o-mini',
    key: 'local',
    surface: 'panel',
    ok: true,
    latency: 300,
    pt: 7,
    ct: 3,
  },
  {
    at: hourStart - 5 * HOUR + 10,
    provider: 'ollama',
    model: 'nomic-embed',
    key: 'ci',
    surface: 'ollama-embeddings',
    ok: true,
    latency: 20,
    pt: 4,
    ct: null,
  },
  {
    at: hourStart - 5 * HOUR + 20,
    provider: 'ollama',
    model: 'llama3',
    key: 'ci',
    surface: 'ollama',
    ok: true,
    latency: 40,
    pt: 2,
    ct: 2,
  },
  {
    at: hourStart - 5 * HOUR + 30,
    provider: 'ollama',
    model: 'llama3',
    key: 'ci',
    surface: 'ollama',
    ok: true,
    latency: 60,
    pt: 2,
    ct: 2,
  },
  {
    at: hourStart - 40 * HOUR,
    provider: 'ollama',
    model: 'llama3',
    key: 'ci',
    surface: 'ollama',
    ok: true,
    latency: 60,
    pt: 2,
    ct: 2,
  },
];

const sqlText = (s) => `'${String(s).replaceAll("'", "''")}'`;
const sqlInt = (n) => (n === null ? 'NULL' : String(n));

function writeHistory(dataDir, entries) {
  const values = entries.map(
    (r, i) =>
      `(${i + 1}, ${sqlText(new Date(r.at).toISOString())}, ${sqlText(r.provider)}, ${sqlText(r.model)}, '', ${r.latency}, ${r.ok ? 1 : 0}, ${sqlText(`prompt ${i}`)}, 'answer', '', ${sqlInt(r.pt)}, ${sqlInt(r.ct)}, ${sqlText(r.key)}, ${sqlText(r.surface)}, ${r.at})`,
  );
  const sql = `INSERT INTO history (id, timestamp, provider, model, route_rule, latency_ms, success, prompt, response, error, prompt_tokens, completion_tokens, access_key, surface, at_ms) VALUES ${values.join(',\n')};`;
  execFileSync('sqlite3', [path.join(dataDir, 'history.db'), sql]);
}

const groupOf = {
  '': () => 'all',
  provider: (r) => r.provider,
  model: (r) => `${r.provider}/${r.model}`,
  key: (r) => r.key,
  surface: (r) => r.surface,
};

// What the answer must hold, worked out from the rows and the window the
// answer names (so an hour turning during the test changes nothing).
function expected(answer, groupBy, key) {
  const from = Date.parse(answer.from);
  const size = answer.bucket_seconds * 1000;
  const count = (Date.parse(answer.to) - from) / size;
  const groups = new Map();
  for (const r of rows) {
    const index = Math.floor((r.at - from) / size);
    if (index < 0 || index >= count || (key && r.key !== key)) continue;
    const name = groupOf[groupBy](r);
    if (!groups.has(name))
      groups.set(
        name,
        Array.from({ length: count }, () => ({ requests: 0, failures: 0, prompt_tokens: 0, completion_tokens: 0 })),
      );
    const b = groups.get(name)[index];
    b.requests += 1;
    b.failures += r.ok ? 0 : 1;
    b.prompt_tokens += r.pt ?? 0;
    b.completion_tokens += r.ct ?? 0;
  }
  return groups;
}

let gw;
let dataDir;

before(async () => {
  dataDir = makeDataDir();
  const first = await startGateway({ dataDir });
  const made = await sendJson(first, 'POST', '/access-keys', { name: 'ci' });
  assert.equal(made.status, 201, made.text);
  await first.stop();
  writeHistory(dataDir, rows);
  gw = await startGateway({ dataDir });
});

after(async () => {
  await gw?.stop();
});

test('the 24h range: hourly buckets aligned to UTC, edges in the later bucket, empty ones with zeros', async () => {
  const { status, body } = await getJson(gw, '/usage');
  assert.equal(status, 200, JSON.stringify(body));
  assert.equal(body.range, '24h');
  assert.equal(body.bucket_seconds, 3600);
  assert.equal(Date.parse(body.from) % HOUR, 0);
  assert.equal(Date.parse(body.to) - Date.parse(body.from), 24 * HOUR);
  assert.equal(body.series.length, 1);
  const [all] = body.series;
  assert.equal(all.group, 'all');
  assert.equal(all.buckets.length, 24);
  if (Date.parse(body.from) === hourStart - 23 * HOUR) {
    // The hour did not turn: the edges are where they were written.
    assert.equal(all.buckets[0].requests, 1, 'the first edge is in, the millisecond before is not');
    assert.equal(all.buckets[0].prompt_tokens, 10);
    assert.deepEqual([all.buckets[22].requests, all.buckets[22].failures], [1, 1]);
    assert.equal(all.buckets[22].latency_ms_p95, 900);
    assert.equal(all.buckets[23].requests, 1);
    assert.deepEqual(all.buckets[18], {
      start: new Date(hourStart - 5 * HOUR).toISOString(),
      requests: 3,
      failures: 0,
      prompt_tokens: 8,
      completion_tokens: 4,
      latency_ms_p50: 40,
      latency_ms_p95: 60,
    });
    assert.deepEqual(all.buckets[1], {
      start: new Date(hourStart - 22 * HOUR).toISOString(),
      requests: 0,
      failures: 0,
      prompt_tokens: 0,
      completion_tokens: 0,
      latency_ms_p50: 0,
      latency_ms_p95: 0,
    });
  }
  for (let i = 1; i < 24; i++)
    assert.equal(Date.parse(all.buckets[i].start) - Date.parse(all.buckets[i - 1].start), HOUR);
  const want = expected(body, '').get('all');
  assert.deepEqual(
    all.buckets.map(({ requests, failures, prompt_tokens, completion_tokens }) => ({
      requests,
      failures,
      prompt_tokens,
      completion_tokens,
    })),
    want,
  );
  const sum = (f) => want.reduce((n, b) => n + b[f], 0);
  assert.deepEqual(body.totals, {
    requests: sum('requests'),
    failures: sum('failures'),
    prompt_tokens: sum('prompt_tokens'),
    completion_tokens: sum('completion_tokens'),
  });
});

test('each range has its bucket size and count', async () => {
  const cases = [
    ['1h', 300, 12],
    ['24h', 3600, 24],
    ['7d', 21600, 28],
    ['30d', 86400, 30],
  ];
  for (const [range, seconds, count] of cases) {
    const { status, body } = await getJson(gw, `/usage?range=${range}`);
    assert.equal(status, 200, range);
    assert.equal(body.bucket_seconds, seconds, range);
    assert.equal(body.series[0].buckets.length, count, range);
    assert.equal(Date.parse(body.from) % (seconds * 1000), 0, `${range} is aligned to UTC`);
    assert.equal(
      body.totals.requests,
      [...expected(body, '').values()][0].reduce((n, b) => n + b.requests, 0),
      range,
    );
  }
});

test('each group_by, and one key', async () => {
  const cases = [
    ['provider', undefined],
    ['model', undefined],
    ['key', undefined],
    ['surface', undefined],
    ['model', 'ci'],
    ['', 'local'],
  ];
  for (const [groupBy, key] of cases) {
    const query = `/usage?range=7d&group_by=${groupBy}${key ? `&key=${key}` : ''}`;
    const { status, body } = await getJson(gw, query);
    assert.equal(status, 200, query);
    const want = expected(body, groupBy, key);
    const got = new Map(
      body.series.map((s) => [
        s.group,
        s.buckets.map(({ requests, failures, prompt_tokens, completion_tokens }) => ({
          requests,
          failures,
          prompt_tokens,
          completion_tokens,
        })),
      ]),
    );
    assert.deepEqual(got, want, query);
    const order = body.series.map((s) => s.buckets.reduce((n, b) => n + b.requests, 0));
    assert.deepEqual(
      order,
      [...order].sort((a, b) => b - a),
      `${query}: most requests first`,
    );
  }
  const surfaces = (await getJson(gw, '/usage?range=7d&group_by=surface')).body.series.map((s) => s.group);
  assert.ok(surfaces.includes('ollama-embeddings'), 'embeddings have a surface of their own');
});

test('a bad range, group_by or key answers 400 naming it', async () => {
  const cases = [
    ['/usage?range=2d', /"range".*"2d"/],
    ['/usage?group_by=colour', /"group_by".*"colour"/],
    ['/usage?key=nobody', /"nobody"/],
  ];
  for (const [query, message] of cases) {
    const { status, body } = await getJson(gw, query);
    assert.equal(status, 400, query);
    assert.equal(body.success, false);
    assert.match(body.error, message, query);
  }
});

test('history pages back by id with before and next_before', async () => {
  const first = await getJson(gw, '/history?limit=3');
  assert.equal(first.status, 200);
  assert.deepEqual(
    first.body.entries.map((e) => e.id),
    [8, 7, 6],
  );
  assert.equal(first.body.entries[0].surface, 'ollama');
  assert.equal(first.body.entries[0].access_key, 'ci');
  assert.equal(first.body.next_before, 6);
  const ids = first.body.entries.map((e) => e.id);
  let next = first.body.next_before;
  while (next !== null) {
    const page = await getJson(gw, `/history?limit=3&before=${next}`);
    ids.push(...page.body.entries.map((e) => e.id));
    next = page.body.next_before;
  }
  assert.deepEqual(ids, [8, 7, 6, 5, 4, 3, 2, 1], 'newest first, each once, then null at the end');
  const bad = await getJson(gw, '/history?before=abc');
  assert.equal(bad.status, 400);
  assert.match(bad.body.error, /"before"/);
});
