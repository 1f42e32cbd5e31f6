// The packages as a user gets them: cpack builds both from this build into a
// folder of its own; then their control fields, file lists, lintian's
// verdict, the desktop entry, the AppStream metadata and the systemd units
// are checked, and the gateway installed into a scratch root is run.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import zlib from 'node:zlib';
import { after, before, test } from 'node:test';

import { check, run, start } from './lib/processes.mjs';

const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const BUILD = process.env.QZ_BUILD_DIR;
const VERSION = process.env.QZ_PACKAGE_VERSION;
assert.ok(BUILD && VERSION, 'QZ_BUILD_DIR and QZ_PACKAGE_VERSION must be set');

const MAINTAINER = 'QZ Arvex Team <team@qz-arvex.org>';
const GATEWAY = 'qz-arvex-gateway';
const PANEL = 'qz-arvex';
const USER_UNITS = '/usr/lib/systemd/user';
const SYSTEM_UNIT = '/lib/systemd/system/qz-arvex-gateway-system.service';
const SCREENSHOT_BASE = 'https://git.qz-arvex.org/qz-arvex/raw/branch/main/';

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'qz-packages-'));
const root = path.join(work, 'root'); // both packages unpacked, as installed
const control = (name) => path.join(work, 'control', name);
const debs = {};
const rpms = {};
let arch;

before(async () => {
  arch = (await check('dpkg', ['--print-architecture'])).trim();
  await check('cpack', ['--config', path.join(BUILD, 'CPackConfig.cmake'), '-B', path.join(work, 'out')], {
    cwd: BUILD,
    timeoutMs: 600_000,
  });
  fs.mkdirSync(path.join(work, 'control'));
  for (const name of [GATEWAY, PANEL]) {
    debs[name] = path.join(work, 'out', `${name}_${VERSION}_${arch}.deb`);
    assert.ok(fs.existsSync(debs[name]), `cpack made no ${path.basename(debs[name])}`);
    await check('dpkg-deb', ['-x', debs[name], root]);
    await check('dpkg-deb', ['-e', debs[name], control(name)]);
    const rpm = fs.readdirSync(path.join(work, 'out')).find((f) => f.startsWith(`${name}-${VERSION}`) && f.endsWith('.rpm'));
    if (rpm) rpms[name] = path.join(work, 'out', rpm);
  }
}, { timeout: 700_000 });

after(() => fs.rmSync(work, { recursive: true, force: true }));

async function field(name, key) {
  return (await check('dpkg-deb', ['-f', debs[name], key])).trim();
}

async function contents(name) {
  const listing = await check('dpkg-deb', ['-c', debs[name]]);
  return listing
    .split('\n')
    .filter(Boolean)
    .map((line) => line.split(/\s+/).slice(5).join(' ').replace(/^\./, '').replace(/ -> .*$/, ''))
    .filter((p) => !p.endsWith('/'));
}

test('control fields: names, version, sections, maintainer and dependencies', async () => {
  const expected = [
    {
      name: GATEWAY,
      Section: 'net',
      depends: [/\blibsystemd0\b/, /\blibsqlite3-0\b/, /\blibssl3\b/, /\blibspdlog1\b|\blibspdlog/],
      // A server needs none of the panel's libraries.
      notDepends: [/gtk/, /webkit/, /\bqz-arvex\b(?!-gateway)/],
    },
    {
      name: PANEL,
      Section: 'utils',
      depends: [new RegExp(`(^|, )${GATEWAY} \\(= ${VERSION.replace(/\./g, '\\.')}\\)(,|$)`), /libgtk-3-0/, /libwebkit2gtk-4\.1-0/],
      notDepends: [],
    },
  ];
  for (const e of expected) {
    assert.equal(await field(e.name, 'Package'), e.name);
    assert.equal(await field(e.name, 'Version'), VERSION, e.name);
    assert.equal(await field(e.name, 'Architecture'), arch, e.name);
    assert.equal(await field(e.name, 'Maintainer'), MAINTAINER, e.name);
    assert.equal(await field(e.name, 'Section'), e.Section, e.name);
    const depends = await field(e.name, 'Depends');
    for (const pattern of e.depends) assert.match(depends, pattern, `${e.name} Depends`);
    for (const pattern of e.notDepends) assert.doesNotMatch(depends, pattern, `${e.name} Depends`);
  }
  assert.equal(
    fs.readFileSync(path.join(control(GATEWAY), 'conffiles'), 'utf8').trim(),
    '/etc/default/qz-arvex-gateway',
  );
});

