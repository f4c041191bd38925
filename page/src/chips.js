// Suggestion chips: a shuffled deck shown a few at a time, so that a child sees every idea
// once before any comes back.

export const SUGGESTION_PROMPTS = Object.freeze([
  'a super car doing a jump',
  'sick jump over the ramp',
  'mega ramp jump go fast',
  'make a ramp jump with a sports car',
  'jump the metal ramp',
  'do a huge ramp jump',
  'fly through the air off a ramp',
  'Make me a supercar doing a big jump off a ramp.',
  'pls make my car jump a ramp',
  'go jump off the biggest ramp ever',
  'lets go do a sick ramp jump bro',
  'super fast ramp jump',
  'traffic jam crash on the highway',
  'pileup crash lots of cars',
  'cars crash in a traffic jam',
  'slow motion crash impact',
  'slow motion impact',
  'flip crash stunt',
  'flip a car',
  'flip crash on the highway',
  'barrel roll the car',
  'do a barrel roll stunt',
  'big barrel roll flip',
  'roll the car like a barrel',
  'make cones fall on that car',
  'spawn 50 cones',
  'rain traffic cones everywhere',
  'pile of cars tower',
  'stack 6 cars on top of each other into a tower',
  'tower of cars stack',
  'bowling pins crash',
  'strike the bowling pins',
  'knock over bowling pins with a car',
  'It rains cars and trucks of every variety non-stop for a minute',
  'make it rain cars',
  'cars raining from the sky',
]);

export const VISIBLE_CHIPS = 4;

/** Fisher–Yates in place; `random` returns numbers in [0, 1). */
export function shuffleInPlace(items, random) {
  for (let n = items.length - 1; n >= 1; n--) {
    const r = Math.min(n, Math.max(0, Math.floor(random() * (n + 1))));
    [items[n], items[r]] = [items[r], items[n]];
  }
  return items;
}

export class ChipDeck {
  constructor(pool, visibleCount, random = Math.random) {
    if (typeof visibleCount !== 'number' || !Number.isFinite(visibleCount) || visibleCount < 1) {
      throw new Error('visibleCount must be at least 1');
    }
    this.pool = [...pool];
    this.count = Math.max(1, Math.min(Math.floor(visibleCount), this.pool.length));
    this.random = random;
    this.rotate();
  }

  rotate() {
    this.deck = shuffleInPlace([...this.pool], this.random);
    this.position = 0;
  }

  /** The prompts on show now. */
  visible() {
    return this.deck.slice(this.position, this.position + this.count);
  }

  /** Moves to the next set, reshuffling once the deck is used up; returns the new set. */
  step() {
    const next = this.position + this.count;
    if (next >= this.deck.length) this.rotate();
    else this.position = next;
    return this.visible();
  }
}
