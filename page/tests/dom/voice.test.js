import assert from 'node:assert/strict';
import { test } from 'node:test';
import { NOT_RUNNING, openPage, setUpPageTests } from './harness.js';

const env = setUpPageTests();

async function cardState(p) {
  return {
    status: await p.text('voice-status'),
    phase: await p.attr('voice-indicator', 'data-phase'),
    indicatorShown: !(await p.hidden('voice-indicator')),
    indicator: await p.text('voice-indicator-text'),
    pressed: await p.attr('voice-ptt', 'aria-pressed'),
    active: await p.page.$eval('#voice-ptt', (b) => b.classList.contains('voice-ptt-active')),
  };
}

test('holding the talk button records; leaving stops only a capture the button started', async () => {
  const p = await openPage(env.browser, env.dist);
  try {
    assert.equal(await p.text('voice-status'), 'Whisper model ready. Hold to talk or use your hotkey.');
    const ptt = await p.page.$('#voice-ptt');
    const box = await ptt.boundingBox();
    const away = { x: box.x + box.width + 200, y: box.y };

    // A hot-key capture is running; the mouse passes over the button and away.
    await p.emit('voice-phase', 'listening');
    await p.page.mouse.move(box.x + 5, box.y + 5);
    await p.page.mouse.move(away.x, away.y);
    assert.deepEqual(await p.calls('voice_ptt_end'), []);
    assert.deepEqual(await cardState(p), {
      status: 'Listening…', phase: 'listening', indicatorShown: true,
      indicator: 'Listening…', pressed: 'true', active: true,
    });

    await p.emit('voice-phase', 'processing');
    await p.page.mouse.move(box.x + 5, box.y + 5);
    await p.page.mouse.down();
    assert.equal((await p.calls('voice_ptt_begin')).length, 1);
    assert.equal((await cardState(p)).pressed, 'true');
    await p.page.mouse.move(away.x, away.y);
    assert.equal((await p.calls('voice_ptt_end')).length, 1);
    await p.page.mouse.up();

    await p.page.mouse.move(box.x + 5, box.y + 5);
    await p.page.mouse.down();
    await p.page.mouse.up();
    assert.equal((await p.calls('voice_ptt_end')).length, 2);
  } finally {
    await p.close();
  }
});

test('a refused start, model download and events update the card', async () => {
  const p = await openPage(env.browser, env.dist, {
    voice_ptt_begin: { error: 'voice busy: still working on the last recording' },
  });
  try {
    await p.page.dispatchEvent('#voice-ptt', 'mousedown', { button: 0 });
    assert.deepEqual(await cardState(p), {
      status: 'Still working on your last message — wait a moment, then hold to talk again',
      phase: 'idle', indicatorShown: false, indicator: 'Processing speech…', pressed: 'false', active: false,
    });

    await p.emit('voice-model-progress', 40);
    assert.deepEqual(await cardState(p), {
      status: 'Downloading speech model… 40%', phase: 'downloading', indicatorShown: true,
      indicator: 'Downloading model…', pressed: 'false', active: false,
    });

    // A settings save does not interrupt the download.
    await p.click('save-voice-settings');
    assert.equal(await p.text('voice-status'), 'Downloading speech model… 40%');

    await p.emit('voice-error', 'Could not download the speech model: check your internet connection and try again');
    assert.equal(await p.text('voice-status'), 'Could not download the speech model: check your internet connection and try again');
    assert.equal(await p.hidden('voice-indicator'), true);
  } finally {
    await p.close();
  }
});

