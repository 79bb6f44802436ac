import { describe, expect, it, vi } from "vitest";
import { watchIdle } from "./lock";

describe("idle lock", () => {
  it("fires after the idle minutes, input postpones it, stopping cancels it", () => {
    vi.useFakeTimers();
    const target = new EventTarget();
    const onIdle = vi.fn();
    const stop = watchIdle(target, 5, onIdle);
    vi.advanceTimersByTime(4 * 60_000);
    target.dispatchEvent(new Event("keydown"));
    vi.advanceTimersByTime(4 * 60_000);
    expect(onIdle).not.toHaveBeenCalled();
    vi.advanceTimersByTime(60_000);
    expect(onIdle).toHaveBeenCalledTimes(1);

    onIdle.mockClear();
    const stop2 = watchIdle(target, 1, onIdle);
    stop2();
    vi.advanceTimersByTime(10 * 60_000);
    expect(onIdle).not.toHaveBeenCalled();
    stop();
    vi.useRealTimers();
  });

  it("never fires when set to never", () => {
    vi.useFakeTimers();
    const onIdle = vi.fn();
    watchIdle(new EventTarget(), 0, onIdle);
    vi.advanceTimersByTime(24 * 60 * 60_000);
    expect(onIdle).not.toHaveBeenCalled();
    vi.useRealTimers();
  });
});
