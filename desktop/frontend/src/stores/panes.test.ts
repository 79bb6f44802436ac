import { describe, expect, it } from "vitest";
import { clampListWidth, LIST_MAX, LIST_MIN } from "./panes";

describe("list width", () => {
  it.each([
    ["as dragged", 400, Infinity, 400],
    ["not below the minimum", 100, Infinity, LIST_MIN],
    ["not above the maximum", 2000, Infinity, LIST_MAX],
    // At the window's minimum size (960 wide, less the rail and the sidebar) the reading
    // pane keeps its room and the list gives way.
    ["leaves the reading pane its room", 500, 960 - 64 - 224, 960 - 64 - 224 - 320],
    ["but never below the list's minimum", 500, 400, LIST_MIN],
  ])("%s", (_name, width, available, want) => {
    expect(clampListWidth(width, available)).toBe(want);
  });
});
