// The two panel toggles and the API-key panel.
import { invoke } from './bridge.js';
import { byId, setAttr, setShown, setText } from './dom.js';
import { errorText } from './mappings.js';

function setPanel(button, panel, visible) {
  setShown(panel, visible);
  setAttr(button, 'aria-expanded', visible ? 'true' : 'false');
}

function attachToggle(buttonId, panelId) {
  const button = byId(buttonId);
  const panel = byId(panelId);
  button.addEventListener('click', () => setPanel(button, panel, panel.hidden));
}

export async function refreshApiKey() {
  const configured = (await invoke('get_api_key_configured')) === true;
  setText(byId('key-status'), configured ? 'Key saved.' : 'No key saved yet.');
  // Without a key the page opens with the key form in view.
  setPanel(byId('toggle-settings'), byId('settings-panel'), !configured);
  setShown(byId('key-saved-note'), configured);
}

async function saveKey() {
  const input = byId('api-key');
  const key = input.value.trim();
  if (!key) return;
  try {
    await invoke('save_api_key', { key });
  } catch (err) {
    // The key stays in the box so the parent can try again once the store answers.
    setText(byId('key-error'), `The key was not saved: ${errorText(err)}`);
    return;
  }
  setText(byId('key-error'), '');
  input.value = '';
  await refreshApiKey();
}

export function attachSettingsPanel() {
  attachToggle('toggle-settings', 'settings-panel');
  attachToggle('toggle-logging', 'logging-panel');
  byId('save-key').addEventListener('click', () => saveKey().catch(() => {}));
}
