// Each dot-separated part counts by its leading digits; parts without any are dropped.
function versionParts(version) {
  const parts = [];
  for (const piece of String(version).split('.')) {
    const digits = /^\d+/.exec(piece);
    if (digits) parts.push(digits[0].replace(/^0+(?=\d)/, ''));
  }
  return parts;
}

// Compared as digit strings so that long parts keep their exact value.
function compareParts(a, b) {
  if (a.length !== b.length) return a.length < b.length ? -1 : 1;
  return a === b ? 0 : a < b ? -1 : 1;
}

/** Whether `candidate` is a newer version than `current`; a missing part counts as 0. */
export function isNewerVersion(candidate, current) {
  const a = versionParts(candidate);
  const b = versionParts(current);
  for (let i = 0; i < Math.max(a.length, b.length); i++) {
    const order = compareParts(a[i] ?? '0', b[i] ?? '0');
    if (order !== 0) return order > 0;
  }
  return false;
}
