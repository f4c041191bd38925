import assert from 'node:assert/strict';
import { test } from 'node:test';
import { ageText, healthLine, uploadStatusLine } from '../../src/upload_text.js';

const NOW = Date.parse('2025-06-01T12:00:00Z');
const minutesAgo = (m) => new Date(NOW - m * 60000).toISOString();

test('the age of the last upload in words', () => {
  const cases = [
    [null, 'never'],
    ['', 'never'],
    ['not a date', 'recently'],
    [minutesAgo(0.5), 'just now'],
    [minutesAgo(-5), 'just now'],
    [minutesAgo(1), '1 min ago'],
    [minutesAgo(59), '59 min ago'],
    [minutesAgo(59.99), '59 min ago'],
    [minutesAgo(60), '1 hour ago'],
    [minutesAgo(119), '1 hour ago'],
    [minutesAgo(120), '2 hours ago'],
    ['2025-06-01T11:00:00+00:00', '1 hour ago'],
  ];
  for (const [at, text] of cases) assert.equal(ageText(at, NOW), text, String(at));
});

const status = (over) => ({
  device_token_configured: true,
  upload_enabled: true,
  upload_endpoint: 'https://ingest.example/logs',
  device_id: 'dev-1',
  device_name: 'Sam’s PC',
  needs_device_name: false,
  state: 'idle',
  last_success_at: null,
  last_error: null,
  queued_entries: 3,
  uploaded_total: 0,
  ...over,
});

test('the health line by uploader state', () => {
  const cases = [
    [{ state: 'missing_token' }, "⚠ Logs aren't uploading: no device token (ask a parent)", 'warn'],
    [{ state: 'missing_device_name' }, "⚠ Logs aren't uploading: no device token (ask a parent)", 'warn'],
    [{ state: 'auth_rejected' }, '⚠ Logs rejected: device token not accepted', 'warn'],
    [{ state: 'offline', last_error: null }, 'Logs waiting to upload (3 queued), last error: network issue', 'error'],
    [{ state: 'backoff', last_error: '' }, 'Logs waiting to upload (3 queued), last error: network issue', 'error'],
    [{ state: 'backoff', last_error: 'HTTP 503' }, 'Logs waiting to upload (3 queued), last error: HTTP 503', 'error'],
    [{ state: 'idle', last_success_at: minutesAgo(2) }, 'Logs uploaded 2 min ago · 3 queued', 'ok'],
    [{ state: 'disabled' }, 'Logs uploaded never · 3 queued', 'ok'],
    [{ state: 'uploading', queued_entries: 0, last_success_at: 'x' }, 'Logs uploaded recently · 0 queued', 'ok'],
  ];
  for (const [over, text, level] of cases) {
    assert.deepEqual(healthLine(status(over), NOW), { text, level }, JSON.stringify(over));
  }
});

test('a long last error is cut to 120 characters in the health line only', () => {
  const longError = 'é'.repeat(100) + 'x'.repeat(100);
  const s = status({ state: 'backoff', last_error: longError });
  assert.equal(
    healthLine(s, NOW).text,
    `Logs waiting to upload (3 queued), last error: ${'é'.repeat(100)}${'x'.repeat(20)}`,
  );
  assert.equal(uploadStatusLine(s), `Sam’s PC → https://ingest.example/logs · last error: ${longError}`);
});

test('the status line says what is missing before where logs go', () => {
  assert.equal(uploadStatusLine(status({ device_name: '', device_token_configured: false })), 'Set a device name to enable uploads.');
  assert.equal(uploadStatusLine(status({ device_token_configured: false })), 'Save a device token to enable uploads.');
  assert.equal(uploadStatusLine(status({})), 'Sam’s PC → https://ingest.example/logs');
});
