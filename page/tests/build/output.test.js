// The shell embeds exactly what the build writes, so its shape is part of the contract.
import assert from 'node:assert/strict';
import { readdir, readFile } from 'node:fs/promises';
import path from 'node:path';
import { after, test } from 'node:test';
import { buildPage, removeBuild } from '../dom/harness.js';

let dist;
after(() => dist && removeBuild(dist));

test('the build writes one page, one script and one style sheet, loaded from /assets/', async () => {
  dist = await buildPage();
  const files = (await readdir(dist, { recursive: true, withFileTypes: true }))
    .filter((e) => e.isFile())
    .map((e) => path.relative(dist, path.join(e.parentPath ?? e.path, e.name)))
    .sort();
  assert.equal(files.length, 3, files.join(', '));
  const [script, style] = [
    files.find((f) => /^assets\/index-[\w-]+\.js$/.test(f)),
    files.find((f) => /^assets\/index-[\w-]+\.css$/.test(f)),
  ];
  assert.ok(script && style && files.includes('index.html'), files.join(', '));

  const html = await readFile(path.join(dist, 'index.html'), 'utf8');
  assert.match(html, new RegExp(`<script type="module"[^>]* src="/${script}"></script>`));
  assert.match(html, new RegExp(`<link rel="stylesheet"[^>]* href="/${style}">`));
  const scripts = html.match(/<script\b[^>]*>/g);
  assert.equal(scripts.length, 1);
  assert.doesNotMatch(html, /\son[a-z]+=/i);

  const js = await readFile(path.join(dist, script), 'utf8');
  assert.match(js, /[`'"]0\.2\.654[`'"]/, 'the product version is built in');
  assert.doesNotMatch(js, /innerHTML|outerHTML|insertAdjacentHTML|document\.write/);
});
