// The page talks to the shell through DOM events whose detail is a JSON string, because
// only strings cross the web view's script worlds.

let nextId = 1;
const pending = new Map();
const listeners = new Map();

function parse(detail) {
  if (typeof detail !== 'string') return null;
  try {
    const msg = JSON.parse(detail);
    return msg && typeof msg === 'object' ? msg : null;
  } catch {
    return null;
  }
}

document.addEventListener('qwisp-reply', (e) => {
  const msg = parse(e.detail);
  if (!msg) return;
  const call = pending.get(msg.id);
  if (!call) return;
  pending.delete(msg.id);
  if (msg.ok) call.resolve(msg.value === undefined ? null : msg.value);
  else call.reject(msg.error === undefined ? 'unknown error' : msg.error);
});

document.addEventListener('qwisp-event', (e) => {
  const msg = parse(e.detail);
  if (!msg || typeof msg.event !== 'string') return;
  const handlers = listeners.get(msg.event);
  if (!handlers) return;
  for (const handler of [...handlers]) {
    try {
      handler(msg.payload);
    } catch (err) {
      console.error(err);
    }
  }
});

/** Calls a shell command; resolves with its value, rejects with its error text. */
export function invoke(cmd, args = {}) {
  return new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    document.dispatchEvent(
      new CustomEvent('qwisp-invoke', { detail: JSON.stringify({ id, cmd, args }) }),
    );
  });
}

/**
 * Calls several commands in one message, as `[[cmd, args], ...]`: the shell runs them in this
 * order and answers them together, which spares a round trip per call. One promise per call.
 */
export function invokeAll(calls) {
  const messages = calls.map(([cmd, args = {}]) => ({ id: nextId++, cmd, args }));
  const promises = messages.map(
    ({ id }) => new Promise((resolve, reject) => pending.set(id, { resolve, reject })),
  );
  document.dispatchEvent(
    new CustomEvent('qwisp-invoke', { detail: JSON.stringify(messages) }),
  );
  return promises;
}

/** Subscribes to a shell event; returns the function that unsubscribes. */
export function listen(event, handler) {
  let handlers = listeners.get(event);
  if (!handlers) {
    handlers = new Set();
    listeners.set(event, handlers);
  }
  handlers.add(handler);
  return () => handlers.delete(handler);
}
