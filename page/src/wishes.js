// The wish card: sending, the status line, the progress row and the suggestion chips.
import { invoke } from './bridge.js';
import { ChipDeck, SUGGESTION_PROMPTS, VISIBLE_CHIPS } from './chips.js';
import { byId, setAttr, setShown, setText } from './dom.js';
import { submitErrorText } from './mappings.js';
import { displayPlan, isBusy, isRepeatSend, queueLine, secondaryButtons } from './wish_logic.js';

const state = {
  lastSubmitted: null,
  lastSuccessful: null,
  promptEnabled: false,
  sending: false,
  submitted: null, // {id, queuedAtMs} of the last wish this page sent
  lastStage: null,
  lastSuccessId: null,
  chipsEnabled: true,
  deck: null,
  recentSend: null, // {text, atMs} of the last accepted send
  heard: null, // a transcript in the box that is already a wish, until the box is edited
};

// Controls that the refresh switches are marked unusable rather than disabled: disabling the
// control that has the keyboard focus throws the focus out of it, and the child's typing with it.
// Their handlers refuse what a disabled control would.
const isOff = (button) => button.getAttribute('aria-disabled') === 'true';
const setOff = (button, off) => setAttr(button, 'aria-disabled', off ? 'true' : 'false');

const busy = () => isBusy(state.sending, state.lastStage);

function updateSecondaryButtons() {
  const usable = secondaryButtons({
    promptEnabled: state.promptEnabled,
    busy: busy(),
    lastSubmitted: state.lastSubmitted,
    lastSuccessful: state.lastSuccessful,
  });
  setOff(byId('retry-last-prompt'), !usable.retry);
  setOff(byId('do-that-again'), !usable.again);
}

/** Takes an accepted wish as the page's own: the queue line follows it from here. */
async function accepted(trimmed, queued) {
  if (trimmed) state.lastSubmitted = trimmed;
  state.lastStage = 'queued';
  state.submitted = { id: queued?.id, queuedAtMs: Date.now() };
  state.lastSuccessId = null;
  updateSecondaryButtons();
  const ready = await invoke('get_game_ready_status');
  byId('prompt-status').textContent = queueLine(ready, state.submitted, queued, Date.now());
}

/** Sends a wish; resolves to true once the back end queued it. */
export async function send(text) {
  const trimmed = String(text ?? '').trim();
  // One press is one wish: the same text again right after it went through is the same press
  // (a double click), and the status line already shows it as sent.
  if (isRepeatSend(trimmed, state.recentSend, Date.now())) return false;
  const box = byId('prompt');
  if (box.value !== trimmed) {
    if (box.value.trim() !== trimmed) state.heard = null;
    box.value = trimmed;
  }

  state.sending = true;
  updateSecondaryButtons();
  let sent = false;
  try {
    const queued = await invoke('submit_desktop_prompt', { prompt: trimmed });
    sent = true;
    state.recentSend = { text: trimmed, atMs: Date.now() };
    await accepted(trimmed, queued);
  } catch (err) {
    byId('prompt-status').textContent = submitErrorText(err);
  } finally {
    state.sending = false;
    updateSecondaryButtons();
  }
  return sent;
}

/**
 * A transcript arrived: it fills the box. `queuedId` is the id of the wish the program already
 * made of it, or null. Resolves to true when the transcript is a wish by now (queued by the
 * program, or sent here because `autoSend` asked for it and the game was ready).
 */
export async function takeTranscript(text, { queuedId = null, autoSend = false } = {}) {
  const box = byId('prompt');
  if (box.value !== text) box.value = text;
  state.heard = null;
  const trimmed = text.trim();
  if (queuedId !== null) {
    state.heard = trimmed;
    try {
      await accepted(trimmed, { id: queuedId });
    } catch {
      // The next refresh writes the queue line.
    }
    return true;
  }
  if (!autoSend || !state.promptEnabled || state.sending) return false;
  const sent = await send(box.value);
  // Unless the child changed the box meanwhile, what it shows has gone.
  if (sent && box.value.trim() === trimmed) state.heard = trimmed;
  return sent;
}

function showProgress(view) {
  const plan = displayPlan(view);
  const row = byId('prompt-progress');
  const text = byId('prompt-progress-text');
  const spinner = row.querySelector('.spinner');
  if (plan.mode === 'status_only') {
    setShown(row, false);
    setText(text, '');
    setShown(spinner, false);
    setText(byId('prompt-status'), plan.finalText);
    return;
  }
  setText(text, plan.displayLine);
  setShown(spinner, true);
  setShown(row, true);
  if (plan.mode === 'progress_row') setText(byId('prompt-status'), '');
}

