// Texts from the back end and the updater, turned into words a child (or a parent) can act on.

/** An error object's message, a text unchanged, anything else converted to text. */
export function errorText(err) {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  if (err !== null && typeof err === 'object' && typeof err.message === 'string') return err.message;
  return String(err);
}

export const NOT_CONNECTED_TEXT =
  "Dravex isn't connected to the app. Restart Dravex, then check the Mods menu that Qwisp is enabled";

const CANNOT_SEND_PREFIX = 'cannot send prompt:';

/** The words shown for a refused wish. */
export function submitErrorText(err) {
  const text = errorText(err).trim();
  const lower = text.toLowerCase();
  if (text === '') return 'That did not send. Try again in a moment.';
  if (lower.includes('prompt is empty')) return 'Type what you want to see first.';
  if (lower.includes('queue lock')) return 'The app is busy. Wait a second and try again.';
  if (lower.startsWith(CANNOT_SEND_PREFIX)) {
    const label = text.slice(CANNOT_SEND_PREFIX.length).trim();
    return label || 'You cannot send a prompt right now. Check the game status above.';
  }
  if (lower.includes('not connected') || lower.includes('bridge')) return NOT_CONNECTED_TEXT;
  if (lower.includes('game not running')) return 'Start Dravex and load a level first.';
  if (lower.includes('load a level') || lower.includes('in menu')) {
    return 'Load into a level in Dravex first.';
  }
  // Stack traces and serialised objects mean nothing to a child.
  if (
    text.startsWith('{') ||
    text.includes('Error:') ||
    text.includes(' at ') ||
    text.startsWith('[object ')
  ) {
    return 'That did not send. Try again or ask a grown-up for help.';
  }
  return text;
}

/** The words shown for a voice error; the back end's events already carry the same words. */
export function voiceErrorText(raw) {
  const text = errorText(raw);
  const lower = text.toLowerCase();
  if (lower.startsWith('voice busy')) {
    return 'Still working on your last message — wait a moment, then hold to talk again';
  }
  if (
    lower === 'empty transcript' ||
    lower === 'no audio captured' ||
    lower.includes('microphone')
  ) {
    return 'Microphone is off or blocked: check Windows Settings > Privacy > Microphone';
  }
  if (lower.includes('whisper model not downloaded')) {
    return 'Speech model is not ready yet — hold to talk again after download finishes';
  }
  if (lower.includes('model download') || lower.includes('downloaded model failed sha-256')) {
    return 'Could not download the speech model: check your internet connection and try again';
  }
  return text;
}

const containsAny = (text, words) => words.some((w) => text.includes(w));

/** The words shown when checking for ('check') or installing ('install') an update failed. */
export function updateErrorText(kind, err) {
  const prefix = kind === 'install' ? 'Update download failed' : 'Update check failed';
  const lower = errorText(err).toLowerCase();
  // A broken secure connection can mention signatures too; it is still a connection problem.
  const secureTransport = containsAny(lower, ['certificate', 'tls', 'ssl']);
  if (
    !secureTransport &&
    containsAny(lower, ['signature', 'minisign', 'checksum', 'hash mismatch', 'unsigned', 'verify'])
  ) {
    return `${prefix} (invalid or unsigned release).`;
  }
  if (lower.includes('platform') && containsAny(lower, ['not found', 'unsupported'])) {
    return `${prefix} (bad update info from the server). Try again later.`;
  }
  if (
    kind === 'install' &&
    containsAny(lower, [
      'interrupt',
      'incomplete',
      'partial',
      'unexpected eof',
      'connection reset',
      'decoding response body',
    ])
  ) {
    return "Update download didn't finish. Check your connection and try again.";
  }
  if (
    secureTransport ||
    containsAny(lower, [
      'error sending request',
      'failed to fetch',
      'network',
      'dns',
      'connection refused',
      'connection reset',
      'timed out',
      'timeout',
      'offline',
      'not found',
      '404',
    ])
  ) {
    return 'Could not reach the update server. Check your connection and try again.';
  }
  if (containsAny(lower, ['json', 'parse', 'syntax', 'malformed', 'unexpected token'])) {
    return `${prefix} (bad update info from the server). Try again later.`;
  }
  return `${prefix}. Try again later.`;
}
