import assert from 'node:assert/strict';
import { test } from 'node:test';
import { NOT_RUNNING, READY, UPLOAD_STATUS, openPage, setUpPageTests } from './harness.js';

const env = setUpPageTests();

test('start-up calls the back end in order and shows the version', async () => {
  const p = await openPage(env.browser, env.dist);
  try {
    const first = (await p.calls()).slice(0, 8).map((c) => c.cmd);
    assert.deepEqual(first, [
      'get_voice_settings',
      'get_api_key_configured',
      'get_log_upload_status',
      // The game refresh's three reads go out together, in the order they are used.
      'get_game_ready_status',
      'get_active_prompt_progress',
      'get_mod_restart_notice',
      'get_mod_setup_notice',
      'plugin:updater|check',
    ]);
    assert.equal(await p.text('app-version'), 'v0.2.654');
    assert.equal(await p.page.title(), 'Qwisp');
    assert.deepEqual(p.errors, []);
  } finally {
    await p.close();
  }
});

test('the three timers tick every 1, 5 and 10 seconds, not chained', async () => {
  const p = await openPage(env.browser, env.dist, { get_game_ready_status: [{ value: READY }, { hold: true }] });
  try {
    await p.clearCalls();
    await p.tick(10000);
    const count = async (cmd) => (await p.calls(cmd)).length;
    // A game refresh that never answers does not hold back the next tick.
    assert.equal(await count('get_game_ready_status'), 10);
    assert.equal(await count('get_mod_setup_notice'), 2);
    assert.equal(await count('get_log_upload_status'), 1);
    assert.equal(await count('plugin:updater|check'), 0);
  } finally {
    await p.close();
  }
});

test('a game refresh sends its three reads in one message and uses them as before', async () => {
  const p = await openPage(env.browser, env.dist, {
    get_game_ready_status: { value: NOT_RUNNING },
    get_mod_restart_notice: { value: 'Restart Dravex to load the new mod.' },
  });
  try {
    await p.tick(1000);
    await p.clearCalls();
    await p.tick(1000); // a second at which only the game refresh is due
    assert.equal(await p.messages(), 1);
    assert.deepEqual(
      (await p.calls()).map((c) => c.cmd),
      ['get_game_ready_status', 'get_active_prompt_progress', 'get_mod_restart_notice'],
    );
    assert.equal(await p.text('game-status'), 'Game not running');
    assert.equal(await p.text('mod-restart-notice'), 'Restart Dravex to load the new mod.');
    assert.equal(await p.hidden('mod-restart-notice'), false);

    // A readiness that fails leaves the page as it was, the other answers unused.
    await p.respond('get_game_ready_status', { error: 'boom' });
    await p.respond('get_mod_restart_notice', { value: null });
    await p.tick(1000);
    assert.equal(await p.text('game-status'), 'Game not running');
    assert.equal(await p.hidden('mod-restart-notice'), false);
    assert.deepEqual(p.errors, []);
  } finally {
    await p.close();
  }
});

test('the game line and the wish controls follow readiness within a second', async () => {
  const p = await openPage(env.browser, env.dist, { get_game_ready_status: { hold: true } });
  try {
    assert.equal(await p.text('game-status'), 'Checking game…');
    // Chips stay usable until the first readiness answer; Send does not.
    assert.equal(await p.off('send-prompt'), true);
    assert.ok((await p.chips()).every((c) => !c.disabled));

    await p.release('get_game_ready_status', { value: NOT_RUNNING });
    assert.equal(await p.text('game-status'), 'Game not running');
    assert.equal(await p.attr('game-status', 'data-phase'), 'game_not_running');
    const color = () => p.page.$eval('#game-status', (e) => getComputedStyle(e).color);
    assert.equal(await color(), 'rgb(248, 113, 113)');
    for (const id of ['send-prompt', 'shuffle-example-prompts']) {
      assert.equal(await p.off(id), true, id);
    }
    assert.ok((await p.chips()).every((c) => c.disabled));
    // The wish box stays editable whatever the game does.
    assert.equal(await p.prop('prompt', 'disabled'), false);

    await p.respond('get_game_ready_status', { value: READY });
    await p.tick(1000);
    assert.equal(await p.text('game-status'), 'Ready');
    assert.equal(await color(), 'rgb(110, 231, 160)');
    for (const id of ['send-prompt', 'shuffle-example-prompts']) {
      assert.equal(await p.off(id), false, id);
    }
    assert.ok((await p.chips()).every((c) => !c.disabled));

    // A refresh that fails leaves the page as it was.
    await p.respond('get_game_ready_status', { error: 'boom' });
    await p.tick(1000);
    assert.equal(await p.text('game-status'), 'Ready');
    assert.equal(await p.off('send-prompt'), false);
  } finally {
    await p.close();
  }
});

