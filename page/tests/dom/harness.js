// Runs the built page in headless Chromium against a fake shell that answers commands from a
// table the test controls. Nothing leaves the machine: every request outside the page is aborted.
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';
import { build } from 'vite';

const pageRoot = fileURLToPath(new URL('../..', import.meta.url));
const ORIGIN = 'http://qwisp.test';
export const START_TIME = Date.parse('2025-06-01T12:00:00Z');

export const READY = {
  phase: 'ready',
  label: 'Ready',
  prompt_enabled: true,
  heartbeat_ever: true,
  heartbeat_fresh: true,
  heartbeat_age_secs: 1,
  bridge_poll_ever: true,
  bridge_poll_fresh: true,
  bridge_poll_age_secs: 0,
};
export const NOT_RUNNING = {
  ...READY,
  phase: 'game_not_running',
  label: 'Game not running',
  prompt_enabled: false,
  bridge_poll_fresh: false,
};

export const UPLOAD_STATUS = {
  device_token_configured: true,
  upload_enabled: true,
  upload_endpoint: 'https://ingest.example/v1/logs',
  device_id: 'dev-42',
  device_name: 'Sam’s PC',
  needs_device_name: false,
  state: 'idle',
  last_success_at: null,
  last_error: null,
  queued_entries: 0,
  uploaded_total: 0,
};

// Every command the page calls, answered as a quiet, ready back end would.
export function defaultResponses() {
  return {
    get_voice_settings: { value: { hotkey: 'F9', auto_send: false, model_ready: true } },
    get_api_key_configured: { value: true },
    save_api_key: { value: null },
    get_log_upload_status: { value: UPLOAD_STATUS },
    get_game_ready_status: { value: READY },
    get_active_prompt_progress: { value: null },
    peek_pending_prompt: { value: null },
    submit_desktop_prompt: { value: { id: 'w1', prompt: 'x', source: 'desktop' } },
    get_mod_restart_notice: { value: null },
    dismiss_mod_restart_notice: { value: null },
    get_mod_setup_notice: { value: null },
    set_log_upload_enabled: { value: null },
    save_device_name: { value: null },
    save_device_token: { value: null },
    open_log_folder: { value: null },
    flush_log_upload: { value: null },
    set_voice_hotkey: { value: null },
    set_voice_auto_send: { value: null },
    voice_ptt_begin: { value: null },
    voice_ptt_end: { value: null },
    'plugin:updater|check': { value: null },
    'plugin:updater|download_and_install': { value: null },
    'plugin:process|restart': { value: null },
  };
}

// Installed into the page before its script runs. A response is {value}, {error} or {hold: true}
// (answered later by the test); an array is a sequence whose last entry repeats.
function fakeShell(responses) {
  const fake = { calls: [], messages: 0, responses, held: [] };
  window.__fake = fake;
  const answer = (id, msg) =>
    document.dispatchEvent(
      new CustomEvent('qwisp-reply', { detail: JSON.stringify({ id, ...msg }) }),
    );
  const toMessage = (r) => ('error' in r ? { ok: false, error: r.error } : { ok: true, value: r.value ?? null });
  // A message holds one call or a list of calls, which the shell takes in their order.
  document.addEventListener('qwisp-invoke', (e) => {
    const message = JSON.parse(e.detail);
    fake.messages += 1;
    for (const call of Array.isArray(message) ? message : [message]) take(call);
  });
  function take({ id, cmd, args }) {
    fake.calls.push({ cmd, args });
    let r = fake.responses[cmd];
    if (Array.isArray(r)) r = r.length > 1 ? r.shift() : r[0];
    if (r === undefined) r = { error: `Command ${cmd} not found` };
    if (r.hold) {
      fake.held.push({ cmd, id });
      return;
    }
    // Answers come back as microtasks so that the fake clock never holds them.
    Promise.resolve().then(() => answer(id, toMessage(r)));
  }
  fake.release = (cmd, r) => {
    const i = fake.held.findIndex((h) => h.cmd === cmd);
    if (i < 0) throw new Error(`no held call of ${cmd}`);
    const [held] = fake.held.splice(i, 1);
    answer(held.id, toMessage(r));
  };
}

