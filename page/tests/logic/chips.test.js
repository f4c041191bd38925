import assert from 'node:assert/strict';
import { test } from 'node:test';
import { ChipDeck, SUGGESTION_PROMPTS, shuffleInPlace } from '../../src/chips.js';

// A small deterministic source of numbers in [0, 1).
function seeded(seed) {
  let s = seed >>> 0;
  return () => {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

test('the pool holds the 36 prompts in their first-shown order', () => {
  assert.equal(SUGGESTION_PROMPTS.length, 36);
  assert.equal(new Set(SUGGESTION_PROMPTS).size, 36);
  assert.equal(SUGGESTION_PROMPTS[0], 'a super car doing a jump');
  assert.equal(SUGGESTION_PROMPTS[7], 'Make me a supercar doing a big jump off a ramp.');
  assert.equal(SUGGESTION_PROMPTS[35], 'cars raining from the sky');
});

test('a rotation shows every prompt once in nine sets, then reshuffles', () => {
  const deck = new ChipDeck(SUGGESTION_PROMPTS, 4, seeded(7));
  const seen = [...deck.visible()];
  for (let press = 1; press <= 8; press++) seen.push(...deck.step());
  assert.equal(seen.length, 36);
  assert.deepEqual([...seen].sort(), [...SUGGESTION_PROMPTS].sort());
  const firstRotation = [...deck.deck];
  const ninth = deck.step();
  assert.equal(deck.position, 0);
  assert.deepEqual(ninth, deck.deck.slice(0, 4));
  assert.notDeepEqual(deck.deck, firstRotation);
});

test('the shuffle swaps from the last place down and clamps bad random numbers', () => {
  // r = 0 every time rotates the list left by one.
  assert.deepEqual(shuffleInPlace(['a', 'b', 'c', 'd'], () => 0), ['b', 'c', 'd', 'a']);
  // Numbers at or past 1, or below 0, still pick a place inside the list.
  assert.deepEqual(shuffleInPlace(['a', 'b', 'c'], () => 1), ['a', 'b', 'c']);
  assert.deepEqual(shuffleInPlace(['a', 'b', 'c'], () => -3), ['b', 'c', 'a']);
});

test('the visible count must be a finite number of at least 1', () => {
  for (const bad of [0, 0.5, -1, NaN, Infinity, '4', undefined]) {
    assert.throws(() => new ChipDeck(SUGGESTION_PROMPTS, bad), {
      message: 'visibleCount must be at least 1',
    });
  }
  assert.equal(new ChipDeck(SUGGESTION_PROMPTS, 4.9).visible().length, 4);
  assert.equal(new ChipDeck(['a', 'b'], 10).visible().length, 2);
});
