export const byId = (id) => document.getElementById(id);

// The refreshes run every second with mostly unchanged answers. Every write to the DOM, even of
// the value already there, costs the web view a style pass and a repaint, so each setter writes
// only a value that differs.

export function setShown(element, shown) {
  if (element.hidden !== !shown) element.hidden = !shown;
}

export function setText(element, text) {
  if (element.textContent !== text) element.textContent = text;
}

export function setDisabled(element, disabled) {
  if (element.disabled !== disabled) element.disabled = disabled;
}

export function setChecked(element, checked) {
  if (element.checked !== checked) element.checked = checked;
}

export function setValue(element, value) {
  if (element.value !== value) element.value = value;
}

export function setData(element, key, value) {
  if (element.dataset[key] !== value) element.dataset[key] = value;
}

export function setAttr(element, name, value) {
  if (element.getAttribute(name) !== value) element.setAttribute(name, value);
}

/** Runs a refresh without letting a rejected command surface; the next tick tries again. */
export function quietly(promise) {
  promise.catch(() => {});
}

/**
 * Marks each element with the class `offscreen` while none of it is in the viewport, where the
 * style sheet pauses its animation: the web view would otherwise redraw an animation that nobody
 * can see at the display's frame rate. In view again, it turns as before.
 */
export function pauseAnimationsOffscreen(elements) {
  if (typeof IntersectionObserver !== 'function') return;
  const observer = new IntersectionObserver((entries) => {
    for (const entry of entries) {
      entry.target.classList.toggle('offscreen', !entry.isIntersecting);
    }
  });
  for (const element of elements) observer.observe(element);
}
