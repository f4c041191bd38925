// The voice card: the talk button, the shell's voice events and the voice settings.
import { invoke, listen } from './bridge.js';
import { byId, setAttr, setChecked, setData, setShown, setText, setValue } from './dom.js';
import { errorText } from './mappings.js';
import { initialVoiceState, reduceVoice, voiceView } from './voice_state.js';

let voiceState = initialVoiceState();
// Set while the mouse button that started a capture here is still down.
let heldByButton = false;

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
  setValue(byId('voice-hotkey'), String(settings.hotkey ?? ''));
  setChecked(byId('voice-auto-send'), settings.auto_send === true);
  apply({ type: 'idle_hint', modelReady: settings.model_ready === true });
}

async function saveVoiceSettings() {
  await invoke('set_voice_hotkey', { hotkey: byId('voice-hotkey').value });
  await invoke('set_voice_auto_send', { enabled: byId('voice-auto-send').checked });
  await refreshVoiceSettings();
}

function endCapture() {
  heldByButton = false;
  invoke('voice_ptt_end').catch(() => {});
}

export function attachVoice() {
  const ptt = byId('voice-ptt');
  ptt.addEventListener('mousedown', (e) => {
    if (e.button !== 0) return;
    heldByButton = true;
    invoke('voice_ptt_begin').then(
      () => apply({ type: 'phase', phase: 'listening' }),
      (err) => apply({ type: 'error', raw: errorText(err) }),
    );
  });
  ptt.addEventListener('mouseup', (e) => {
    if (e.button !== 0) return;
    endCapture();
  });
  // Passing over the button must not stop a capture that the hot key or the game started.
  ptt.addEventListener('mouseleave', () => {
    if (heldByButton) endCapture();
  });
  byId('save-voice-settings').addEventListener('click', () =>
    saveVoiceSettings().catch(() => {}),
  );
}

export function listenToVoiceEvents() {
  listen('voice-phase', (phase) => apply({ type: 'phase', phase }));
  listen('voice-transcript-ready', (payload) => {
    byId('prompt').value = String(payload?.text ?? '');
    apply({ type: 'transcript_ready' });
    const send = byId('send-prompt');
    // A disabled button leaves the transcript waiting in the box.
    if (payload?.auto_send === true && !send.disabled) send.click();
  });
  listen('voice-error', (raw) => apply({ type: 'error', raw: errorText(raw) }));
  listen('voice-model-progress', (pct) => {
    if (typeof pct === 'number' && Number.isFinite(pct)) apply({ type: 'model_progress', pct });
  });
}
