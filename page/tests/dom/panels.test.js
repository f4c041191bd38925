import assert from 'node:assert/strict';
import { test } from 'node:test';
import { START_TIME, UPLOAD_STATUS, openPage, setUpPageTests } from './harness.js';

const env = setUpPageTests();

test('the upload panel shows health, ages and where logs go', async () => {
  const longError = `HTTP 503 ${'x'.repeat(150)}`;
  const p = await openPage(env.browser, env.dist, {
    get_log_upload_status: {
      value: { ...UPLOAD_STATUS, state: 'backoff', last_error: longError, queued_entries: 7 },
    },
  });
  try {
    assert.equal(await p.text('upload-health'), `Logs waiting to upload (7 queued), last error: ${longError.slice(0, 120)}`);
    assert.equal(await p.attr('upload-health', 'data-level'), 'error');
    assert.equal(await p.text('upload-status'), `Sam’s PC → https://ingest.example/v1/logs · last error: ${longError}`);
    assert.equal(await p.text('device-id'), 'dev-42');
    assert.equal(await p.prop('device-name', 'value'), 'Sam’s PC');
    assert.equal(await p.prop('upload-enabled', 'checked'), true);

    await p.respond('get_log_upload_status', {
      value: {
        ...UPLOAD_STATUS,
        last_success_at: new Date(START_TIME - 60 * 60000).toISOString(),
        device_token_configured: false,
        upload_enabled: false,
      },
    });
    await p.tick(10000);
    assert.equal(await p.text('upload-health'), 'Logs uploaded 1 hour ago · 0 queued');
    assert.equal(await p.attr('upload-health', 'data-level'), 'ok');
    assert.equal(await p.text('upload-status'), 'Save a device token to enable uploads.');
    assert.equal(await p.prop('upload-enabled', 'disabled'), true);
    assert.equal(await p.prop('upload-enabled', 'checked'), false);
  } finally {
    await p.close();
  }
});

test('the name modal returns on every refresh until a name is saved', async () => {
  const unnamed = { ...UPLOAD_STATUS, device_name: '', needs_device_name: true, state: 'missing_device_name' };
  const p = await openPage(env.browser, env.dist, {
    get_log_upload_status: { value: unnamed },
    save_device_name: [{ error: 'could not save preferences' }, { value: null }],
  });
  try {
    assert.equal(await p.hidden('device-name-modal'), false);
    assert.equal(await p.text('upload-health'), "⚠ Logs aren't uploading: no device token (ask a parent)");
    assert.equal(await p.text('upload-status'), 'Set a device name to enable uploads.');

    await p.setValue('device-name-modal-input', '   ');
    await p.click('save-device-name-modal');
    assert.deepEqual(await p.calls('save_device_name'), []);

    await p.setValue('device-name-modal-input', '  Mia’s laptop ');
    await p.click('save-device-name-modal');
    assert.equal(await p.hidden('device-name-modal'), false);

    await p.respond('get_log_upload_status', { value: { ...UPLOAD_STATUS, device_name: 'Mia’s laptop' } });
    await p.click('save-device-name-modal');
    assert.deepEqual((await p.calls('save_device_name')).map((c) => c.args), [
      { name: 'Mia’s laptop' },
      { name: 'Mia’s laptop' },
    ]);
    assert.equal(await p.hidden('device-name-modal'), true);
    assert.equal(await p.prop('device-name-modal-input', 'value'), '');
    assert.equal(await p.prop('device-name', 'value'), 'Mia’s laptop');
  } finally {
    await p.close();
  }
});

test('the name dialog takes the keyboard: focus on open, Tab stays inside, Enter saves', async () => {
  const unnamed = { ...UPLOAD_STATUS, device_name: '', needs_device_name: true, state: 'missing_device_name' };
  const p = await openPage(env.browser, env.dist, { get_log_upload_status: { value: unnamed } });
  const inside = ['device-name-modal-input', 'save-device-name-modal'];
  try {
    assert.equal(await p.focused(), 'device-name-modal-input');
    for (const key of ['Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab']) {
      await p.page.keyboard.press(key);
      assert.ok(inside.includes(await p.focused()), key);
    }
    // The refresh that shows it again does not move the focus.
    await p.tick(10000);
    assert.ok(inside.includes(await p.focused()));

    await p.page.focus('#device-name-modal-input');
    await p.page.keyboard.type('Mia’s laptop');
    await p.respond('get_log_upload_status', { value: { ...UPLOAD_STATUS, device_name: 'Mia’s laptop' } });
    await p.page.keyboard.press('Enter');
    assert.deepEqual((await p.calls('save_device_name')).map((c) => c.args), [{ name: 'Mia’s laptop' }]);
    assert.equal(await p.hidden('device-name-modal'), true);
    assert.equal(await p.page.evaluate(() => document.querySelector('main').inert), false);
  } finally {
    await p.close();
  }
});

