// The wish card: sending, the status line, the progress row and the suggestion chips.
import { invoke } from './bridge.js';
import { ChipDeck, SUGGESTION_PROMPTS, VISIBLE_CHIPS } from './chips.js';
import { byId, setDisabled, setShown, setText } from './dom.js';
import { submitErrorText } from './mappings.js';
import { displayPlan, isBusy, queueLine, secondaryButtons } from './wish_logic.js';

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
};

const busy = () => isBusy(state.sending, state.lastStage);

function updateSecondaryButtons() {
  const usable = secondaryButtons({
    promptEnabled: state.promptEnabled,
    busy: busy(),
    lastSubmitted: state.lastSubmitted,
    lastSuccessful: state.lastSuccessful,
  });
  setDisabled(byId('retry-last-prompt'), !usable.retry);
  setDisabled(byId('do-that-again'), !usable.again);
}

export async function send(text) {
  const trimmed = String(text ?? '').trim();
  const box = byId('prompt');
  if (box.value !== trimmed) box.value = trimmed;
  const status = byId('prompt-status');

  state.sending = true;
  updateSecondaryButtons();
  try {
    const queued = await invoke('submit_desktop_prompt', { prompt: trimmed });
    if (trimmed) state.lastSubmitted = trimmed;
    state.lastStage = 'queued';
    state.submitted = { id: queued?.id, queuedAtMs: Date.now() };
    state.lastSuccessId = null;
    const ready = await invoke('get_game_ready_status');
    status.textContent = queueLine(ready, state.submitted, queued, Date.now());
  } catch (err) {
    status.textContent = submitErrorText(err);
  } finally {
    state.sending = false;
    updateSecondaryButtons();
  }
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
    chip.disabled = !state.chipsEnabled;
    chip.addEventListener('click', () => {
      if (state.sending) return;
      byId('prompt').value = prompt;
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
      if (state.sending) return;
      state.deck.step();
      renderChips();
    });
  }
  renderChips();
}

function setChipsEnabled(enabled) {
  state.chipsEnabled = enabled;
  for (const chip of byId('example-prompt-chips').querySelectorAll('button')) {
    setDisabled(chip, !enabled);
  }
  setDisabled(byId('shuffle-example-prompts'), !enabled);
}

/** Called by every game refresh with the readiness answer's `prompt_enabled`. */
export function setPromptEnabled(enabled) {
  state.promptEnabled = enabled;
  updateSecondaryButtons();
  setChipsEnabled(enabled);
}

export function attachWishes() {
  byId('send-prompt').addEventListener('click', () => {
    // A double click must not queue the wish twice.
    if (state.sending) return;
    send(byId('prompt').value);
  });
  byId('retry-last-prompt').addEventListener('click', () => {
    if (busy() || state.lastSubmitted === null) return;
    send(state.lastSubmitted);
  });
  byId('do-that-again').addEventListener('click', () => {
    if (busy() || state.lastSuccessful === null) return;
    send(state.lastSuccessful);
  });
}
