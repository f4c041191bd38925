// The mod's setup and restart notices.
import { invoke } from './bridge.js';
import { byId, setShown, setText } from './dom.js';

export async function refreshSetupNotice() {
  let notice = null;
  try {
    notice = await invoke('get_mod_setup_notice');
  } catch {
    // Counts as no notice.
  }
  const element = byId('mod-setup-notice');
  if (typeof notice === 'string' && notice.trim() !== '') {
    setText(element, notice);
    setShown(element, true);
  } else {
    setShown(element, false);
  }
}

/** `noticeCall`: this refresh's `get_mod_restart_notice` call when already made. */
export async function refreshRestartNotice(noticeCall = invoke('get_mod_restart_notice')) {
  const notice = await noticeCall;
  const element = byId('mod-restart-notice');
  const shown = typeof notice === 'string' && notice !== '';
  if (shown) setText(element, notice);
  setShown(element, shown);
  setShown(byId('dismiss-mod-restart'), shown);
}

async function dismissRestartNotice() {
  await invoke('dismiss_mod_restart_notice');
  await refreshRestartNotice();
}

export function attachNotices() {
  byId('dismiss-mod-restart').addEventListener('click', () =>
    dismissRestartNotice().catch(() => {}),
  );
}