test('every control has a name, the changing lines are polite live regions, wishes take their own direction', async () => {
  const p = await openPage(env.browser, env.dist);
  try {
    const unnamed = await p.page.evaluate(() =>
      [...document.querySelectorAll('input, textarea, button, select')]
        .filter((e) => {
          const byLabel = [...(e.labels ?? [])].some((l) => l.textContent.trim() !== '');
          const byAria = (e.getAttribute('aria-label') ?? '').trim() !== '';
          const byIds = (e.getAttribute('aria-labelledby') ?? '')
            .split(/\s+/)
            .some((id) => document.getElementById(id)?.textContent.trim());
          const byText = e.tagName === 'BUTTON' && e.textContent.trim() !== '';
          return !(byLabel || byAria || byIds || byText);
        })
        .map((e) => e.id || e.outerHTML),
    );
    assert.deepEqual(unnamed, []);
    for (const id of ['game-status', 'voice-status', 'prompt-status', 'prompt-progress-text', 'upload-health']) {
      assert.equal(await p.attr(id, 'aria-live'), 'polite', id);
    }

    const rtl = (id) => p.page.$eval(`#${id}`, (e) => e.matches(':dir(rtl)'));
    await p.emit('voice-transcript-ready', { text: 'תעשה קפיצה גדולה with a car', auto_send: false });
    assert.equal(await rtl('prompt'), true);
    await p.respond('get_active_prompt_progress', {
      value: { id: 'w1', prompt: 'x', stage: 'failed', message: 'לא הצליח, try again', display_line: '', success: false },
    });
    await p.tick(1000);
    assert.equal(await rtl('prompt-status'), true);
    await p.setValue('prompt', 'make it rain cars');
    assert.equal(await rtl('prompt'), false);
  } finally {
    await p.close();
  }
});

test('at 320 pixels wide every row wraps and nothing passes the edge', async () => {
  const p = await openPage(env.browser, env.dist, {
    get_voice_settings: { value: { hotkey: 'F10', auto_send: false, model_ready: true, active_hotkey: 'F9' } },
  });
  try {
    await p.page.setViewportSize({ width: 320, height: 900 });
    await p.click('toggle-settings');
    await p.click('toggle-logging');
    const past = await p.page.evaluate(() => {
      const width = document.documentElement.clientWidth;
      return [...document.querySelectorAll('body *')]
        .filter((e) => e.getBoundingClientRect().right > width + 0.5)
        .map((e) => e.id || e.tagName);
    });
    assert.deepEqual(past, []);
    assert.ok(await p.page.evaluate(() => document.documentElement.scrollWidth <= innerWidth));
  } finally {
    await p.close();
  }
});

test('the device name being typed survives the refresh; token and switch are saved', async () => {
  const p = await openPage(env.browser, env.dist);
  try {
    await p.click('toggle-logging');
    await p.page.fill('#device-name', 'Sam’s new P');
    await p.tick(10000);
    assert.equal(await p.prop('device-name', 'value'), 'Sam’s new P');

    await p.page.fill('#device-token', '  tok-123  ');
    await p.page.click('#save-device-token');
    assert.deepEqual((await p.calls('save_device_token')).map((c) => c.args), [{ token: 'tok-123' }]);
    assert.equal(await p.prop('device-token', 'value'), '');

    await p.page.click('#upload-enabled');
    assert.deepEqual((await p.calls('set_log_upload_enabled')).map((c) => c.args), [{ enabled: false }]);
    // The refresh after the save shows the stored state again.
    assert.equal(await p.prop('upload-enabled', 'checked'), true);

    await p.respond('open_log_folder', { error: 'no file manager' });
    await p.page.click('#open-log');
    assert.equal((await p.calls('open_log_folder')).length, 1);
    assert.deepEqual(p.errors, []);
  } finally {
    await p.close();
  }
});

