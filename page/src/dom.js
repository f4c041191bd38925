export const byId = (id) => document.getElementById(id);

export function setShown(element, shown) {
  element.hidden = !shown;
}

/** Runs a refresh without letting a rejected command surface; the next tick tries again. */
export function quietly(promise) {
  promise.catch(() => {});
}
