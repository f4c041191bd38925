// The log-upload panel's texts, from one `get_log_upload_status` answer.

/** How long ago the last upload succeeded, in words, at page time `nowMs`. */
export function ageText(lastSuccessAt, nowMs) {
  if (lastSuccessAt === null || lastSuccessAt === undefined || lastSuccessAt === '') return 'never';
  const then = Date.parse(lastSuccessAt);
  if (Number.isNaN(then)) return 'recently';
  const minutes = Math.floor((nowMs - then) / 60000);
  if (minutes < 1) return 'just now';
  if (minutes === 1) return '1 min ago';
  if (minutes < 60) return `${minutes} min ago`;
  const hours = Math.floor(minutes / 60);
  return hours === 1 ? '1 hour ago' : `${hours} hours ago`;
}

const firstChars = (text, n) => Array.from(text).slice(0, n).join('');

/** The health line and its level: "warn" when a parent must act, "error" while uploads fail, else "ok". */
export function healthLine(status, nowMs) {
  const state = status.state;
  if (state === 'missing_token' || state === 'missing_device_name') {
    return { text: "⚠ Logs aren't uploading: no device token (ask a parent)", level: 'warn' };
  }
  if (state === 'auth_rejected') {
    return { text: '⚠ Logs rejected: device token not accepted', level: 'warn' };
  }
  if (state === 'backoff' || state === 'offline') {
    const error = status.last_error ? firstChars(String(status.last_error), 120) : 'network issue';
    return {
      text: `Logs waiting to upload (${status.queued_entries} queued), last error: ${error}`,
      level: 'error',
    };
  }
  const age = ageText(status.last_success_at, nowMs);
  return { text: `Logs uploaded ${age} · ${status.queued_entries} queued`, level: 'ok' };
}

/** The panel's status line: what is missing, or where the logs go. */
export function uploadStatusLine(status) {
  if (!status.device_name) return 'Set a device name to enable uploads.';
  if (status.device_token_configured !== true) return 'Save a device token to enable uploads.';
  const error = status.last_error ? ` · last error: ${status.last_error}` : '';
  return `${status.device_name} → ${status.upload_endpoint}${error}`;
}
