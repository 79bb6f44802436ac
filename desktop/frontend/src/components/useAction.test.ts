import { describe, expect, it } from "vitest";
import { ApiError } from "../lib/api";
import { runAction, type ActionOptions } from "./useAction";

/** Runs one action and records every state change it makes, in order. */
async function record(fn: () => Promise<void>, options: ActionOptions = {}) {
  const log: string[] = [];
  const ok = await runAction(
    fn,
    "save",
    { setRunning: (k) => log.push(`running=${k}`), setError: (e) => log.push(`error=${e}`) },
    { ...options, fallback: () => "Something went wrong." },
  );
  return { ok, log };
}

describe("an action's busy flag and error", () => {
  const failing = (err: unknown) => async () => {
    throw err;
  };

  it.each([
    ["a success", async () => {}, {}, true, ["running=save", "error=", "running=null"]],
    [
      "a failure of the API",
      failing(new ApiError("archive is locked", 401)),
      {},
      false,
      ["running=save", "error=", "error=archive is locked", "running=null"],
    ],
    ["a failure without text", failing(undefined), {}, false, ["running=save", "error=", "error=Something went wrong.", "running=null"]],
    [
      "a failure with its own text",
      failing(new ApiError("x", 400, "imap_auth_rejected")),
      { text: (e: unknown) => `code ${(e as ApiError).code}` },
      false,
      ["running=save", "error=", "error=code imap_auth_rejected", "running=null"],
    ],
  ] as const)("%s", async (_name, fn, options, ok, log) => {
    expect(await record(fn, options)).toEqual({ ok, log });
  });

  it("hands the failure elsewhere and leaves its own error alone", async () => {
    const seen: string[] = [];
    const { ok, log } = await record(failing(new Error("imap: timeout")), { onError: (text) => seen.push(text) });
    expect(ok).toBe(false);
    expect(seen).toEqual(["imap: timeout"]);
    expect(log).toEqual(["running=save", "running=null"]);
  });

  it("clears the busy flag only after the action ended", async () => {
    let finish!: () => void;
    const log: string[] = [];
    const done = runAction(
      () => new Promise<void>((ok) => (finish = ok)),
      "",
      { setRunning: (k) => log.push(`running=${k}`), setError: () => {} },
      { fallback: () => "" },
    );
    await Promise.resolve();
    expect(log).toEqual(["running="]);
    finish();
    expect(await done).toBe(true);
    expect(log).toEqual(["running=", "running=null"]);
  });
});
