import assert from 'node:assert/strict';
import { test } from 'node:test';
import { NOT_RUNNING, READY, openPage, setUpPageTests } from './harness.js';

const NOT_CONNECTED =
  "Dravex isn't connected to the app. Restart Dravex, then check the Mods menu that Qwisp is enabled";
const QUEUED_READY = 'Queued — waiting for Dravex to pick this up. Game: Ready';
const wish = { id: 'w1', prompt: 'make it rain cars', source: 'desktop' };
const view = (stage, over = {}) => ({
  id: 'w1',
  prompt: 'make it rain cars',
  stage,
  message: 'Working on it.',
  display_line: 'Working on it.',
  step_index: null,
  step_total: null,
  step_name: null,
  updated_at: '2025-06-01T12:00:00Z',
  success: null,
  ...over,
});

const env = setUpPageTests();

test('a trimmed wish is sent once and followed by the queue line and its 15 second rule', async () => {
  const p = await openPage(env.browser, env.dist, {
    submit_desktop_prompt: { hold: true },
    peek_pending_prompt: { value: wish },
  });
  try {
    await p.setValue('prompt', '  make it rain cars  ');
    // A double click while the first send is in flight must not queue the wish twice.
    await p.click('send-prompt');
    await p.click('send-prompt');
    assert.equal(await p.prop('prompt', 'value'), 'make it rain cars');
    assert.deepEqual((await p.calls('submit_desktop_prompt')).map((c) => c.args), [
      { prompt: 'make it rain cars' },
    ]);
    await p.release('submit_desktop_prompt', { value: wish });
    assert.equal(await p.text('prompt-status'), QUEUED_READY);
    assert.equal(await p.prop('prompt', 'value'), 'make it rain cars');

    await p.tick(15000);
    assert.equal(await p.text('prompt-status'), QUEUED_READY);
    await p.tick(1000);
    assert.equal(await p.text('prompt-status'), NOT_CONNECTED);
  } finally {
    await p.close();
  }
});

test('one press is one wish: a double click after a quick answer queues it once', async () => {
  const p = await openPage(env.browser, env.dist, { peek_pending_prompt: { value: wish } });
  const sent = async () => (await p.calls('submit_desktop_prompt')).map((c) => c.args.prompt);
  try {
    await p.setValue('prompt', 'make it rain cars');
    await p.page.dblclick('#send-prompt');
    await p.page.click('#send-prompt');
    assert.deepEqual(await sent(), ['make it rain cars']);
    assert.equal(await p.text('prompt-status'), QUEUED_READY);

    // Another text at once, or the same text a moment later, is a new wish.
    await p.setValue('prompt', 'flip a car');
    await p.page.click('#send-prompt');
    await p.tick(1001);
    await p.page.click('#send-prompt');
    assert.deepEqual(await sent(), ['make it rain cars', 'flip a car', 'flip a car']);
  } finally {
    await p.close();
  }
});

test('typing goes on into the box while the game flickers between ready and not', async () => {
  const p = await openPage(env.browser, env.dist);
  try {
    await p.page.focus('#prompt');
    const parts = ['make a b', 'ig jump ', 'over the ', 'ramp ', 'and flip it '];
    for (const [i, part] of parts.entries()) {
      await p.respond('get_game_ready_status', { value: i % 2 ? READY : NOT_RUNNING });
      await p.tick(1000);
      await p.page.keyboard.type(part);
      assert.equal(await p.focused(), 'prompt', part);
    }
    assert.equal(await p.prop('prompt', 'value'), parts.join(''));
    assert.deepEqual(await p.calls('submit_desktop_prompt'), []);
  } finally {
    await p.close();
  }
});

test('the progress row shows running steps, then the final line enables the secondary buttons', async () => {
  const p = await openPage(env.browser, env.dist, { peek_pending_prompt: { value: wish } });
  try {
    await p.setValue('prompt', 'make it rain cars');
    await p.click('send-prompt');
    assert.equal(await p.text('prompt-status'), QUEUED_READY);
    assert.equal(await p.off('retry-last-prompt'), true);

    await p.respond('get_active_prompt_progress', {
      value: view('running', {
        message: 'Running it in the game.',
        display_line: 'Running it in the game. (step 2 of 5: spawn)',
        step_index: 2,
        step_total: 5,
        step_name: 'spawn',
      }),
    });
    await p.respond('peek_pending_prompt', { value: null });
    await p.tick(1000);
    assert.equal(await p.hidden('prompt-progress'), false);
    assert.equal(await p.text('prompt-progress-text'), 'Running it in the game. (step 2 of 5: spawn)');
    assert.equal(await p.text('prompt-status'), '');
    assert.equal(await p.off('retry-last-prompt'), true);
    assert.equal(await p.off('do-that-again'), true);

    await p.respond('get_active_prompt_progress', {
      value: view('finished', { message: 'Done! Look!', display_line: 'Done! Look!', success: true }),
    });
    await p.tick(1000);
    assert.equal(await p.hidden('prompt-progress'), true);
    assert.equal(await p.text('prompt-progress-text'), '');
    assert.equal(await p.text('prompt-status'), 'Done! Look!');
    assert.equal(await p.off('retry-last-prompt'), false);
    assert.equal(await p.off('do-that-again'), false);

    // Do that again resends the finished wish, even after the box changed.
    await p.setValue('prompt', 'something else');
    await p.clearCalls();
    await p.click('do-that-again');
    assert.deepEqual((await p.calls('submit_desktop_prompt')).map((c) => c.args), [
      { prompt: 'make it rain cars' },
    ]);
    assert.equal(await p.prop('prompt', 'value'), 'make it rain cars');
    // The new send is busy until a final stage is seen again.
    assert.equal(await p.off('do-that-again'), true);

    // Not ready: both stay disabled even once nothing is busy.
    await p.respond('get_game_ready_status', { value: NOT_RUNNING });
    await p.tick(1000);
    assert.equal(await p.off('retry-last-prompt'), true);
    assert.equal(await p.off('do-that-again'), true);
  } finally {
    await p.close();
  }
});

