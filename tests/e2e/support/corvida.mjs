// Starts the real `Corvida --headless` in a throw-away home folder and talks
// to its bridge directly (for set-up and for checking what the page did).

import { spawn } from 'node:child_process';
import { chmod, mkdir, mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { performance } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const repoRoot = resolve(here, '..', '..', '..');

/** The program under test: $CORVIDA_BIN, else the sanitizer build. */
export function corvidaBinary() {
  // Resolved here: the program starts in a temporary folder, where a relative path means nothing.
  return process.env.CORVIDA_BIN ? resolve(process.env.CORVIDA_BIN) : join(repoRoot, 'build-asan', 'bin', 'Corvida');
}

const UI_LINE = /^Corvida UI: (http:\/\/127\.0\.0\.1:(\d+)\/\?token=([A-Za-z0-9_-]+))\s*$/m;
const START_TIMEOUT_MS = 30_000;

export class Corvida {
  constructor(proc, fields) {
    this.proc = proc;
    Object.assign(this, fields);
  }

  /** True until the process has exited. */
  get running() {
    return this.exitInfo === null;
  }

  /** Calls a bound method through the bridge; rejects with the bridge's error. */
  async call(service, method, ...args) {
    const res = await fetch(`${this.origin}/bridge/call`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Corvida-Token': this.token },
      body: JSON.stringify({ service, method, args }),
    });
    const text = await res.text();
    let body;
    try {
      body = JSON.parse(text);
    } catch {
      throw new Error(`${service}.${method}: HTTP ${res.status}, not JSON: ${text.slice(0, 200)}`);
    }
    if (body.error !== undefined && body.error !== null) {
      throw Object.assign(new Error(`${service}.${method}: ${JSON.stringify(body.error)}`), { bridgeError: body.error });
    }
    return body.result;
  }

  /** Creates `dir` and makes it the download folder. */
  async useDownloadDir(dir) {
    await mkdir(dir, { recursive: true });
    const prefs = await this.call('PreferencesService', 'GetPreferences');
    prefs.general.downloadDir = dir;
    await this.call('PreferencesService', 'SetPreferences', prefs);
  }

  /** Sets the page language (a code of the page's language list), as the settings screen does. */
  async useLanguage(code) {
    const prefs = await this.call('PreferencesService', 'GetPreferences');
    prefs.general.useSystemLanguage = false;
    prefs.general.language = code;
    await this.call('PreferencesService', 'SetPreferences', prefs);
  }

  /** The stored preferences file as text. */
  preferencesFile() {
    return readFile(join(this.configDir, 'Corvida', 'preferences.yaml'), 'utf8');
  }

  /** Resolves with { code, signal, at } once the process has exited, or null after `ms`. */
  async waitExit(ms) {
    let timer;
    const timeout = new Promise((r) => {
      timer = setTimeout(() => r(null), ms);
    });
    try {
      return await Promise.race([this.exited, timeout]);
    } finally {
      clearTimeout(timer);
    }
  }

  /** The last lines the program wrote to stderr (for failure messages). */
  stderrTail(lines = 40) {
    return this.stderr.join('').split('\n').slice(-lines).join('\n');
  }

  /** Ends the program if it still runs and removes its folders (unless `keep`: a restart follows). */
  async stop({ keep = false } = {}) {
    this.stopping = true;
    if (this.running) {
      this.proc.kill('SIGTERM');
      if ((await this.waitExit(5000)) === null) {
        this.proc.kill('SIGKILL');
        await this.exited;
      }
    }
    // A grandchild may still hold the pipes; they must not keep the runner alive.
    this.proc.stdout.destroy();
    this.proc.stderr.destroy();
    if (!keep && !process.env.CORVIDA_E2E_KEEP) await rm(this.root, { recursive: true, force: true });
  }
}

