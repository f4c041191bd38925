import './style.css';
import { invoke, invokeAll } from './bridge.js';
import { byId, pauseAnimationsOffscreen, quietly, setData, setText } from './dom.js';
import { attachNotices, refreshRestartNotice, refreshSetupNotice } from './notices.js';
import { attachSettingsPanel, refreshApiKey } from './settings_panel.js';
import { attachUpdates, checkForUpdate } from './updates.js';
import { attachUploadPanel, refreshUploadStatus } from './upload_panel.js';
import { PAGE_VERSION } from './version.js';
import {
  attachVoice,
  listenToVoiceEvents,
  refreshVoiceSettings,
  showInitialVoiceState,
} from './voice.js';
import { attachWishes, mountChips, refreshProgress, setPromptEnabled } from './wishes.js';

const GAME_REFRESH_MS = 1000;
const SETUP_NOTICE_REFRESH_MS = 5000;
const UPLOAD_REFRESH_MS = 10000;

async function refreshGame() {
  // The tick's three reads travel in one message; their answers are used in the same order as
  // ever, and a readiness that fails still leaves the page as it was.
  const [statusCall, progressCall, restartCall] = invokeAll([
    ['get_game_ready_status'],
    ['get_active_prompt_progress'],
    ['get_mod_restart_notice'],
  ]);
  progressCall.catch(() => {});
  restartCall.catch(() => {});
  const status = await statusCall;
  if (!status || typeof status !== 'object') return;
  const line = byId('game-status');
  setText(line, String(status.label ?? ''));
  setData(line, 'phase', String(status.phase ?? ''));
  setPromptEnabled(status.prompt_enabled === true);
  await refreshProgress(status, progressCall);
  await refreshRestartNotice(restartCall);
}

attachSettingsPanel();
attachUploadPanel();
attachNotices();
attachUpdates();
attachWishes();
attachVoice();

listenToVoiceEvents();
pauseAnimationsOffscreen([...document.querySelectorAll('.spinner'), byId('voice-indicator')]);

showInitialVoiceState();
quietly(refreshVoiceSettings());

byId('app-version').textContent = `v${PAGE_VERSION}`;

quietly(refreshApiKey());
quietly(refreshUploadStatus());
mountChips();
quietly(refreshGame());
quietly(refreshSetupNotice());

// Plain intervals, not chained: a slow answer never delays the next tick.
setInterval(() => quietly(refreshGame()), GAME_REFRESH_MS);
setInterval(() => quietly(refreshSetupNotice()), SETUP_NOTICE_REFRESH_MS);
setInterval(() => quietly(refreshUploadStatus()), UPLOAD_REFRESH_MS);

quietly(checkForUpdate({ manual: false }));
