// The busy flag and error line of a screen's action: set busy, clear the error, run,
// keep the failure's text, clear busy. One place for what every form and button did.
import { useCallback, useRef, useState } from "react";
import { useT } from "../i18n";
import { errorText } from "../lib/api";

export interface ActionOptions {
  /** Where a failure's text goes instead of the action's own `error` (a toast, a parent's line). */
  onError?: (text: string, err: unknown) => void;
  /** The text of a failure; the error's own text (or the generic one) when not given. */
  text?: (err: unknown) => string;
}

export interface ActionHooks {
  setRunning: (key: string | null) => void;
  setError: (text: string) => void;
}

/**
 * Runs `fn` as action `key`: running while it goes, the error cleared first and set to
 * the failure's text after. Answers whether `fn` succeeded; it never rejects.
 */
export async function runAction(
  fn: () => Promise<void>,
  key: string,
  hooks: ActionHooks,
  options: ActionOptions & { fallback: () => string },
): Promise<boolean> {
  hooks.setRunning(key);
  if (!options.onError) hooks.setError("");
  try {
    await fn();
    return true;
  } catch (err) {
    const text = options.text ? options.text(err) : errorText(err, options.fallback());
    if (options.onError) options.onError(text, err);
    else hooks.setError(text);
    return false;
  } finally {
    hooks.setRunning(null);
  }
}

/**
 * A screen's action state: `run(fn, key?)` runs `fn` under `busy` (and `running` ===
 * key, for a row of buttons of which one spins), with `error` holding the failure's text.
 */
export function useAction(options: ActionOptions = {}) {
  const t = useT();
  const [running, setRunning] = useState<string | null>(null);
  const [error, setError] = useState("");
  // The latest options, so a caller may pass a new object each render.
  const opts = useRef(options);
  opts.current = options;
  const run = useCallback(
    (fn: () => Promise<void>, key = "") =>
      runAction(fn, key, { setRunning, setError }, { ...opts.current, fallback: () => t("common.somethingWrong") }),
    [t],
  );
  return { busy: running !== null, running, error, setError, run };
}
