// The log-upload panel, its health line and the device-name modal.
import { invoke } from './bridge.js';
import { byId, setShown } from './dom.js';
import { healthLine, uploadStatusLine } from './upload_text.js';

export async function refreshUploadStatus() {
  const status = await invoke('get_log_upload_status');
  if (!status || typeof status !== 'object') return;

  const health = healthLine(status, Date.now());
  const healthElement = byId('upload-health');
  healthElement.textContent = health.text;
  healthElement.dataset.level = health.level;

  const enabled = byId('upload-enabled');
  enabled.checked = status.upload_enabled === true;
  enabled.disabled = status.device_token_configured !== true;

  byId('device-id').textContent = String(status.device_id ?? '');

  // Never overwrite a name while the parent is typing it.
  const nameInput = byId('device-name');
  if (status.device_name && document.activeElement !== nameInput) {
    nameInput.value = status.device_name;
  }

  setShown(byId('device-name-modal'), status.needs_device_name === true);
  byId('upload-status').textContent = uploadStatusLine(status);
}

async function saveDeviceName(inputId) {
  const input = byId(inputId);
  const name = input.value.trim();
  if (!name) return;
  await invoke('save_device_name', { name });
  input.value = '';
  setShown(byId('device-name-modal'), false);
  await refreshUploadStatus();
}

async function saveDeviceToken() {
  const input = byId('device-token');
  const token = input.value.trim();
  if (!token) return;
  await invoke('save_device_token', { token });
  input.value = '';
  await refreshUploadStatus();
}

async function setUploadEnabled(enabled) {
  await invoke('set_log_upload_enabled', { enabled });
  await refreshUploadStatus();
}

const swallow = () => {};

export function attachUploadPanel() {
  byId('save-device-name').addEventListener('click', () =>
    saveDeviceName('device-name').catch(swallow),
  );
  byId('save-device-name-modal').addEventListener('click', () =>
    saveDeviceName('device-name-modal-input').catch(swallow),
  );
  byId('save-device-token').addEventListener('click', () => saveDeviceToken().catch(swallow));
  byId('upload-enabled').addEventListener('change', (e) =>
    setUploadEnabled(e.target.checked).catch(swallow),
  );
  byId('open-log').addEventListener('click', () => invoke('open_log_folder').catch(swallow));
}