test('a transcript fills the box; one already queued, or auto-sent, shows as sent and is not sent again', async () => {
  const p = await openPage(env.browser, env.dist, {
    peek_pending_prompt: { value: { id: 'v1', prompt: 'spawn a red sports car', source: 'voice' } },
  });
  const sent = async () => (await p.calls('submit_desktop_prompt')).map((c) => c.args.prompt);
  const SENT = 'Heard you — sent to the game.';
  try {
    await p.emit('voice-transcript-ready', { text: 'flip a car', auto_send: false });
    assert.equal(await p.prop('prompt', 'value'), 'flip a car');
    assert.equal(await p.text('voice-status'), 'Transcript ready — edit if needed, then Send.');
    assert.deepEqual(await sent(), []);

    // The game's voice bar: the program queued it itself.
    const queued = { text: 'spawn a red sports car', auto_send: false, queued: true, id: 'v1' };
    await p.emit('voice-transcript-ready', queued);
    assert.equal(await p.prop('prompt', 'value'), 'spawn a red sports car');
    assert.equal(await p.text('voice-status'), SENT);
    assert.equal(await p.text('prompt-status'), 'Queued — waiting for Dravex to pick this up. Game: Ready');
    await p.tick(5000);
    await p.page.click('#send-prompt');
    assert.deepEqual(await sent(), []);
    // Once the child changes the words, Send sends them.
    await p.page.focus('#prompt');
    await p.page.keyboard.type('!');
    await p.page.click('#send-prompt');
    assert.deepEqual(await sent(), ['spawn a red sports car!']);

    // Auto-send while ready: sent once, then the same as above.
    await p.emit('voice-transcript-ready', { text: 'make it rain cars', auto_send: true });
    assert.equal(await p.text('voice-status'), SENT);
    await p.tick(5000);
    await p.page.click('#send-prompt');
    assert.deepEqual(await sent(), ['spawn a red sports car!', 'make it rain cars']);

    // Not ready: the transcript waits in the box.
    await p.respond('get_game_ready_status', { value: NOT_RUNNING });
    await p.tick(1000);
    await p.emit('voice-transcript-ready', { text: 'stack 6 cars', auto_send: true });
    assert.equal(await p.prop('prompt', 'value'), 'stack 6 cars');
    assert.equal(await p.text('voice-status'), 'Transcript ready — edit if needed, then Send.');
    assert.equal((await sent()).length, 2);
  } finally {
    await p.close();
  }
});

test('holding Space or Enter on the talk button records as holding the mouse does', async () => {
  const p = await openPage(env.browser, env.dist);
  const count = async (cmd) => (await p.calls(cmd)).length;
  try {
    await p.page.focus('#voice-ptt');
    for (const [i, key] of ['Space', 'Enter'].entries()) {
      await p.page.keyboard.down(key);
      await p.page.keyboard.down(key); // the held key repeats
      assert.equal(await count('voice_ptt_begin'), i + 1, key);
      assert.equal(await p.attr('voice-ptt', 'aria-pressed'), 'true', key);
      assert.equal(await count('voice_ptt_end'), i, key);
      await p.page.keyboard.up(key);
      assert.equal(await count('voice_ptt_end'), i + 1, key);
    }
    // Held, then the focus goes elsewhere: the release would never come, so it stops there.
    await p.page.keyboard.down('Space');
    await p.page.focus('#prompt');
    assert.equal(await count('voice_ptt_end'), 3);
    await p.page.keyboard.up('Space');
    assert.equal(await count('voice_ptt_end'), 3);
    assert.equal(await p.page.evaluate(() => window.scrollY), 0);
  } finally {
    await p.close();
  }
});

test('saving voice settings stores the hot key as typed, then the switch, then refreshes', async () => {
  const p = await openPage(env.browser, env.dist, { set_voice_hotkey: [{ error: 'hotkey cannot be empty' }, { value: null }] });
  try {
    await p.setValue('voice-hotkey', '');
    await p.click('save-voice-settings');
    assert.deepEqual(await p.calls('set_voice_auto_send'), []);
    assert.equal(await p.text('voice-status'), 'Whisper model ready. Hold to talk or use your hotkey.');

    await p.respond('get_voice_settings', { value: { hotkey: 'F10', auto_send: true, model_ready: false } });
    await p.setValue('voice-hotkey', ' F10 ');
    await p.page.check('#voice-auto-send');
    await p.clearCalls();
    await p.click('save-voice-settings');
    assert.deepEqual(await p.calls(), [
      { cmd: 'set_voice_hotkey', args: { hotkey: ' F10 ' } },
      { cmd: 'set_voice_auto_send', args: { enabled: true } },
      { cmd: 'get_voice_settings', args: {} },
    ]);
    assert.equal(await p.prop('voice-hotkey', 'value'), 'F10');
    assert.equal(await p.text('voice-status'), 'Whisper model downloads on first voice use.');
    assert.equal(await p.text('voice-hotkey-note'), '');

    // The key that listens is the one taken at start-up: the parent learns that F10 waits.
    await p.respond('get_voice_settings', {
      value: { hotkey: 'F10', auto_send: true, model_ready: true, active_hotkey: 'F9' },
    });
    await p.click('save-voice-settings');
    assert.equal(await p.text('voice-hotkey-note'), 'F10 starts working when Qwisp restarts; until then, use F9.');
  } finally {
    await p.close();
  }
});
