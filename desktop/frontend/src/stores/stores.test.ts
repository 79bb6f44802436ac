import { beforeEach, describe, expect, it, vi } from "vitest";
import type { Status } from "../lib/api";
import { createStatusStore } from "./status";

const status = (state: Status["state"], rev?: number) => ({ state, rev }) as Status;

describe("status store", () => {
  it("stores the reply and clears loading", async () => {
    const store = createStatusStore(async () => status("locked"));
    expect(store.getState()).toMatchObject({ status: null, loading: true, error: "" });
    await store.getState().refresh();
    expect(store.getState()).toMatchObject({ status: { state: "locked" }, loading: false, error: "" });
  });

  it("keeps the previous status on failure and clears the error on the next refresh", async () => {
    let fail = false;
    const store = createStatusStore(async () => {
      if (fail) throw new Error("/status: HTTP 500");
      return status("unlocked");
    });
    await store.getState().refresh();
    fail = true;
    await store.getState().refresh();
    expect(store.getState()).toMatchObject({ status: { state: "unlocked" }, error: "/status: HTTP 500", loading: false });
    fail = false;
    const pending = store.getState().refresh();
    expect(store.getState()).toMatchObject({ loading: true, error: "" });
    await pending;
  });

  it("a slow older reply does not replace a newer one", async () => {
    const resolvers: ((s: Status) => void)[] = [];
    const store = createStatusStore(() => new Promise<Status>((ok) => resolvers.push(ok)));
    const first = store.getState().refresh();
    const second = store.getState().refresh();
    resolvers[1](status("unlocked", 7));
    await second;
    expect(store.getState().loading).toBe(true);
    resolvers[0](status("locked"));
    await first;
    expect(store.getState()).toMatchObject({ status: { state: "unlocked", rev: 7 }, loading: false });
  });

  it("polls that overlap still bring the newer statuses", async () => {
    // Every reply comes after the next poll was sent: none is the newest request's.
    const resolvers: ((s: Status) => void)[] = [];
    const store = createStatusStore(() => new Promise<Status>((ok) => resolvers.push(ok)));
    const polls = [store.getState().refresh(), store.getState().refresh()];
    resolvers[0](status("unlocked", 1));
    await polls[0];
    expect(store.getState().status?.rev).toBe(1);
    polls.push(store.getState().refresh());
    resolvers[1](status("unlocked", 2));
    await polls[1];
    expect(store.getState().status?.rev).toBe(2);
    resolvers[2](status("unlocked", 3));
    await Promise.all(polls);
    expect(store.getState()).toMatchObject({ status: { rev: 3 }, loading: false });
  });

  it("setStatus replaces the status locally", () => {
    const fetchStatus = vi.fn(async () => status("locked"));
    const store = createStatusStore(fetchStatus);
    store.getState().setStatus(status("unlocked"));
    expect(store.getState().status?.state).toBe("unlocked");
    expect(fetchStatus).not.toHaveBeenCalled();
  });
});

describe("theme store", () => {
  beforeEach(() => {
    localStorage.clear();
    vi.resetModules();
    vi.stubGlobal("document", { documentElement: { classList: { toggle: vi.fn() } } });
  });

  it("persists the theme in its stored form and applies the class", async () => {
    const { useTheme } = await import("./theme");
    expect(useTheme.getState().theme).toBe("system");
    useTheme.getState().setTheme("dark");
    expect(localStorage.getItem("vellumark.theme")).toBe('{"state":{"theme":"dark"},"version":0}');
    expect(document.documentElement.classList.toggle).toHaveBeenLastCalledWith("dark", true);
  });

  it.each([
    ['{"state":{"theme":"light"},"version":0}', "light"],
    ['{"state":{"theme":"sepia"},"version":0}', "system"],
    ["{broken", "system"],
  ])("reads the stored entry %s", async (stored, theme) => {
    localStorage.setItem("vellumark.theme", stored);
    const { useTheme } = await import("./theme");
    expect(useTheme.getState().theme).toBe(theme);
  });

  it("follows the system only for the system theme", async () => {
    const { isDark } = await import("./theme");
    expect([isDark("system", true), isDark("system", false), isDark("light", true), isDark("dark", false)]).toEqual([
      true,
      false,
      false,
      true,
    ]);
  });
});
