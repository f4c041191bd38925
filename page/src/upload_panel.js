// The log-upload panel, its health line and the device-name modal.
import { invoke } from './bridge.js';
import { byId, setChecked, setData, setDisabled, setText, setValue } from './dom.js';
import { attachModal, setModalShown } from './modal.js';
import { errorText } from './mappings.js';
import { healthLine, uploadStatusLine } from './upload_text.js';

const showNameModal = (shown) =>
  setModalShown(byId('device-name-modal'), shown, byId('device-name-modal-input'));

export async function refreshUploadStatus() {
  const status = await invoke('get_log_upload_status');
  if (!status || typeof status !== 'object') return;

  const health = healthLine(status, Date.now());
  const healthElement = byId('upload-health');
  setText(healthElement, health.text);
  setData(healthElement, 'level', health.level);

  const enabled = byId('upload-enabled');
  setChecked(enabled, status.upload_enabled === true);
  setDisabled(enabled, status.device_token_configured !== true);

  setText(byId('device-id'), String(status.device_id ?? ''));

  // Never overwrite a name while the parent is typing it.
  const nameInput = byId('device-name');
  if (status.device_name && document.activeElement !== nameInput) {
    setValue(nameInput, status.device_name);
  }

  showNameModal(status.needs_device_name === true);
  setText(byId('upload-status'), uploadStatusLine(status));
}

async function saveDeviceName(inputId) {
  const input = byId(inputId);
  const name = input.value.trim();
  if (!name) return;
  await invoke('save_device_name', { name });
  input.value = '';
  showNameModal(false);
  await refreshUploadStatus();
}

async function saveDeviceToken() {
  const input = byId('device-token');
  const token = input.value.trim();
  if (!token) return;
  try {
    await invoke('save_device_token', { token });
  } catch (err) {
    setText(byId('token-status'), `The token was not saved: ${errorText(err)}`);
    return;
  }
  setText(byId('token-status'), '');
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
  const saveFromModal = () => saveDeviceName('device-name-modal-input').catch(swallow);
  byId('save-device-name-modal').addEventListener('click', saveFromModal);
  byId('device-name-modal-input').addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' || e.isComposing) return;
    e.preventDefault();
    saveFromModal();
  });
  attachModal(byId('device-name-modal'));
  byId('save-device-token').addEventListener('click', () => saveDeviceToken().catch(swallow));
  byId('upload-enabled').addEventListener('change', (e) =>
    setUploadEnabled(e.target.checked).catch(swallow),
  );
  byId('open-log').addEventListener('click', () => invoke('open_log_folder').catch(swallow));
}
