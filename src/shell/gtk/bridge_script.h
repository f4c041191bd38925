#pragma once
// The page's end of the bridge, injected into an isolated world of the top frame; the window
// benchmark's peer injects the same script.

namespace shell {

// The isolated world of the bridge and its one message handler.
inline constexpr const char* kBridgeWorld = "qwisp-bridge";
inline constexpr const char* kBridgeHandler = "qwisp";

// Runs in the isolated world of the top frame. Only strings cross worlds, so every message is
// JSON text; the handler's answer is already the reply the page expects.
inline constexpr const char* kBridgeScript = R"JS((() => {
  const handler = window.webkit.messageHandlers.qwisp;
  const answer = (detail) =>
    document.dispatchEvent(new CustomEvent('qwisp-reply', { detail }));
  document.addEventListener('qwisp-invoke', (event) => {
    const detail = event.detail;
    if (typeof detail !== 'string') return;
    let ids = null, list = false;
    try {
      const call = JSON.parse(detail);
      list = Array.isArray(call);
      ids = list ? call.map((c) => (c !== null && typeof c === 'object' ? c.id : null)) : [call.id];
    } catch (_) { return; }
    handler.postMessage(detail).then(
      (reply) => {
        if (!list) return answer(String(reply));
        for (const one of JSON.parse(String(reply))) answer(JSON.stringify(one));
      },
      (error) => {
        for (const id of ids) answer(JSON.stringify({ id, ok: false, error: String(error && error.message || error) }));
      });
  });
})();)JS";

}  // namespace shell
