// Settings → Devices in Chromium against the real program: two installations of one
// archive (the second approved by the first) on a real vellumark-server. A password
// changed on the first is the only one the second opens with afterwards; a device
// removed on the first can add nothing more and cannot sign in again. A running second
// device notices either at its next server call: it locks and says why.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { launchBrowser, screenshot } from "../harness.mjs";
import { skipReason, withScope } from "./program.mjs";

const SLOW = 180_000;
const TEST_TIMEOUT = 900_000;
const skip = skipReason();
const PASSWORD = "correct horse battery";
const NEW_PASSWORD = "staple gun orbit 42";

async function openPage(scope, device) {
  const browser = await launchBrowser();
  scope.defer(() => browser.close());
  await browser.context.addInitScript(() =>
    localStorage.setItem("vellumark.language", JSON.stringify({ state: { pref: "en" }, version: 0 })),
  );
  await browser.page.goto(device.url);
  return browser.page;
}

async function until(fn, what) {
  const end = Date.now() + SLOW;
  while (!(await fn())) {
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise((ok) => setTimeout(ok, 200));
  }
}

/** A second installation admitted through the local API of the first. */
async function joined(first, second, email) {
  await second.start();
  assert.equal((await second.post("/unlock", { Email: email, Password: PASSWORD })).pending, true);
  const { deviceId } = await second.post("/joinStatus");
  let requestId = "";
  await until(async () => {
    const r = (await first.post("/pendingDeviceRequests")).requests.find((x) => x.deviceId === deviceId);
    requestId = r?.requestId ?? "";
    return requestId !== "";
  }, "the join request");
  await first.post("/respondDeviceRequest", { RequestId: requestId, Approve: true });
  await until(async () => (await second.post("/joinStatus")).status !== "pending", "the join to end");
  assert.equal((await second.post("/status")).state, "unlocked");
  return deviceId;
}

describe("devices against the real program", { skip }, () => {
  test("a changed password is the only one another device opens with; a removed device can add nothing and not sign in", { timeout: TEST_TIMEOUT }, () =>
    withScope(async (scope) => {
      const server = await scope.server();
      const first = scope.device("first", server.url);
      const second = scope.device("second", server.url);
      const email = `ann.${process.pid}.${Date.now()}@example.com`;
      const createdAfter = Date.now() - 1000;
      await first.start();
      await first.post("/onboard", { Email: email, Password: PASSWORD });
      const secondId = await joined(first, second, email);

      const page = await openPage(scope, first);
      await page.getByTestId("archive-view").waitFor({ timeout: SLOW });
      await page.getByRole("button", { name: "Settings", exact: true }).click();
      await page.locator('[data-tab="devices"]').click();
      const list = page.getByTestId("device-list");
      await list.locator(`[data-device="${secondId}"]`).waitFor({ timeout: SLOW });
      await list.getByText("This device").waitFor();
      // The first device was linked when the archive was created: the server's date.
      const today = new Date().toLocaleDateString("en-US", { month: "short", day: "numeric" }); // this year: no year shown
      await list.locator(`[data-device="${(await first.post("/devices")).thisDevice}"]`).getByText(`linked ${today}, when the archive was created`).waitFor();
      for (const d of [first, second]) {
        for (const entry of (await d.post("/devices")).devices) assert.ok(entry.linkedAt * 1000 >= createdAfter - 1000 && entry.linkedAt * 1000 <= Date.now(), JSON.stringify(entry));
      }
      await screenshot(page, "live-devices");

      // The password changes on the first device.
      await page.getByLabel("Current password").fill(PASSWORD);
      await page.getByLabel("New password", { exact: true }).fill(NEW_PASSWORD);
      await page.getByLabel("New password again").fill(NEW_PASSWORD);
      await page.getByRole("button", { name: "Change password" }).click();
      await page.getByText("The archive password was changed").waitFor({ timeout: SLOW });

      // The running second device notices at its next server call: locked, and it says why.
      await assert.rejects(second.post("/createFolder", { ParentUuid: "", Name: "While changed" }));
      await until(async () => (await second.post("/status")).sessionEnded === "password_changed", "the second device to lock");
      assert.equal((await second.post("/status")).state, "locked");

      // The second device's kept secret is refused at its next start: the old password
      // fails, the new one opens it.
      await second.restart();
      assert.equal((await second.post("/status")).state, "locked");
      assert.equal((await second.post("/status")).sessionEnded, "password_changed", "still told after the restart");
      await assert.rejects(second.post("/unlock", { Email: email, Password: PASSWORD }), /unauthorized/);
      assert.equal((await second.post("/unlock", { Email: email, Password: NEW_PASSWORD })).pending, false);
      assert.equal((await second.post("/status")).sessionEnded, undefined, "forgotten once unlocked");
      await second.post("/createFolder", { ParentUuid: "", Name: "Before removal" });
      const secondPage = await openPage(scope, second);
      await secondPage.getByTestId("archive-view").waitFor({ timeout: SLOW });

      // Removed from the first device, the second can append nothing and not sign in.
      await list.locator(`[data-device="${secondId}"]`).getByRole("button", { name: /^Remove / }).click();
      const question = page.getByRole("dialog", { name: "Remove this device?" });
      await question.getByRole("button", { name: "Remove device" }).click();
      await question.waitFor({ state: "detached", timeout: SLOW });
      await list.locator(`[data-device="${secondId}"]`).waitFor({ state: "detached", timeout: SLOW });
      // (Refused by the server, or already locked: its event stream may notice first.)
      await assert.rejects(second.post("/createFolder", { ParentUuid: "", Name: "After removal" }), /HTTP (401|5\d\d)/);
      // Its open window turns to the unlock screen, saying that this device was removed.
      await secondPage
        .getByTestId("session-ended")
        .getByText("This device was removed from the archive on another device", { exact: false })
        .waitFor({ timeout: SLOW });
      await screenshot(secondPage, "live-devices-removed");
      await second.restart();
      assert.equal((await second.post("/status")).state, "locked");
      await assert.rejects(second.post("/unlock", { Email: email, Password: NEW_PASSWORD }), /HTTP 403: this device was removed from the archive/);
      // After the restart its window still says why, and a try with the password shows no
      // raw refusal of the server.
      const restartedPage = await openPage(scope, second);
      const ended = restartedPage.getByTestId("session-ended").getByText("This device was removed from the archive on another device", { exact: false });
      await ended.waitFor({ timeout: SLOW });
      await restartedPage.getByLabel("Password", { exact: true }).fill(NEW_PASSWORD);
      const answered = restartedPage.waitForResponse((r) => new URL(r.url()).pathname === "/unlock", { timeout: SLOW });
      await restartedPage.getByRole("button", { name: "Unlock", exact: true }).click();
      assert.equal((await answered).status(), 403);
      await restartedPage.waitForTimeout(300);
      await ended.waitFor();
      assert.equal(await restartedPage.getByTestId("unlock-form").getByRole("alert").count(), 0, "the warning says it; no error line");
      // The first device goes on.
      await first.post("/createFolder", { ParentUuid: "", Name: "Still here" });
    }),
  );
});