test('file lists: each package holds its own files and none of the other', async () => {
  const expected = {
    [GATEWAY]: [
      '/usr/bin/qz_arvex_gateway',
      `${USER_UNITS}/qz-arvex-gateway.socket`,
      `${USER_UNITS}/qz-arvex-gateway.service`,
      '/usr/lib/systemd/user-preset/80-qz-arvex-gateway.preset',
      SYSTEM_UNIT,
      '/etc/default/qz-arvex-gateway',
      '/usr/share/man/man1/qz_arvex_gateway.1.gz',
      `/usr/share/doc/${GATEWAY}/copyright`,
      `/usr/share/doc/${GATEWAY}/changelog.gz`,
    ],
    [PANEL]: [
      '/usr/bin/qz_arvex',
      '/usr/share/applications/qz_arvex.desktop',
      '/usr/share/metainfo/com.morwen.qzarvex.metainfo.xml',
      '/usr/share/icons/hicolor/32x32/apps/qz_arvex.png',
      '/usr/share/icons/hicolor/64x64/apps/qz_arvex.png',
      '/usr/share/icons/hicolor/128x128/apps/qz_arvex.png',
      '/usr/share/icons/hicolor/128x128@2/apps/qz_arvex.png',
      '/usr/share/icons/hicolor/512x512/apps/qz_arvex.png',
      '/usr/share/man/man1/qz_arvex.1.gz',
      `/usr/share/doc/${PANEL}/copyright`,
      `/usr/share/doc/${PANEL}/changelog.gz`,
    ],
  };
  for (const [name, files] of Object.entries(expected)) {
    assert.deepEqual((await contents(name)).sort(), [...files].sort(), name);
  }
});

test('lintian reports no errors and no warnings', async () => {
  const result = await run('lintian', ['--fail-on', 'error,warning', '--display-info', debs[GATEWAY], debs[PANEL]], {
    timeoutMs: 600_000,
  });
  const problems = result.output.split('\n').filter((line) => /^[EW]: /.test(line));
  assert.deepEqual(problems, [], result.output);
  assert.equal(result.code, 0, result.output);
});

test('desktop entry and AppStream metadata validate and agree with the package', async () => {
  const desktop = path.join(root, 'usr/share/applications/qz_arvex.desktop');
  const metainfo = path.join(root, 'usr/share/metainfo/com.morwen.qzarvex.metainfo.xml');
  const validated = await run('desktop-file-validate', [desktop]);
  assert.equal(validated.code, 0, validated.output);
  assert.equal(validated.output.trim(), '', 'desktop-file-validate had remarks');
  const appstream = await run('appstreamcli', ['validate', '--no-net', '--pedantic', metainfo]);
  assert.equal(appstream.code, 0, appstream.output);

  const xml = fs.readFileSync(metainfo, 'utf8');
  const launchable = /<launchable type="desktop-id">([^<]+)<\/launchable>/.exec(xml)[1];
  assert.ok(fs.existsSync(path.join(root, 'usr/share/applications', launchable)), `no desktop entry ${launchable}`);
  assert.match(fs.readFileSync(desktop, 'utf8'), /^Exec=qz_arvex$/m);
  assert.ok(fs.existsSync(path.join(root, 'usr/bin/qz_arvex')));
  // The newest release first; it is the packaged version.
  assert.equal(/<release version="([^"]+)"/.exec(xml)[1], VERSION);

  // Screenshots are files of this repository, published from it.
  const images = [...xml.matchAll(/<image>([^<]+)<\/image>/g)].map((m) => m[1]);
  assert.ok(images.length >= 1, 'no screenshot');
  for (const url of images) {
    assert.ok(url.startsWith(SCREENSHOT_BASE), `${url} does not point into the repository`);
    const file = path.join(REPO, url.slice(SCREENSHOT_BASE.length));
    assert.ok(fs.existsSync(file), `${url}: no ${file}`);
    assert.deepEqual([...fs.readFileSync(file).subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a], `${file} is no PNG`);
  }
});