export async function buildPage() {
  const outDir = await mkdtemp(path.join(tmpdir(), 'qwisp-page-'));
  await build({
    configFile: path.join(pageRoot, 'vite.config.js'),
    logLevel: 'silent',
    build: { outDir, emptyOutDir: true },
  });
  return outDir;
}

export async function launch() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--no-first-run',
    ],
  });
}

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

/** Opens the page with the fake shell; `overrides` replace entries of the default table. */
export async function openPage(browser, dist, overrides = {}) {
  const context = await browser.newContext();
  await context.route('**/*', async (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== ORIGIN) return route.abort();
    const file = path.join(dist, url.pathname === '/' ? 'index.html' : url.pathname);
    if (!file.startsWith(dist)) return route.abort();
    try {
      const body = await readFile(file);
      return route.fulfill({ status: 200, body, contentType: TYPES[path.extname(file)] });
    } catch {
      return route.fulfill({ status: 404, body: '' });
    }
  });
  // Paused: timers fire only when a test ticks, never because a busy machine let time pass.
  await context.clock.install({ time: START_TIME });
  await context.clock.pauseAt(START_TIME);
  await context.addInitScript(fakeShell, { ...defaultResponses(), ...overrides });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(err));
  await page.goto(`${ORIGIN}/`);
  return new PageDriver(page, context, errors);
}

export class PageDriver {
  constructor(page, context, errors) {
    this.page = page;
    this.context = context;
    this.errors = errors;
  }

  close() {
    return this.context.close();
  }

  calls(cmd) {
    return this.page.evaluate(
      (c) => window.__fake.calls.filter((x) => !c || x.cmd === c),
      cmd ?? null,
    );
  }

  clearCalls() {
    return this.page.evaluate(() => {
      window.__fake.calls.length = 0;
      window.__fake.messages = 0;
    });
  }

  /** How many messages carried the calls since the last clearCalls(). */
  messages() {
    return this.page.evaluate(() => window.__fake.messages);
  }

  respond(cmd, response) {
    return this.page.evaluate(([c, r]) => {
      window.__fake.responses[c] = r;
    }, [cmd, response]);
  }

  release(cmd, response) {
    return this.page.evaluate(([c, r]) => window.__fake.release(c, r), [cmd, response]);
  }

  emit(event, payload) {
    return this.page.evaluate(
      ([e, p]) =>
        document.dispatchEvent(
          new CustomEvent('qwisp-event', { detail: JSON.stringify({ event: e, payload: p }) }),
        ),
      [event, payload],
    );
  }

  /** Advances the page clock, firing the timers due. */
  tick(ms) {
    return this.page.clock.runFor(ms);
  }

  text(id) {
    return this.page.evaluate((i) => document.getElementById(i).textContent, id);
  }

  prop(id, name) {
    return this.page.evaluate(([i, n]) => document.getElementById(i)[n], [id, name]);
  }

  attr(id, name) {
    return this.page.evaluate(([i, n]) => document.getElementById(i).getAttribute(n), [id, name]);
  }

  hidden(id) {
    return this.prop(id, 'hidden');
  }

  /** Whether a control the refresh switches is marked unusable. */
  async off(id) {
    return (await this.attr(id, 'aria-disabled')) === 'true';
  }

  focused() {
    return this.page.evaluate(() => document.activeElement?.id ?? null);
  }

  click(id) {
    return this.page.evaluate((i) => document.getElementById(i).click(), id);
  }

  setValue(id, value) {
    return this.page.evaluate(([i, v]) => {
      document.getElementById(i).value = v;
    }, [id, value]);
  }

  chips() {
    return this.page.evaluate(() =>
      [...document.querySelectorAll('#example-prompt-chips button')].map((b) => ({
        text: b.textContent,
        disabled: b.getAttribute('aria-disabled') === 'true',
      })),
    );
  }
}

export async function removeBuild(dist) {
  await rm(dist, { recursive: true, force: true });
}

// Builds the page and starts the browser before a test file's tests, and cleans up after them;
// `dist` and `browser` are filled in once the set-up has run.
export function setUpPageTests() {
  const env = { dist: undefined, browser: undefined };
  before(async () => {
    env.dist = await buildPage();
    env.browser = await launch();
  });
  after(async () => {
    await env.browser?.close();
    if (env.dist) await removeBuild(env.dist);
  });
  return env;
}
