// The two dialogs over the page: while one is open the keyboard works in it alone, and the page
// behind takes neither focus nor clicks.
const FOCUSABLE = 'input, button, textarea, select, a[href], [tabindex]';
// Open dialogs, the latest last, each with the element that had the focus before it opened.
const openDialogs = [];

function focusables(modal) {
  return [...modal.querySelectorAll(FOCUSABLE)].filter(
    (element) => !element.disabled && element.tabIndex >= 0,
  );
}

function setPageInert(inert) {
  const main = document.querySelector('main');
  if (main.inert !== inert) main.inert = inert;
}

/** Tab and Shift+Tab go round the dialog's controls; a click beside the card keeps the focus. */
export function attachModal(modal, { onEscape = null } = {}) {
  modal.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && onEscape) {
      e.preventDefault();
      onEscape();
      return;
    }
    if (e.key !== 'Tab') return;
    const list = focusables(modal);
    if (list.length === 0) return;
    e.preventDefault();
    const at = list.indexOf(document.activeElement);
    let next = e.shiftKey ? list.length - 1 : 0;
    if (at >= 0) next = (at + (e.shiftKey ? -1 : 1) + list.length) % list.length;
    list[next].focus();
  });
  modal.addEventListener('mousedown', (e) => {
    if (e.target === modal) e.preventDefault();
  });
}

/**
 * Shows or hides a dialog. Opening it moves the focus to `first` (or its first control); closing
 * it gives the focus back to where it was. Unchanged, it touches nothing.
 */
export function setModalShown(modal, shown, first = null) {
  if (modal.hidden === !shown) return;
  modal.hidden = !shown;
  const at = openDialogs.findIndex((d) => d.modal === modal);
  if (shown) {
    if (at < 0) openDialogs.push({ modal, before: document.activeElement });
    setPageInert(true);
    (first ?? focusables(modal)[0])?.focus();
    return;
  }
  if (at < 0) return;
  const [{ before }] = openDialogs.splice(at, 1);
  setPageInert(openDialogs.length > 0);
  const top = openDialogs.at(-1);
  if (top) focusables(top.modal)[0]?.focus();
  else if (before && before.isConnected && before !== document.body) before.focus();
}