test('without a key the settings panel opens; saving a key closes it', async () => {
  const p = await openPage(env.browser, env.dist, { get_api_key_configured: { value: false } });
  try {
    assert.equal(await p.hidden('settings-panel'), false);
    assert.equal(await p.text('key-status'), 'No key saved yet.');
    assert.equal(await p.hidden('key-saved-note'), true);

    await p.setValue('api-key', '   ');
    await p.click('save-key');
    assert.deepEqual(await p.calls('save_api_key'), []);

    await p.respond('get_api_key_configured', { value: true });
    await p.setValue('api-key', '  xai-secret  ');
    await p.click('save-key');
    assert.deepEqual((await p.calls('save_api_key')).map((c) => c.args), [{ key: 'xai-secret' }]);
    assert.equal(await p.prop('api-key', 'value'), '');
    assert.equal(await p.text('key-status'), 'Key saved.');
    assert.equal(await p.hidden('settings-panel'), true);

    await p.click('toggle-settings');
    assert.equal(await p.hidden('settings-panel'), false);
    assert.equal(await p.hidden('key-saved-note'), false);
    assert.equal(await p.attr('toggle-settings', 'aria-expanded'), 'true');
    await p.click('toggle-logging');
    assert.equal(await p.hidden('logging-panel'), false);
    await p.click('toggle-logging');
    assert.equal(await p.hidden('logging-panel'), true);
    assert.equal(await p.attr('toggle-logging', 'aria-expanded'), 'false');
  } finally {
    await p.close();
  }
});

test('a rejected key save keeps what was typed and says why', async () => {
  const p = await openPage(env.browser, env.dist, {
    get_api_key_configured: { value: false },
    save_api_key: { error: 'keyring locked' },
  });
  try {
    await p.setValue('api-key', 'xai-abc');
    await p.click('save-key');
    assert.equal(await p.prop('api-key', 'value'), 'xai-abc');
    assert.equal(await p.text('key-status'), 'No key saved yet.');
    assert.equal(await p.text('key-error'), 'The key was not saved: keyring locked');
  } finally {
    await p.close();
  }
});

test('idle refreshes with unchanged answers write nothing to the page', async () => {
  const running = {
    id: 'w1',
    prompt: 'make it rain cars',
    stage: 'running',
    message: 'Running it in the game.',
    display_line: 'Running it in the game. (step 2 of 5: spawn)',
    step_index: 2,
    step_total: 5,
    step_name: 'spawn',
    updated_at: '2025-06-01T12:00:00Z',
    success: null,
  };
  const states = {
    'ready and quiet': {},
    'a wish queued from a transcript, a hot key waiting for a restart': {
      get_voice_settings: { value: { hotkey: 'F10', auto_send: true, model_ready: true, active_hotkey: 'F9' } },
      act: (p) => p.emit('voice-transcript-ready', { text: 'flip a car', auto_send: true }),
    },
    'not running, notices shown, a wish in progress': {
      get_game_ready_status: { value: NOT_RUNNING },
      get_mod_restart_notice: { value: 'Restart Dravex to finish installing' },
      get_mod_setup_notice: { value: 'Dravex was not found.' },
      get_active_prompt_progress: { value: running },
      get_log_upload_status: {
        value: { ...UPLOAD_STATUS, state: 'backoff', last_error: 'HTTP 503', queued_entries: 7 },
      },
    },
  };
  for (const [name, { act, ...overrides }] of Object.entries(states)) {
    const p = await openPage(env.browser, env.dist, overrides);
    try {
      await act?.(p);
      await p.tick(10000);
      // What the page's own observer of the screen has still to report (a spinner or the voice
      // light coming into view) comes before an observer made now reports anything.
      await p.page.evaluate(
        () =>
          new Promise((resolve) => {
            const seen = new IntersectionObserver(() => {
              seen.disconnect();
              resolve();
            });
            for (const e of document.querySelectorAll('.spinner, #voice-indicator')) seen.observe(e);
          }),
      );
      await p.page.evaluate(() => {
        window.__mutations = [];
        new MutationObserver((records) => {
          for (const r of records) {
            window.__mutations.push(`${r.type} ${r.attributeName ?? ''} #${r.target.id ?? ''}`);
          }
        }).observe(document.documentElement, {
          subtree: true,
          childList: true,
          attributes: true,
          characterData: true,
        });
      });
      const before = (await p.calls()).length;
      await p.tick(30000);
      assert.ok((await p.calls()).length - before >= 30, name);
      assert.deepEqual(await p.page.evaluate(() => window.__mutations), [], name);
      if (!overrides.get_active_prompt_progress) {
        // With no wish in progress nothing moves: no animation asks for a frame.
        assert.deepEqual(await p.page.evaluate(() => document.getAnimations().length), 0, name);
      }
    } finally {
      await p.close();
    }
  }
});
