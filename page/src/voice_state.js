// The voice card's state: one record, replaced as a whole on every change.
import { voiceErrorText } from './mappings.js';

export function modelHint(ready) {
  return ready
    ? 'Whisper model ready. Hold to talk or use your hotkey.'
    : 'Whisper model downloads on first voice use.';
}

export function initialVoiceState() {
  return {
    phase: 'idle',
    downloadPct: null,
    statusText: modelHint(false),
    modelReadyHint: false,
    lastError: null,
  };
}

const ACTIVE_PHASES = new Set(['listening', 'processing', 'downloading']);

/**
 * Changes: {type: 'idle_hint', modelReady}, {type: 'phase', phase}, {type: 'model_progress', pct},
 * {type: 'transcript_ready'}, {type: 'transcript_sent'}, {type: 'error', raw}.
 */
export function reduceVoice(state, change) {
  switch (change.type) {
    case 'idle_hint':
      // A settings refresh must not interrupt a recording or a download in progress.
      if (ACTIVE_PHASES.has(state.phase)) return { ...state, modelReadyHint: change.modelReady };
      return {
        phase: 'idle',
        downloadPct: null,
        statusText: modelHint(change.modelReady),
        modelReadyHint: change.modelReady,
        lastError: null,
      };
    case 'phase': {
      const listening = change.phase === 'listening';
      return {
        ...state,
        phase: listening ? 'listening' : 'processing',
        downloadPct: null,
        statusText: listening ? 'Listening…' : 'Processing speech…',
        lastError: null,
      };
    }
    case 'model_progress':
      return {
        ...state,
        phase: 'downloading',
        downloadPct: change.pct,
        statusText: `Downloading speech model… ${change.pct}%`,
        lastError: null,
      };
    case 'transcript_ready':
      return {
        ...state,
        phase: 'transcript_ready',
        downloadPct: null,
        statusText: 'Transcript ready — edit if needed, then Send.',
        lastError: null,
      };
    case 'transcript_sent':
      return {
        ...state,
        phase: 'transcript_sent',
        downloadPct: null,
        statusText: 'Heard you — sent to the game.',
        lastError: null,
      };
    case 'error':
      return {
        ...state,
        phase: 'error',
        downloadPct: null,
        statusText: voiceErrorText(change.raw),
        lastError: String(change.raw),
      };
    default:
      return state;
  }
}

/** What the card shows for a state. */
export function voiceView(state) {
  const active = ACTIVE_PHASES.has(state.phase);
  let indicatorText = 'Processing speech…';
  if (state.phase === 'listening') indicatorText = 'Listening…';
  else if (state.phase === 'downloading') indicatorText = 'Downloading model…';
  return {
    statusText: state.statusText,
    indicatorPhase: active ? state.phase : 'idle',
    indicatorText,
    indicatorShown: active,
    pressed: state.phase === 'listening',
  };
}

export const HOTKEYS = Object.freeze(['F8', 'F9', 'F10', 'F12']);

/**
 * What the parent is told about the hot key: `saved` as stored, `active` the key that listens now
 * (null when none does). The key is taken at start-up, so a change waits for the next start.
 */
export function hotkeyNote(saved, active) {
  const key = String(saved ?? '').trim().toUpperCase();
  if (key === '') return '';
  if (!HOTKEYS.includes(key)) {
    const still = active ? ` ${active} still works.` : '';
    return `${key} can't be the talk key: use F8, F9, F10 or F12.${still}`;
  }
  if (active && active !== key) {
    return `${key} starts working when Qwisp restarts; until then, use ${active}.`;
  }
  return '';
}
