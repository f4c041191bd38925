// The Windows shell's bridge script, taken from its C++ source, in headless Chromium against a
// stand-in for the web view's window.chrome.webview: it must run in the top document of our own
// origin only, relay the page's calls, split a list of replies per call and deliver events.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { launch } from './harness.js';

const SOURCE = fileURLToPath(
  new URL('../../../src/shell/win32/webview2/webview2_view_win.cpp', import.meta.url),
);

// What the web view gives every document: messages out recorded, messages in handed to the
// listeners the page's scripts added. Installed before the bridge, as the runtime's own object is.
function standInWebView() {
  const listeners = [];
  window.__sent = [];
  window.__heard = [];
  window.chrome = window.chrome || {};
  window.chrome.webview = {
    postMessage: (m) => window.__sent.push(m),
    addEventListener: (type, fn) => type === 'message' && listeners.push(fn),
  };
  window.__listeners = () => listeners.length;
  window.__deliver = (data) => listeners.forEach((fn) => fn({ data }));
  for (const kind of ['qwisp-reply', 'qwisp-event']) {
    document.addEventListener(kind, (e) => window.__heard.push([kind, e.detail]));
  }
}

const PAGES = {
  'http://qwisp.localhost/': '<iframe src="http://qwisp.localhost/frame.html"></iframe>',
  'http://qwisp.localhost/frame.html': 'frame',
  'http://qwisp.localhost:8080/': 'same host, another port',
  'http://elsewhere.test/': 'another origin',
};

let browser;
let context;

before(async () => {
  const source = await readFile(SOURCE, 'utf8');
  const script = source.match(/kBridgeScript = R"JS\(([\s\S]*?)\)JS"/)?.[1];
  assert.ok(script, 'the bridge script was not found in its source');
  browser = await launch();
  context = await browser.newContext();
  await context.route('**/*', (route) => {
    const body = PAGES[route.request().url()];
    if (body === undefined) return route.abort();
    return route.fulfill({ status: 200, contentType: 'text/html', body });
  });
  await context.addInitScript(standInWebView);
  await context.addInitScript({ content: script });
});

after(async () => {
  await browser?.close();
});

test('in the top document of our origin it relays calls, replies and events', async () => {
  const page = await context.newPage();
  try {
    await page.goto('http://qwisp.localhost/');
    const heard = await page.evaluate(() => {
      const invoke = (detail) =>
        document.dispatchEvent(new CustomEvent('qwisp-invoke', { detail }));
      invoke('{"id":1,"cmd":"a"}');
      invoke({ not: 'text' });
      window.__deliver({ reply: '[{"id":1,"ok":true,"value":2},{"id":2,"ok":false}]' });
      window.__deliver({ reply: '{"id":3,"ok":true}' });
      window.__deliver({ event: '{"event":"voice-phase","payload":"listening"}' });
      window.__deliver({ reply: 'not json' });
      window.__deliver('a bare string');
      window.__deliver(null);
      return { sent: window.__sent, heard: window.__heard };
    });
    assert.deepEqual(heard.sent, ['{"id":1,"cmd":"a"}']);
    assert.deepEqual(heard.heard, [
      ['qwisp-reply', '{"id":1,"ok":true,"value":2}'],
      ['qwisp-reply', '{"id":2,"ok":false}'],
      ['qwisp-reply', '{"id":3,"ok":true}'],
      ['qwisp-event', '{"event":"voice-phase","payload":"listening"}'],
    ]);
  } finally {
    await page.close();
  }
});

test('a frame, another port or another origin gets no bridge', async () => {
  const page = await context.newPage();
  try {
    await page.goto('http://qwisp.localhost/');
    const frame = page.frames().find((f) => f.url() === 'http://qwisp.localhost/frame.html');
    assert.ok(frame, 'the frame did not load');
    await frame.waitForLoadState();
    const targets = [['frame', frame]];
    for (const url of ['http://qwisp.localhost:8080/', 'http://elsewhere.test/']) {
      const other = await context.newPage();
      await other.goto(url);
      targets.push([url, other]);
    }
    for (const [name, target] of targets) {
      const seen = await target.evaluate(() => {
        document.dispatchEvent(new CustomEvent('qwisp-invoke', { detail: '{"id":1}' }));
        return { listeners: window.__listeners(), sent: window.__sent };
      });
      assert.deepEqual(seen, { listeners: 0, sent: [] }, name);
    }
    for (const [, target] of targets.slice(1)) await target.close();
  } finally {
    await page.close();
  }
});