/**
 * Follows the latest progress and keeps the queue line current; `ready` is this tick's status,
 * `progressCall` its `get_active_prompt_progress` call when already made.
 */
export async function refreshProgress(ready, progressCall = invoke('get_active_prompt_progress')) {
  let view;
  try {
    view = await progressCall;
  } catch {
    return;
  }
  if (view && typeof view === 'object') {
    if (view.stage !== state.lastStage) {
      state.lastStage = view.stage;
      updateSecondaryButtons();
    }
    showProgress(view);
    if (view.stage === 'finished' && view.success === true && view.id !== state.lastSuccessId) {
      state.lastSuccessId = view.id;
      const prompt = String(view.prompt ?? '').trim();
      if (prompt) {
        state.lastSuccessful = prompt;
        updateSecondaryButtons();
      }
    }
  } else {
    setShown(byId('prompt-progress'), false);
    setText(byId('prompt-progress-text'), '');
    if (state.lastStage !== null) {
      state.lastStage = null;
      updateSecondaryButtons();
    }
  }

  if (!state.submitted) return;
  let pending;
  try {
    pending = await invoke('peek_pending_prompt');
  } catch {
    return;
  }
  const stage = state.lastStage;
  const status = byId('prompt-status');
  // Only a queue line may be refreshed; final texts and errors stay until replaced.
  if (
    (stage === null || stage === 'queued' || stage === 'waiting_for_game') &&
    (status.textContent === '' || status.textContent.startsWith('Queued'))
  ) {
    setText(status, queueLine(ready, state.submitted, pending, Date.now()));
  }
}

function renderChips() {
  const container = byId('example-prompt-chips');
  const chips = state.deck.visible().map((prompt) => {
    const chip = document.createElement('button');
    chip.type = 'button';
    chip.textContent = prompt;
    setOff(chip, !state.chipsEnabled);
    chip.addEventListener('click', () => {
      if (state.sending || isOff(chip)) return;
      send(prompt);
    });
    return chip;
  });
  container.replaceChildren(...chips);
}

/** Builds the deck and shows its first set; `random` is replaceable for tests of the order. */
export function mountChips(random = Math.random) {
  state.deck = new ChipDeck(SUGGESTION_PROMPTS, VISIBLE_CHIPS, random);
  const shuffle = byId('shuffle-example-prompts');
  if (shuffle.dataset.mounted !== '1') {
    shuffle.dataset.mounted = '1';
    shuffle.addEventListener('click', () => {
      if (state.sending || isOff(shuffle)) return;
      state.deck.step();
      renderChips();
    });
  }
  renderChips();
}

function setChipsEnabled(enabled) {
  state.chipsEnabled = enabled;
  for (const chip of byId('example-prompt-chips').querySelectorAll('button')) {
    setOff(chip, !enabled);
  }
  setOff(byId('shuffle-example-prompts'), !enabled);
}

/**
 * Called by every game refresh with the readiness answer's `prompt_enabled`. The box stays
 * editable whatever the game does; Send shows the state, and the back end refuses a wish that the
 * game cannot take, with words that say why.
 */
export function setPromptEnabled(enabled) {
  state.promptEnabled = enabled;
  setOff(byId('send-prompt'), !enabled);
  updateSecondaryButtons();
  setChipsEnabled(enabled);
}

export function attachWishes() {
  const box = byId('prompt');
  box.addEventListener('input', () => {
    state.heard = null;
  });
  byId('send-prompt').addEventListener('click', () => {
    // A press while the last one is still on its way is the same press.
    if (state.sending) return;
    // A transcript the program already made a wish of is not sent twice.
    if (state.heard !== null && box.value.trim() === state.heard) return;
    send(box.value);
  });
  const retry = byId('retry-last-prompt');
  retry.addEventListener('click', () => {
    if (busy() || isOff(retry) || state.lastSubmitted === null) return;
    send(state.lastSubmitted);
  });
  const again = byId('do-that-again');
  again.addEventListener('click', () => {
    if (busy() || isOff(again) || state.lastSuccessful === null) return;
    send(state.lastSuccessful);
  });
}
