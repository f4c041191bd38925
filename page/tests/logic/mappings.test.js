import assert from 'node:assert/strict';
import { test } from 'node:test';
import { submitErrorText, updateErrorText, voiceErrorText } from '../../src/mappings.js';

const NOT_CONNECTED =
  "Dravex isn't connected to the app. Restart Dravex, then check the Mods menu that Qwisp is enabled";

test('refused wishes map to child-friendly words, first rule winning', () => {
  const cases = [
    ['', 'That did not send. Try again in a moment.'],
    ['   ', 'That did not send. Try again in a moment.'],
    ['prompt is empty', 'Type what you want to see first.'],
    ['queue lock poisoned', 'The app is busy. Wait a second and try again.'],
    ['Cannot send prompt: In menu — load a level', 'In menu — load a level'],
    ['Cannot send prompt: Game not running', 'Game not running'],
    ['cannot send prompt:   ', 'You cannot send a prompt right now. Check the game status above.'],
    // The readiness label is shown as is, even when it names the bridge.
    ['Cannot send prompt: ' + NOT_CONNECTED, NOT_CONNECTED],
    ['bridge timed out', NOT_CONNECTED],
    ['Mod NOT CONNECTED', NOT_CONNECTED],
    ['game not running', 'Start Dravex and load a level first.'],
    ['still in menu', 'Load into a level in Dravex first.'],
    ['{"code":1}', 'That did not send. Try again or ask a grown-up for help.'],
    ['TypeError: x is undefined', 'That did not send. Try again or ask a grown-up for help.'],
    ['boom at main.js:1', 'That did not send. Try again or ask a grown-up for help.'],
    ['  something odd  ', 'something odd'],
  ];
  for (const [raw, shown] of cases) assert.equal(submitErrorText(raw), shown, raw);
});

test('rejections that are not texts are converted first', () => {
  assert.equal(submitErrorText(new Error('prompt is empty')), 'Type what you want to see first.');
  assert.equal(submitErrorText({ message: 'queue lock' }), 'The app is busy. Wait a second and try again.');
  assert.equal(submitErrorText({}), 'That did not send. Try again or ask a grown-up for help.');
  assert.equal(submitErrorText(42), '42');
});

test('voice errors map by the four rules and keep other texts', () => {
  const mic = 'Microphone is off or blocked: check Windows Settings > Privacy > Microphone';
  const cases = [
    ['voice busy: still working on the last recording', 'Still working on your last message — wait a moment, then hold to talk again'],
    ['Empty transcript', mic],
    ['no audio captured', mic],
    ['failed to open microphone: device busy', mic],
    ['no audio captured yet', 'no audio captured yet'],
    ['Whisper model not downloaded', 'Speech model is not ready yet — hold to talk again after download finishes'],
    ['model download failed: 500', 'Could not download the speech model: check your internet connection and try again'],
    ['downloaded model failed SHA-256 check', 'Could not download the speech model: check your internet connection and try again'],
    // Already-mapped texts from the back end come through unchanged.
    [mic, mic],
    ['transcription failed', 'transcription failed'],
  ];
  for (const [raw, shown] of cases) assert.equal(voiceErrorText(raw), shown, raw);
});

test('updater errors map by kind, secure-transport errors before signature words', () => {
  const reach = 'Could not reach the update server. Check your connection and try again.';
  const cases = [
    ['check', 'tls handshake failed: bad signature', reach],
    ['check', 'certificate expired', reach],
    ['check', 'minisign signature mismatch', 'Update check failed (invalid or unsigned release).'],
    ['install', 'could not verify', 'Update download failed (invalid or unsigned release).'],
    ['check', 'platform linux-x86_64 not found in manifest', 'Update check failed (bad update info from the server). Try again later.'],
    ['install', 'Unsupported platform', 'Update download failed (bad update info from the server). Try again later.'],
    ['install', 'connection reset by peer', "Update download didn't finish. Check your connection and try again."],
    ['install', 'error decoding response body', "Update download didn't finish. Check your connection and try again."],
    ['check', 'connection reset by peer', reach],
    ['check', 'error sending request for url', reach],
    ['check', 'HTTP 404', reach],
    ['check', 'request timed out', reach],
    ['check', 'failed to parse manifest', 'Update check failed (bad update info from the server). Try again later.'],
    ['install', 'Unexpected token < in JSON', 'Update download failed (bad update info from the server). Try again later.'],
    ['check', 'disk full', 'Update check failed. Try again later.'],
    ['install', '', 'Update download failed. Try again later.'],
  ];
  for (const [kind, raw, shown] of cases) assert.equal(updateErrorText(kind, raw), shown, `${kind}: ${raw}`);
  assert.equal(updateErrorText('check', new Error('offline')), reach);
});
