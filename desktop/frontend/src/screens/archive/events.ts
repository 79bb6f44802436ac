// Tells the archive's panes that new log records were applied, so their lists
// follow changes made by other devices and by background work.
import { useEffect, useRef } from "react";

type Listener = () => void;

const listeners = new Set<Listener>();

export function onArchiveChange(fn: Listener): () => void {
  listeners.add(fn);
  return () => {
    listeners.delete(fn);
  };
}

export function emitArchiveChange(): void {
  for (const fn of Array.from(listeners)) fn();
}

/** Calls `fn` (the latest one given) whenever the archive changed. */
export function useArchiveChange(fn: Listener): void {
  const ref = useRef(fn);
  ref.current = fn;
  useEffect(() => onArchiveChange(() => ref.current()), []);
}