/** Starts `Corvida --headless` with its own HOME and XDG folders (and `env` added) and waits for its UI line; `root` restarts in the folders of an earlier start. */
export async function startCorvida({ args = [], env: extraEnv = {}, root: again = null } = {}) {
  const root = again ?? (await mkdtemp(join(tmpdir(), 'corvida-e2e-')));
  const home = join(root, 'home');
  const configDir = join(home, '.config');
  const runtimeDir = join(root, 'run');
  await mkdir(configDir, { recursive: true });
  await mkdir(runtimeDir, { recursive: true });
  await chmod(runtimeDir, 0o700);

  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: configDir,
    XDG_RUNTIME_DIR: runtimeDir,
    XDG_CACHE_HOME: join(home, '.cache'),
    XDG_DATA_HOME: join(home, '.local', 'share'),
    // The page follows the system language: keep it English whatever runs the tests.
    LANG: 'en_US.UTF-8',
    // No test reaches the maker's service: its address is a closed local port.
    CORVIDA_API_BASE: 'http://127.0.0.1:9',
    CORVIDA_WRENFETCH_API: 'http://127.0.0.1:9',
    // Nor its analytics and crash-report services.
    CORVIDA_APTABASE_URL: 'http://127.0.0.1:9',
    CORVIDA_SENTRY_DSN: 'http://e2e@127.0.0.1:9/1',
  };
  for (const name of ['DISPLAY', 'WAYLAND_DISPLAY', 'LC_ALL', 'LC_MESSAGES', 'LANGUAGE']) delete env[name];
  Object.assign(env, extraEnv);

  const bin = corvidaBinary();
  const proc = spawn(bin, ['--headless', ...args], { env, cwd: root, stdio: ['ignore', 'pipe', 'pipe'] });
  const stdout = [];
  const stderr = [];
  let stderrSize = 0;
  proc.stdout.setEncoding('utf8');
  proc.stderr.setEncoding('utf8');
  proc.stdout.on('data', (s) => stdout.push(s));
  proc.stderr.on('data', (s) => {
    stderr.push(s);
    stderrSize += s.length;
    while (stderrSize > 256 * 1024 && stderr.length > 1) stderrSize -= stderr.shift().length;
  });

  const corvida = new Corvida(proc, { root, home, configDir, runtimeDir, stdout, stderr, exitInfo: null, stopping: false });
  corvida.exited = new Promise((resolveExit) => {
    proc.on('error', (err) => {
      corvida.exitInfo = { code: null, signal: null, error: err, at: performance.now() };
      resolveExit(corvida.exitInfo);
    });
    proc.on('exit', (code, signal) => {
      corvida.exitInfo = { code, signal, at: performance.now() };
      // A crash explains every failure that follows it: show why at once.
      if (!corvida.stopping && (code !== 0 || signal)) {
        console.error(`Corvida exited unexpectedly (code ${code}, signal ${signal}):\n${corvida.stderrTail(80)}`);
      }
      resolveExit(corvida.exitInfo);
    });
  });

  const match = await new Promise((resolveLine, rejectLine) => {
    const timer = setTimeout(() => finish(new Error(`no UI line from ${bin} within ${START_TIMEOUT_MS} ms`)), START_TIMEOUT_MS);
    const onData = () => {
      const m = UI_LINE.exec(stdout.join(''));
      if (m) finish(null, m);
    };
    const onExit = () => finish(new Error(`${bin} exited before printing its UI line: ${JSON.stringify(corvida.exitInfo)}`));
    function finish(err, m) {
      clearTimeout(timer);
      proc.stdout.off('data', onData);
      proc.off('exit', onExit);
      proc.off('error', onExit);
      if (err) rejectLine(err);
      else resolveLine(m);
    }
    proc.stdout.on('data', onData);
    proc.on('exit', onExit);
    proc.on('error', onExit);
    onData();
  }).catch(async (err) => {
    err.message += `\n--- stderr ---\n${stderr.join('').slice(-4000)}`;
    await corvida.stop();
    throw err;
  });

  corvida.url = match[1];
  corvida.port = Number(match[2]);
  corvida.token = match[3];
  corvida.origin = `http://127.0.0.1:${corvida.port}`;
  return corvida;
}
