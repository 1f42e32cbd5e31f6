// A throwaway PostgreSQL cluster for the shared-store tests: initdb into a
// temporary folder (owned by the postgres user when the tests run as root,
// since the server refuses root), a free loopback port, its unix sockets in
// that folder. stop() ends it at once and removes the folder; a cluster
// still running when the test process exits is stopped too, so a failing
// test leaves no server behind.
//
//   const pg = await startPostgres();          // null: pg.skipReason says why
//   const url = await pg.createDatabase();      // postgresql://postgres@127.0.0.1:PORT/tN
//   await pg.restart();                         // stop and start on the same port
//   await pg.stop();

import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { closedPort } from './fake_upstream.mjs';

const clusters = new Set();
process.on('exit', () => {
  for (const c of clusters) c.stopNow();
});

function binDir() {
  const root = '/usr/lib/postgresql';
  if (!fs.existsSync(root)) return null;
  const found = fs
    .readdirSync(root)
    .map((v) => path.join(root, v, 'bin'))
    .filter((dir) => fs.existsSync(path.join(dir, 'initdb')))
    .sort();
  return found.length ? found[found.length - 1] : null;
}

// Why no cluster can be had here, or null when one can.
export function postgresSkipReason() {
  if (!binDir()) return "PostgreSQL's server programs are not installed (no /usr/lib/postgresql/*/bin/initdb)";
  if (process.getuid() === 0 && spawnSync('id', ['-u', 'postgres']).status !== 0) {
    return 'running as root, and there is no postgres user to run the server as';
  }
  return null;
}

export async function startPostgres() {
  const bin = binDir();
  const asRoot = process.getuid() === 0;
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'qz-pg-test-'));
  const data = path.join(root, 'data');
  if (asRoot) {
    const uid = Number(execFileSync('id', ['-u', 'postgres']).toString().trim());
    const gid = Number(execFileSync('id', ['-g', 'postgres']).toString().trim());
    fs.chownSync(root, uid, gid);
  }
  const run = (program, args) => {
    const argv = asRoot ? ['-u', 'postgres', '--', path.join(bin, program), ...args] : args;
    const result = spawnSync(asRoot ? 'runuser' : path.join(bin, program), argv, { cwd: root, encoding: 'utf8' });
    if (result.status !== 0) {
      throw new Error(`${program} failed: ${result.stderr || result.stdout}`);
    }
    return result.stdout;
  };
  run('initdb', ['-D', data, '-U', 'postgres', '-A', 'trust', '-E', 'UTF8', '--no-sync', '--no-instructions']);
  let port = 0;
  let running = false;
  let databases = 0;
  const startServer = () => {
    const options = `-p ${port} -k ${root} -c listen_addresses=127.0.0.1 -c fsync=off -c full_page_writes=off`;
    run('pg_ctl', ['-D', data, '-o', options, '-l', path.join(root, 'server.log'), '-w', '-t', '60', 'start']);
    running = true;
  };
  const cluster = {
    get port() {
      return port;
    },
    url(db = 'postgres') {
      return `postgresql://postgres@127.0.0.1:${port}/${db}`;
    },
    async createDatabase() {
      const name = `t${++databases}`;
      run('createdb', ['-h', root, '-p', String(port), name]);
      return cluster.url(name);
    },
    // Runs one SQL text with psql, for the tests' own checks; its output.
    psql(db, sql) {
      return run('psql', ['-h', root, '-p', String(port), '-d', db, '-At', '-c', sql]).trim();
    },
    stopNow() {
      if (!running) return;
      running = false;
      try {
        run('pg_ctl', ['-D', data, '-m', 'immediate', '-w', 'stop']);
      } catch {
        // already gone
      }
    },
    async restart() {
      cluster.stopNow();
      startServer();
    },
    async stop() {
      cluster.stopNow();
      clusters.delete(cluster);
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
  // Another program may take the port between the probe and the start.
  for (let attempt = 0; attempt < 5 && !running; attempt++) {
    port = await closedPort();
    try {
      startServer();
    } catch (error) {
      if (attempt === 4) {
        fs.rmSync(root, { recursive: true, force: true });
        throw error;
      }
    }
  }
  clusters.add(cluster);
  return cluster;
}
