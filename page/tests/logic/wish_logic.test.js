import assert from 'node:assert/strict';
import { test } from 'node:test';
import { displayPlan, queueLine, secondaryButtons } from '../../src/wish_logic.js';

const NOT_CONNECTED =
  "Dravex isn't connected to the app. Restart Dravex, then check the Mods menu that Qwisp is enabled";
const ready = { phase: 'ready', label: 'Ready', prompt_enabled: true, bridge_poll_fresh: true };
const submitted = { id: 'w1', queuedAtMs: 1000 };
const front = { id: 'w1', prompt: 'flip a car', source: 'desktop' };

test('the queue line follows the front of the queue, the bridge and the 15 second rule', () => {
  const cases = [
    ['no pending wish', ready, null, 2000, 'Dravex is working on your prompt…'],
    ['another wish in front', ready, { ...front, id: 'w2' }, 2000, 'Dravex is working on your prompt…'],
    ['fresh', ready, front, 2000, 'Queued — waiting for Dravex to pick this up. Game: Ready'],
    ['exactly 15 s', ready, front, 16000, 'Queued — waiting for Dravex to pick this up. Game: Ready'],
    ['over 15 s', ready, front, 16001, NOT_CONNECTED],
    ['stale contact', { ...ready, bridge_poll_fresh: false }, front, 2000, NOT_CONNECTED],
    ['bridge down', { ...ready, phase: 'bridge_disconnected' }, front, 2000, NOT_CONNECTED],
    ['in menu', { ...ready, phase: 'in_menu', label: 'In menu — load a level' }, front, 2000,
      'Queued — waiting for Dravex to pick this up. Game: In menu — load a level'],
  ];
  for (const [name, status, pending, now, line] of cases) {
    assert.equal(queueLine(status, submitted, pending, now), line, name);
  }
});

test('progress views: final stages go to the status line, others to the progress row', () => {
  const view = (stage, message, display_line = `${message} (line)`) => ({ stage, message, display_line });
  const cases = [
    [view('finished', 'Done!'), 'status_only', 'Done! (line)'],
    [view('failed', '  Oops, that broke.  '), 'status_only', 'Oops, that broke.'],
    [view('failed', '   ', 'Something went wrong.'), 'status_only', 'Something went wrong.'],
    [view('waiting_for_game', 'Waiting'), 'queue_status', 'Waiting (line)'],
    [view('queued', 'In line'), 'progress_row', 'In line (line)'],
    [view('running', 'Running it in the game.', 'Running it in the game. (step 2 of 5: spawn)'),
      'progress_row', 'Running it in the game. (step 2 of 5: spawn)'],
  ];
  for (const [v, mode, finalText] of cases) {
    const plan = displayPlan(v);
    assert.equal(plan.mode, mode, v.stage);
    assert.equal(plan.finalText, finalText, v.stage);
    assert.equal(plan.displayLine, v.display_line);
  }
});

test('secondary buttons need readiness, no wish in progress, and something to resend', () => {
  const base = { promptEnabled: true, busy: false, lastSubmitted: 'a', lastSuccessful: 'b' };
  assert.deepEqual(secondaryButtons(base), { retry: true, again: true });
  assert.deepEqual(secondaryButtons({ ...base, busy: true }), { retry: false, again: false });
  assert.deepEqual(secondaryButtons({ ...base, promptEnabled: false }), { retry: false, again: false });
  assert.deepEqual(secondaryButtons({ ...base, lastSuccessful: null }), { retry: true, again: false });
});
