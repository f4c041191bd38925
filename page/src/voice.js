// The voice card: the talk button, the shell's voice events and the voice settings.
import { invoke, listen } from './bridge.js';
import { byId, setAttr, setChecked, setData, setShown, setText, setValue } from './dom.js';
import { errorText } from './mappings.js';
import { hotkeyNote, initialVoiceState, reduceVoice, voiceView } from './voice_state.js';
import { takeTranscript } from './wishes.js';

let voiceState = initialVoiceState();
// What holds a capture started here: 'mouse', or the key (' ' or 'Enter') held on the button.
let heldBy = null;

function show() {
  const view = voiceView(voiceState);
  setText(byId('voice-status'), view.statusText);
  const indicator = byId('voice-indicator');
  setData(indicator, 'phase', view.indicatorPhase);
  setText(byId('voice-indicator-text'), view.indicatorText);
  setShown(indicator, view.indicatorShown);
  const ptt = byId('voice-ptt');
  if (ptt.classList.contains('voice-ptt-active') !== view.pressed) {
    ptt.classList.toggle('voice-ptt-active', view.pressed);
  }
  setAttr(ptt, 'aria-pressed', view.pressed ? 'true' : 'false');
}

function apply(change) {
  voiceState = reduceVoice(voiceState, change);
  show();
}

export function showInitialVoiceState() {
  show();
}

export async function refreshVoiceSettings() {
  const settings = await invoke('get_voice_settings');
  if (!settings || typeof settings !== 'object') return;
  const hotkey = String(settings.hotkey ?? '');
  setValue(byId('voice-hotkey'), hotkey);
  const active = typeof settings.active_hotkey === 'string' ? settings.active_hotkey : null;
  setText(byId('voice-hotkey-note'), hotkeyNote(hotkey, active));
  setChecked(byId('voice-auto-send'), settings.auto_send === true);
  apply({ type: 'idle_hint', modelReady: settings.model_ready === true });
}

async function saveVoiceSettings() {
  await invoke('set_voice_hotkey', { hotkey: byId('voice-hotkey').value });
  await invoke('set_voice_auto_send', { enabled: byId('voice-auto-send').checked });
  await refreshVoiceSettings();
}

function beginHold(by) {
  heldBy = by;
  invoke('voice_ptt_begin').then(
    () => apply({ type: 'phase', phase: 'listening' }),
    (err) => apply({ type: 'error', raw: errorText(err) }),
  );
}

function endHold() {
  heldBy = null;
  invoke('voice_ptt_end').catch(() => {});
}

const isHoldKey = (e) => e.key === ' ' || e.key === 'Enter';

export function attachVoice() {
  const ptt = byId('voice-ptt');
  ptt.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || heldBy !== null) return;
    beginHold('mouse');
  });
  ptt.addEventListener('mouseup', (e) => {
    if (e.button !== 0 || (heldBy !== null && heldBy !== 'mouse')) return;
    endHold();
  });
  // Passing over the button must not stop a capture that the hot key or the game started.
  ptt.addEventListener('mouseleave', () => {
    if (heldBy === 'mouse') endHold();
  });
  // Held from the keyboard as with the mouse: the key's own repeats start nothing more.
  ptt.addEventListener('keydown', (e) => {
    if (!isHoldKey(e)) return;
    e.preventDefault();
    if (e.repeat || heldBy !== null) return;
    beginHold(e.key);
  });
  ptt.addEventListener('keyup', (e) => {
    if (!isHoldKey(e)) return;
    e.preventDefault();
    if (heldBy === e.key) endHold();
  });
  // The key's release never arrives once the focus has gone elsewhere.
  ptt.addEventListener('blur', () => {
    if (heldBy !== null && heldBy !== 'mouse') endHold();
  });
  byId('save-voice-settings').addEventListener('click', () =>
    saveVoiceSettings().catch(() => {}),
  );
}

export function listenToVoiceEvents() {
  listen('voice-phase', (phase) => apply({ type: 'phase', phase }));
  listen('voice-transcript-ready', (payload) => {
    const text = String(payload?.text ?? '');
    // The program made a wish of it already (the game's voice bar): it shows as sent.
    const queuedId = payload?.queued === true ? String(payload?.id ?? '') : null;
    apply({ type: queuedId !== null ? 'transcript_sent' : 'transcript_ready' });
    takeTranscript(text, { queuedId, autoSend: payload?.auto_send === true }).then((sent) => {
      if (sent && voiceState.phase === 'transcript_ready') apply({ type: 'transcript_sent' });
    });
  });
  listen('voice-error', (raw) => apply({ type: 'error', raw: errorText(raw) }));
  listen('voice-model-progress', (pct) => {
    if (typeof pct === 'number' && Number.isFinite(pct)) apply({ type: 'model_progress', pct });
  });
}
