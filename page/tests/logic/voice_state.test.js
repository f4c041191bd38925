import assert from 'node:assert/strict';
import { test } from 'node:test';
import { hotkeyNote, initialVoiceState, reduceVoice, voiceView } from '../../src/voice_state.js';

const run = (...changes) => changes.reduce(reduceVoice, initialVoiceState());

test('each change replaces the record as described', () => {
  assert.deepEqual(initialVoiceState(), {
    phase: 'idle', downloadPct: null, statusText: 'Whisper model downloads on first voice use.',
    modelReadyHint: false, lastError: null,
  });
  const cases = [
    [[{ type: 'idle_hint', modelReady: true }],
      { phase: 'idle', downloadPct: null, statusText: 'Whisper model ready. Hold to talk or use your hotkey.', modelReadyHint: true, lastError: null }],
    [[{ type: 'model_progress', pct: 40 }],
      { phase: 'downloading', downloadPct: 40, statusText: 'Downloading speech model… 40%', modelReadyHint: false, lastError: null }],
    [[{ type: 'model_progress', pct: 40 }, { type: 'phase', phase: 'processing' }],
      { phase: 'processing', downloadPct: null, statusText: 'Processing speech…', modelReadyHint: false, lastError: null }],
    [[{ type: 'error', raw: 'voice busy: still working' }, { type: 'phase', phase: 'listening' }],
      { phase: 'listening', downloadPct: null, statusText: 'Listening…', modelReadyHint: false, lastError: null }],
    [[{ type: 'phase', phase: 'something else' }],
      { phase: 'processing', downloadPct: null, statusText: 'Processing speech…', modelReadyHint: false, lastError: null }],
    [[{ type: 'transcript_ready' }],
      { phase: 'transcript_ready', downloadPct: null, statusText: 'Transcript ready — edit if needed, then Send.', modelReadyHint: false, lastError: null }],
    [[{ type: 'error', raw: 'voice busy: still working' }],
      { phase: 'error', downloadPct: null, statusText: 'Still working on your last message — wait a moment, then hold to talk again', modelReadyHint: false, lastError: 'voice busy: still working' }],
  ];
  for (const [changes, expected] of cases) assert.deepEqual(run(...changes), expected, JSON.stringify(changes));
});

test('a settings refresh never interrupts listening, processing or downloading', () => {
  for (const first of [{ type: 'phase', phase: 'listening' }, { type: 'phase', phase: 'processing' }, { type: 'model_progress', pct: 5 }]) {
    const before = run(first);
    const after = reduceVoice(before, { type: 'idle_hint', modelReady: true });
    assert.deepEqual(after, { ...before, modelReadyHint: true });
  }
  const finished = run({ type: 'error', raw: 'x' }, { type: 'idle_hint', modelReady: false });
  assert.equal(finished.phase, 'idle');
  assert.equal(finished.lastError, null);
});

test('the indicator and the talk button follow the phase', () => {
  const cases = [
    [[], 'idle', false, false, 'Processing speech…'],
    [[{ type: 'phase', phase: 'listening' }], 'listening', true, true, 'Listening…'],
    [[{ type: 'phase', phase: 'processing' }], 'processing', true, false, 'Processing speech…'],
    [[{ type: 'model_progress', pct: 40 }], 'downloading', true, false, 'Downloading model…'],
    [[{ type: 'transcript_ready' }], 'idle', false, false, 'Processing speech…'],
    [[{ type: 'error', raw: 'x' }], 'idle', false, false, 'Processing speech…'],
  ];
  for (const [changes, phase, shown, pressed, text] of cases) {
    const view = voiceView(run(...changes));
    assert.deepEqual(
      [view.indicatorPhase, view.indicatorShown, view.pressed, view.indicatorText],
      [phase, shown, pressed, text],
      JSON.stringify(changes),
    );
  }
});

test('the hot-key note names the key that works until a saved change takes effect', () => {
  const cases = [
    ['F9', 'F9', ''],
    [' f10 ', 'F10', ''],
    ['F10', 'F9', 'F10 starts working when Qwisp restarts; until then, use F9.'],
    ['F11', 'F9', "F11 can't be the talk key: use F8, F9, F10 or F12. F9 still works."],
    ['ctrl+f9', null, "CTRL+F9 can't be the talk key: use F8, F9, F10 or F12."],
    // Nothing listens (the key was taken by another program): nothing to compare with.
    ['F12', null, ''],
  ];
  for (const [saved, active, note] of cases) {
    assert.equal(hotkeyNote(saved, active), note, `${saved} / ${active}`);
  }
});