test('change logs and manual pages: compressed, current and readable', async () => {
  for (const name of [GATEWAY, PANEL]) {
    const changelog = zlib.gunzipSync(fs.readFileSync(path.join(root, `usr/share/doc/${name}/changelog.gz`))).toString();
    const plain = path.join(work, `${name}.changelog`);
    fs.writeFileSync(plain, changelog);
    const parsed = await check('dpkg-parsechangelog', ['-l', plain, '-S', 'Version']);
    assert.equal(parsed.trim(), VERSION, `${name} changelog`);
    const copyright = fs.readFileSync(path.join(root, `usr/share/doc/${name}/copyright`), 'utf8');
    assert.match(copyright, /^Format: https:\/\/www\.debian\.org\/doc\/packaging-manuals\/copyright-format\/1\.0\/$/m);
  }
  for (const page of ['qz_arvex_gateway', 'qz_arvex']) {
    const file = path.join(root, `usr/share/man/man1/${page}.1.gz`);
    const shown = await run('man', ['--warnings', '-l', file], { env: { ...process.env, MANWIDTH: '80', MAN_KEEP_FORMATTING: '' } });
    assert.equal(shown.code, 0, shown.output);
    assert.equal(shown.stderr, '', `${page}(1) has groff warnings`);
    assert.match(shown.stdout, new RegExp(`${VERSION.replace(/\./g, '\\.')}`), `${page}(1) names no version`);
  }
});

// The units as installed, with the program's path pointed into the scratch
// root, since systemd-analyze checks that ExecStart= names an executable.
function unitCopy(installedPath) {
  const text = fs
    .readFileSync(path.join(root, installedPath), 'utf8')
    .replaceAll('/usr/bin/qz_arvex_gateway', path.join(root, 'usr/bin/qz_arvex_gateway'));
  const dir = path.join(work, 'units');
  fs.mkdirSync(dir, { recursive: true });
  const copy = path.join(dir, path.basename(installedPath));
  fs.writeFileSync(copy, text);
  return copy;
}

