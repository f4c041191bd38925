// Checking for, offering and installing updates through the shell's self-updater.
import { invoke } from './bridge.js';
import { byId } from './dom.js';
import { attachModal, setModalShown } from './modal.js';
import { updateErrorText } from './mappings.js';
import { PAGE_VERSION } from './version.js';
import { isNewerVersion } from './version_compare.js';

// Kept until the page closes; a later check that finds nothing newer leaves it.
let pendingUpdate = null;

/** Asks the updater for a newer version; a silent check shows neither "up to date" nor errors. */
export async function checkForUpdate({ manual }) {
  const status = byId('update-status');
  let update;
  try {
    update = await invoke('plugin:updater|check');
  } catch (err) {
    if (manual) status.textContent = updateErrorText('check', err);
    return;
  }
  if (update && typeof update.version === 'string' && isNewerVersion(update.version, PAGE_VERSION)) {
    pendingUpdate = update;
    byId('update-modal-text').textContent =
      `Update ${update.version} available. Install and restart?`;
    // The card, not a button: a child typing when it opens must not press Install by chance.
    setModalShown(byId('update-modal'), true, byId('update-modal-card'));
    return;
  }
  if (manual) status.textContent = "You're up to date.";
}

function later() {
  setModalShown(byId('update-modal'), false);
  if (pendingUpdate) {
    byId('update-status').textContent = `Update v${pendingUpdate.version} postponed.`;
  }
}

async function installNow() {
  setModalShown(byId('update-modal'), false);
  if (!pendingUpdate) return;
  const status = byId('update-status');
  status.textContent = `Downloading v${pendingUpdate.version}…`;
  try {
    // The event log goes up before the application goes away.
    await invoke('flush_log_upload');
  } catch {
    // Installing matters more than the last upload.
  }
  try {
    await invoke('plugin:updater|download_and_install');
    await invoke('plugin:process|restart');
  } catch (err) {
    status.textContent = updateErrorText('install', err);
  }
}

export function attachUpdates() {
  byId('check-update').addEventListener('click', () => checkForUpdate({ manual: true }));
  byId('update-install-now').addEventListener('click', () => installNow());
  byId('update-later').addEventListener('click', later);
  attachModal(byId('update-modal'), { onEscape: later });
}