test('a waiting wish keeps the queue line; a wish that left the queue is not rewritten', async () => {
  const p = await openPage(env.browser, env.dist, { peek_pending_prompt: { value: wish } });
  try {
    await p.click('send-prompt');
    await p.respond('get_active_prompt_progress', {
      value: view('waiting_for_game', { display_line: 'Waiting for the game.' }),
    });
    await p.tick(1000);
    assert.equal(await p.hidden('prompt-progress'), false);
    assert.equal(await p.text('prompt-progress-text'), 'Waiting for the game.');
    assert.equal(await p.text('prompt-status'), QUEUED_READY);

    await p.respond('peek_pending_prompt', { value: { ...wish, id: 'other' } });
    await p.tick(1000);
    assert.equal(await p.text('prompt-status'), 'Dravex is working on your prompt…');
    await p.respond('peek_pending_prompt', { value: wish });
    await p.tick(1000);
    assert.equal(await p.text('prompt-status'), 'Dravex is working on your prompt…');
  } finally {
    await p.close();
  }
});

test('refused sends show child-friendly words and change nothing else', async () => {
  const cases = [
    ['Cannot send prompt: In menu — load a level', 'In menu — load a level'],
    ['prompt is empty', 'Type what you want to see first.'],
    ['TypeError: cannot read x at line 3', 'That did not send. Try again or ask a grown-up for help.'],
  ];
  const p = await openPage(env.browser, env.dist);
  try {
    for (const [error, shown] of cases) {
      await p.respond('submit_desktop_prompt', { error });
      await p.click('send-prompt');
      assert.equal(await p.text('prompt-status'), shown, error);
    }
    // Nothing was accepted: nothing to retry, and no queue polling.
    assert.equal(await p.off('retry-last-prompt'), true);
    await p.tick(1000);
    assert.deepEqual(await p.calls('peek_pending_prompt'), []);
  } finally {
    await p.close();
  }
});

test('a failed wish shows its own message; texts from the mod stay text', async () => {
  const p = await openPage(env.browser, env.dist);
  try {
    const markup = '<img src=x onerror="window.__owned=1">';
    await p.respond('get_active_prompt_progress', {
      value: view('planning', { display_line: markup }),
    });
    await p.tick(1000);
    assert.equal(await p.text('prompt-progress-text'), markup);
    await p.respond('get_active_prompt_progress', {
      value: view('failed', { message: `  ${markup}  `, display_line: 'x' }),
    });
    await p.tick(1000);
    assert.equal(await p.text('prompt-status'), markup);
    assert.equal(await p.page.evaluate(() => document.querySelectorAll('img').length), 0);

    await p.respond('get_active_prompt_progress', {
      value: view('failed', { message: '   ', display_line: 'That one broke.' }),
    });
    await p.tick(1000);
    assert.equal(await p.text('prompt-status'), 'That one broke.');
  } finally {
    await p.close();
  }
});

test('chips send their prompt and shuffle to new ideas, but not during a send', async () => {
  const p = await openPage(env.browser, env.dist, { submit_desktop_prompt: { hold: true } });
  try {
    const first = await p.chips();
    assert.equal(first.length, 4);
    await p.page.click('#shuffle-example-prompts');
    const second = await p.chips();
    assert.equal(second.length, 4);
    assert.equal(second.filter((c) => first.some((f) => f.text === c.text)).length, 0);
    assert.equal(await p.attr('shuffle-example-prompts', 'data-mounted'), '1');

    await p.page.click('#example-prompt-chips button >> nth=1');
    assert.equal(await p.prop('prompt', 'value'), second[1].text);
    assert.deepEqual((await p.calls('submit_desktop_prompt')).map((c) => c.args), [
      { prompt: second[1].text },
    ]);
    // While that send is in flight, chips and shuffle do nothing.
    await p.page.click('#example-prompt-chips button >> nth=2');
    await p.page.click('#shuffle-example-prompts');
    assert.equal((await p.calls('submit_desktop_prompt')).length, 1);
    assert.deepEqual(await p.chips(), second);
  } finally {
    await p.close();
  }
});

test('the spinner pauses while it is out of view and turns again once scrolled into view', async () => {
  const p = await openPage(env.browser, env.dist, {
    get_game_ready_status: { value: READY },
    get_active_prompt_progress: { value: view('waiting_for_game') },
  });
  const spinnerIs = (state) =>
    p.page.waitForFunction(
      (s) =>
        getComputedStyle(document.querySelector('#prompt-progress .spinner'))
          .animationPlayState === s,
      state,
      { timeout: 20000 },
    );
  try {
    // A window too short for the wish card: the progress row is below the fold.
    await p.page.setViewportSize({ width: 720, height: 300 });
    await p.tick(1000);
    assert.equal(await p.hidden('prompt-progress'), false);
    await spinnerIs('paused');
    await p.page.evaluate(() => document.getElementById('prompt-progress').scrollIntoView());
    await spinnerIs('running');
  } finally {
    await p.close();
  }
});