test('systemd units pass systemd-analyze verify, and the system service is hardened', async () => {
  // Documentation= is checked against the installed manual pages; user units
  // need a runtime folder even when no user manager runs.
  const runtimeDir = path.join(work, 'runtime');
  fs.mkdirSync(runtimeDir, { mode: 0o700 });
  const env = { ...process.env, MANPATH: path.join(root, 'usr/share/man'), XDG_RUNTIME_DIR: runtimeDir };
  const units = [
    { file: SYSTEM_UNIT, scope: [] },
    { file: `${USER_UNITS}/qz-arvex-gateway.service`, scope: ['--user'] },
    { file: `${USER_UNITS}/qz-arvex-gateway.socket`, scope: ['--user'] },
  ];
  const copies = units.map((u) => ({ ...u, copy: unitCopy(u.file) }));
  for (const unit of copies) {
    const verified = await run('systemd-analyze', [...unit.scope, 'verify', unit.copy], { env });
    assert.equal(verified.code, 0, `${unit.file}:\n${verified.output}`);
    assert.equal(verified.output.trim(), '', `${unit.file}:\n${verified.output}`);
  }
  const system = fs.readFileSync(path.join(root, SYSTEM_UNIT), 'utf8');
  for (const line of [
    'Type=notify',
    'DynamicUser=yes',
    'StateDirectory=qz-arvex-gateway',
    'NoNewPrivileges=yes',
    'ProtectSystem=strict',
    'ProtectHome=yes',
    'PrivateTmp=yes',
    'MemoryDenyWriteExecute=yes',
    'CapabilityBoundingSet=',
    'SystemCallFilter=@system-service',
  ]) {
    assert.match(system, new RegExp(`^${line.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`, 'm'), line);
  }
  assert.match(system, /^ExecStart=\/usr\/bin\/qz_arvex_gateway --data-dir %S\/qz-arvex-gateway /m);
  const security = await check('systemd-analyze', ['security', '--offline=yes', '--no-pager', unitCopy(SYSTEM_UNIT)]);
  const score = /Overall exposure level for \S+: (\d+\.\d+) (\S+)/.exec(security);
  assert.ok(score, security);
  assert.ok(Number(score[1]) <= 2.0, `exposure ${score[1]} ${score[2]}:\n${security}`);

  const socket = fs.readFileSync(path.join(root, `${USER_UNITS}/qz-arvex-gateway.socket`), 'utf8');
  assert.match(socket, /^ListenStream=127\.0\.0\.1:8000$/m);
  const service = fs.readFileSync(path.join(root, `${USER_UNITS}/qz-arvex-gateway.service`), 'utf8');
  assert.match(service, /^Type=notify$/m);
  assert.match(service, /^ExecStart=\/usr\/bin\/qz_arvex_gateway$/m);
  // The user unit: hardened as far as a user manager can without user
  // namespaces (seccomp and prctl), so that it starts on every kernel.
  for (const line of ['UMask=0077', 'RestrictNamespaces=yes', 'SystemCallFilter=@system-service', 'SystemCallErrorNumber=EPERM']) {
    assert.match(service, new RegExp(`^${line.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`, 'm'), line);
  }
  for (const needsNamespaces of ['ProtectSystem', 'ProtectHome', 'PrivateTmp', 'PrivateUsers', 'PrivateDevices']) {
    assert.doesNotMatch(service, new RegExp(`^${needsNamespaces}=`, 'm'), `${needsNamespaces}= keeps the user unit from starting where user namespaces are refused`);
  }
  const userSecurity = await check('systemd-analyze', ['--user', 'security', '--offline=yes', '--no-pager', unitCopy(`${USER_UNITS}/qz-arvex-gateway.service`)], { env });
  const userScore = /Overall exposure level for \S+: (\d+\.\d+) (\S+)/.exec(userSecurity);
  assert.ok(userScore, userSecurity);
  assert.ok(Number(userScore[1]) <= 6.5, `user unit exposure ${userScore[1]} ${userScore[2]}:\n${userSecurity}`);
});

test('the installed gateway reports the package version and serves', async () => {
  const gateway = path.join(root, 'usr/bin/qz_arvex_gateway');
  const version = await run(gateway, ['--version']);
  assert.deepEqual({ code: version.code, stdout: version.stdout }, { code: 0, stdout: `qz_arvex_gateway ${VERSION}\n` });
  const help = await run(gateway, ['--help']);
  assert.match(help.stdout, /--version\s+print the version/);

  const dataDir = path.join(work, 'gateway-data');
  const proc = start(gateway, ['--data-dir', dataDir, '--host', '127.0.0.1', '--port', '0']);
  try {
    const [, url] = await proc.waitFor(/listening on (http:\/\/127\.0\.0\.1:\d+)/, 'the installed gateway to listen');
    const status = await fetch(`${url}/status`);
    assert.equal(status.status, 200);
    const settings = await (await fetch(`${url}/api-settings`)).json();
    assert.equal(settings.listening.host, '127.0.0.1');
  } finally {
    assert.deepEqual(await proc.stop(), { code: 0, signal: null });
  }
});

