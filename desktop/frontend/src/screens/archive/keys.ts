// Keyboard shortcuts of the archive screens are ignored while the user types.
export function isTextTarget(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || typeof el.closest !== "function") return false;
  if (el.closest("textarea, select, [contenteditable]:not([contenteditable='false'])")) return true;
  const input = el.closest("input");
  if (!input) return false;
  const type = (input.getAttribute("type") ?? "text").toLowerCase();
  return !["checkbox", "radio", "button", "submit", "reset", "file", "range", "color"].includes(type);
}

/** True while a modal dialog or a menu is open; list shortcuts wait until it closes. */
export function overlayOpen(): boolean {
  return document.querySelector('[role="dialog"], [role="menu"]') !== null;
}
