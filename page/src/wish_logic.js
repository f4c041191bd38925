// Rules of the wish card that need no page: the queue line, how a progress view is shown,
// and when the secondary buttons may be used.
import { NOT_CONNECTED_TEXT } from './mappings.js';

/** How long a wish may wait at the front of the queue before the mod counts as absent. */
export const QUEUE_PICKUP_MS = 15000;

/**
 * The status line for a wish that was accepted: `submitted` is {id, queuedAtMs},
 * `pending` the wish at the front of the queue (or null).
 */
export function queueLine(status, submitted, pending, nowMs) {
  if (!pending || !submitted || pending.id !== submitted.id) {
    return 'Dravex is working on your prompt…';
  }
  if (
    status.phase === 'bridge_disconnected' ||
    status.bridge_poll_fresh !== true ||
    nowMs - submitted.queuedAtMs > QUEUE_PICKUP_MS
  ) {
    return NOT_CONNECTED_TEXT;
  }
  return `Queued — waiting for Dravex to pick this up. Game: ${status.label}`;
}

/**
 * How one progress view is shown: `mode` is 'status_only' (final: text into the status line),
 * 'queue_status' (row shown, queue line kept) or 'progress_row' (row shown, status line emptied).
 */
export function displayPlan(view) {
  const stage = view.stage;
  const displayLine = String(view.display_line ?? '');
  let mode = 'progress_row';
  if (stage === 'finished' || stage === 'failed') mode = 'status_only';
  else if (stage === 'waiting_for_game') mode = 'queue_status';
  const message = String(view.message ?? '').trim();
  const finalText = stage === 'failed' && message !== '' ? message : displayLine;
  return { mode, displayLine, finalText };
}

/** A wish is being worked on from the moment it is sent until a final stage is seen. */
export function isBusy(sending, lastStage) {
  return sending || (lastStage != null && lastStage !== 'finished' && lastStage !== 'failed');
}

/** Which secondary buttons are usable: {retry, again}. */
export function secondaryButtons({ promptEnabled, busy, lastSubmitted, lastSuccessful }) {
  if (!promptEnabled || busy) return { retry: false, again: false };
  return { retry: lastSubmitted != null, again: lastSuccessful != null };
}

/** How long after an accepted send the same text counts as the same press (a double click). */
export const REPEAT_SEND_MS = 1000;

/**
 * Whether sending `text` now repeats the send `recent` ({text, atMs}, or null) that was just
 * accepted: the same text within REPEAT_SEND_MS. A clock that went back counts as a repeat too.
 */
export function isRepeatSend(text, recent, nowMs) {
  return recent != null && recent.text === text && nowMs - recent.atMs <= REPEAT_SEND_MS;
}