test('setup and restart notices come and go with the back end', async () => {
  const p = await openPage(env.browser, env.dist, {
    get_mod_setup_notice: { value: 'Dravex is running: the mod is set up when it closes.' },
    get_mod_restart_notice: { value: 'Restart Dravex to finish installing' },
  });
  try {
    assert.equal(await p.hidden('mod-setup-notice'), false);
    assert.equal(await p.text('mod-setup-notice'), 'Dravex is running: the mod is set up when it closes.');
    assert.equal(await p.text('mod-restart-notice'), 'Restart Dravex to finish installing');
    assert.equal(await p.hidden('dismiss-mod-restart'), false);
    const color = await p.page.$eval('#mod-restart-notice', (e) => getComputedStyle(e).color);
    assert.equal(color, 'rgb(251, 191, 36)');

    await p.respond('get_mod_restart_notice', { value: null });
    await p.click('dismiss-mod-restart');
    assert.equal((await p.calls('dismiss_mod_restart_notice')).length, 1);
    assert.equal(await p.hidden('mod-restart-notice'), true);
    assert.equal(await p.hidden('dismiss-mod-restart'), true);

    await p.respond('get_mod_setup_notice', { error: 'lock poisoned' });
    await p.tick(5000);
    assert.equal(await p.hidden('mod-setup-notice'), true);
  } finally {
    await p.close();
  }
});

test('a silent check offers a newer version; Later postpones it; a manual check can be up to date', async () => {
  const p = await openPage(env.browser, env.dist, {
    'plugin:updater|check': [{ value: { version: '0.2.700', date: '2025-05-30', body: 'Fixes' } }, { value: null }],
  });
  try {
    assert.equal(await p.hidden('update-modal'), false);
    assert.equal(await p.text('update-modal-text'), 'Update 0.2.700 available. Install and restart?');
    // The dialog has the focus, not its Install button: keys typed meanwhile install nothing.
    assert.equal(await p.focused(), 'update-modal-card');
    for (const [key, at] of [['Tab', 'update-install-now'], ['Tab', 'update-later'], ['Tab', 'update-install-now']]) {
      await p.page.keyboard.press(key);
      assert.equal(await p.focused(), at);
    }
    await p.page.keyboard.press('Escape');
    assert.equal(await p.hidden('update-modal'), true);
    assert.equal(await p.text('update-status'), 'Update v0.2.700 postponed.');

    await p.click('check-update');
    assert.equal(await p.text('update-status'), "You're up to date.");
    await p.respond('plugin:updater|check', { value: { version: '0.2.654.0' } });
    await p.setValue('update-status', '');
    await p.click('check-update');
    assert.equal(await p.text('update-status'), "You're up to date.");
    assert.equal(await p.hidden('update-modal'), true);

    await p.respond('plugin:updater|check', { error: 'tls handshake failed: signature' });
    await p.click('check-update');
    assert.equal(await p.text('update-status'), 'Could not reach the update server. Check your connection and try again.');
  } finally {
    await p.close();
  }
});

test('a failing silent check shows nothing', async () => {
  const p = await openPage(env.browser, env.dist, { 'plugin:updater|check': { error: 'network down' } });
  try {
    assert.equal(await p.text('update-status'), '');
    assert.equal(await p.hidden('update-modal'), true);
  } finally {
    await p.close();
  }
});

test('installing flushes the log first, then installs and restarts; a failure is shown', async () => {
  const p = await openPage(env.browser, env.dist, {
    'plugin:updater|check': { value: { version: '0.3.0' } },
    flush_log_upload: { hold: true },
    'plugin:updater|download_and_install': [{ error: 'connection reset by peer' }, { value: null }],
  });
  try {
    await p.click('update-install-now');
    assert.equal(await p.hidden('update-modal'), true);
    assert.equal(await p.text('update-status'), 'Downloading v0.3.0…');
    assert.deepEqual(await p.calls('plugin:updater|download_and_install'), []);

    await p.release('flush_log_upload', { error: 'upload failed' });
    assert.equal(await p.text('update-status'), "Update download didn't finish. Check your connection and try again.");
    assert.deepEqual(await p.calls('plugin:process|restart'), []);

    await p.respond('flush_log_upload', { value: null });
    await p.click('check-update');
    await p.clearCalls();
    await p.click('update-install-now');
    assert.deepEqual((await p.calls()).map((c) => c.cmd).filter((c) => !c.startsWith('get_')), [
      'flush_log_upload',
      'plugin:updater|download_and_install',
      'plugin:process|restart',
    ]);
  } finally {
    await p.close();
  }
});

test('a rejected token save keeps what was typed and says why', async () => {
  const p = await openPage(env.browser, env.dist, { save_device_token: { error: 'keyring locked' } });
  try {
    await p.click('toggle-logging');
    await p.page.fill('#device-token', 'tok-123');
    await p.page.click('#save-device-token');
    assert.equal(await p.prop('device-token', 'value'), 'tok-123');
    assert.equal(await p.text('token-status'), 'The token was not saved: keyring locked');
    await p.respond('save_device_token', { value: null });
    await p.page.click('#save-device-token');
    assert.equal(await p.text('token-status'), '');
  } finally {
    await p.close();
  }
});