test('maintainer scripts enable the user socket for every user, and removal undoes it', async () => {
  // deb-systemd-helper works below DPKG_ROOT, as in a bootstrap.
  const env = { ...process.env, DPKG_ROOT: root, DPKG_MAINTSCRIPT_PACKAGE: GATEWAY };
  const script = (name, ...args) => check('sh', [path.join(control(GATEWAY), name), ...args], { env });
  const wants = path.join(root, 'etc/systemd/user/sockets.target.wants/qz-arvex-gateway.socket');
  const mask = path.join(root, 'etc/systemd/user/qz-arvex-gateway.socket');
  const systemWants = path.join(root, 'etc/systemd/system/multi-user.target.wants/qz-arvex-gateway-system.service');
  const systemMask = path.join(root, 'etc/systemd/system/qz-arvex-gateway-system.service');
  const link = (p) => (isLink(p) ? fs.readlinkSync(p) : null);
  const socketUnit = `${USER_UNITS}/qz-arvex-gateway.socket`;

  // A removed package leaves its units masked, so that a later installation
  // keeps every choice; purging forgets them.
  const steps = [
    { name: 'install', run: () => script('postinst', 'configure', ''), wants: socketUnit, mask: null, systemMask: null },
    { name: 'remove', run: () => script('postrm', 'remove'), wants: socketUnit, mask: '/dev/null', systemMask: '/dev/null' },
    { name: 'install again', run: () => script('postinst', 'configure', VERSION), wants: socketUnit, mask: null, systemMask: null },
    {
      name: 'remove and purge',
      run: async () => {
        await script('postrm', 'remove');
        await script('postrm', 'purge');
      },
      wants: null,
      mask: null,
      systemMask: null,
    },
  ];
  for (const step of steps) {
    await step.run();
    assert.equal(link(wants), step.wants, `after ${step.name}: sockets.target.wants`);
    assert.equal(link(mask), step.mask, `after ${step.name}: user socket mask`);
    assert.equal(link(systemMask), step.systemMask, `after ${step.name}: system service mask`);
    // The system service is the administrator's choice.
    assert.equal(link(systemWants), null, `after ${step.name}: the system service is enabled`);
  }
});

function isLink(p) {
  try {
    return fs.lstatSync(p).isSymbolicLink();
  } catch {
    return false;
  }
}

test('RPM packages: the same split, names and exact dependency', { skip: !fs.existsSync('/usr/bin/rpmbuild') && 'rpmbuild is not installed' }, async () => {
  assert.ok(rpms[GATEWAY] && rpms[PANEL], 'cpack made no RPMs');
  const query = (name, ...args) => check('rpm', ['-qp', ...args, rpms[name]]);
  for (const name of [GATEWAY, PANEL]) {
    assert.equal((await query(name, '--qf', '%{NAME} %{VERSION}')).trim(), `${name} ${VERSION}`);
  }
  const panelRequires = await query(PANEL, '--requires');
  assert.match(panelRequires, new RegExp(`^${GATEWAY} = ${VERSION.replace(/\./g, '\\.')}`, 'm'));
  const gatewayRequires = await query(GATEWAY, '--requires');
  assert.doesNotMatch(gatewayRequires, /gtk|webkit/);
  const gatewayFiles = await query(GATEWAY, '--list');
  for (const file of ['/usr/bin/qz_arvex_gateway', `${USER_UNITS}/qz-arvex-gateway.socket`, SYSTEM_UNIT]) {
    assert.match(gatewayFiles, new RegExp(`^${file.replace(/\./g, '\\.')}$`, 'm'));
  }
  assert.doesNotMatch(gatewayFiles, /qz_arvex$/m);
  assert.match(await query(GATEWAY, '--configfiles'), /^\/etc\/default\/qz-arvex-gateway$/m);
});
