import assert from 'node:assert/strict';
import { test } from 'node:test';
import { isNewerVersion } from '../../src/version_compare.js';

test('a candidate is newer only when its first differing part is larger', () => {
  const cases = [
    ['0.2.700', '0.2.654', true],
    ['0.3', '0.2.654', true],
    ['1.0.0', '0.2.654', true],
    ['0.2.654', '0.2.654', false],
    ['0.2.654.0', '0.2.654', false],
    ['0.2.654.1', '0.2.654', true],
    ['0.2.99', '0.2.654', false],
    ['0.2.1000', '0.2.654', true],
    ['0.2.655-beta', '0.2.654', true],
    ['0.2.0654', '0.2.654', false],
    ['0.2.x.655', '0.2.654', true], // the part without digits is dropped
    ['', '0.2.654', false],
    ['99999999999999999999.0', '99999999999999999998.9', true],
  ];
  for (const [candidate, current, newer] of cases) {
    assert.equal(isNewerVersion(candidate, current), newer, `${candidate} vs ${current}`);
  }
});
