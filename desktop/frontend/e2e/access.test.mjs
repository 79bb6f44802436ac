// The built interface in Chromium against a scripted local API: the screens
// render in light and dark, and the access flows call the routes they should.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { distDir, httpReply, launchBrowser, screenshot, startAppServer, statusReply } from "./harness.mjs";

const PHRASE = "abandon ability able about above absent absorb abstract absurd abuse access accident";

let dist;
before(() => {
  dist = distDir();
});

/** Runs `fn(page, server)` against a scripted API, closing both afterwards. */
async function withApp(api, options, fn) {
  const server = await startAppServer(dist, api);
  const browser = await launchBrowser(options);
  try {
    await fn(browser.page, server);
  } finally {
    await browser.close();
    await server.close();
  }
}

describe("onboarding screen", () => {
  for (const scheme of ["light", "dark"]) {
    test(`renders from the built page (${scheme})`, async () => {
      const api = (path) => {
        if (path === "/status") return statusReply("onboarding");
        if (path === "/detectLocale") return { locale: "en" };
      };
      await withApp(api, { colorScheme: scheme }, async (page, server) => {
        await page.goto(server.url);
        await page.getByRole("heading", { name: "Welcome to Vellumark" }).waitFor();
        assert.equal(await page.title(), "Vellumark");
        assert.equal(await page.evaluate(() => document.documentElement.lang), "en");
        assert.equal(await page.evaluate(() => document.documentElement.classList.contains("dark")), scheme === "dark");
        const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
        assert.equal(bg, scheme === "dark" ? "rgb(8, 12, 23)" : "rgb(255, 255, 255)");
        await page.getByRole("button", { name: /Create a new archive/ }).waitFor();
        await page.getByRole("button", { name: /I already have an archive/ }).waitFor();
        // Every call is a POST with a JSON text body.
        for (const c of server.calls) assert.equal(c.contentType, "application/json");
        await screenshot(page, `onboarding-choose-${scheme}`);
      });
    });
  }

  test("creates an archive: button rules, phrase, two-word confirmation", async () => {
    let state = "onboarding";
    const api = (path, body) => {
      if (path === "/status") return statusReply(state);
      if (path === "/detectLocale") return { locale: "en" };
      if (path === "/onboard") {
        assert.deepEqual(body, { Email: "ann@example.com", Password: "correct horse" });
        state = "unlocked";
        return { recoveryPhrase: PHRASE };
      }
      if (path === "/pendingDeviceRequests") return { requests: [] };
    };
    await withApp(api, {}, async (page, server) => {
      await page.goto(server.url);
      await page.getByRole("button", { name: /Create a new archive/ }).click();
      const submit = page.getByRole("button", { name: "Create archive" });
      const email = page.getByLabel("Email");
      assert.ok(await email.evaluate((el) => el === document.activeElement), "email field has the focus");
      await email.fill("ann");
      await page.getByLabel("Password", { exact: true }).fill("correct horse");
      await page.getByLabel("Confirm password").fill("correct horse");
      assert.ok(await submit.isDisabled(), "disabled without @");
      await email.fill("ann@example.com");
      await page.getByLabel("Password", { exact: true }).fill("1234567");
      await page.getByLabel("Confirm password").fill("1234567");
      assert.ok(await submit.isDisabled(), "disabled for 7 characters");
      await page.getByLabel("Password", { exact: true }).fill("correct horse");
      await page.getByText("Passwords don’t match.").waitFor();
      await page.getByLabel("Confirm password").fill("correct horse");
      assert.equal(await page.getByText("Passwords don’t match.").count(), 0);
      await screenshot(page, "onboarding-create");
      await submit.click();

      await page.getByRole("heading", { name: "Save your recovery phrase" }).waitFor();
      const words = await page.getByTestId("phrase-word").allTextContents();
      assert.deepEqual(words, PHRASE.split(" "));
      await screenshot(page, "onboarding-phrase");
      await page.getByRole("button", { name: "Continue" }).click();

      await page.getByRole("heading", { name: "Confirm your recovery phrase" }).waitFor();
      const labels = await page.locator("label").allTextContents();
      const positions = labels.map((l) => Number(/Word #(\d+)/.exec(l)?.[1])).filter((n) => n > 0);
      assert.equal(positions.length, 2);
      assert.ok(positions[0] < positions[1], "lower position first");
      const inputs = page.locator("input");
      await inputs.nth(0).fill("wrong");
      await inputs.nth(1).fill(PHRASE.split(" ")[positions[1] - 1]);
      const callsBefore = server.calls.length;
      await page.getByRole("button", { name: "Verify and finish" }).click();
      await page.getByText("Those words don’t match. Check your saved phrase and try again.").waitFor();
      assert.equal(server.calls.length, callsBefore, "the check is local");
      await screenshot(page, "onboarding-confirm-mismatch");
      await inputs.nth(0).fill(`  ${PHRASE.split(" ")[positions[0] - 1].toUpperCase()} `);
      await page.getByRole("button", { name: "Verify and finish" }).click();
      await page.getByTestId("archive-view").waitFor();
      await screenshot(page, "archive-after-onboarding");
    });
  });
});

describe("unlock screen", () => {
  test("waits for another device, then shows the denial on the form", async () => {
    let join = "pending";
    const api = (path, body) => {
      if (path === "/status") return statusReply("locked", { email: "ann@example.com" });
      if (path === "/detectLocale") return { locale: "en" };
      if (path === "/unlock") {
        assert.deepEqual(body, { Email: "ann@example.com", Password: "pw" });
        return { ok: true, pending: true };
      }
      if (path === "/joinStatus") return { status: join, error: "", deviceId: "AbCd_-12IjKlMnOp" };
    };
    await withApp(api, { colorScheme: "dark" }, async (page, server) => {
      await page.goto(server.url);
      await page.getByRole("heading", { name: "Unlock your archive" }).waitFor();
      assert.equal(await page.getByLabel("Email").inputValue(), "ann@example.com");
      const unlock = page.getByRole("button", { name: "Unlock" });
      assert.ok(await unlock.isDisabled());
      await screenshot(page, "unlock-dark");
      await page.getByLabel("Password", { exact: true }).fill("pw");
      await unlock.click();
      await page.getByRole("heading", { name: "Waiting for approval" }).waitFor();
      await page.getByText("Asking your other device…").waitFor();
      await page.getByText("AbCd _-12 IjKl MnOp").waitFor();
      await screenshot(page, "unlock-waiting-dark");
      join = "denied";
      await page.getByText("That device denied the request. You can try again.").waitFor({ timeout: 10_000 });
      assert.ok(server.calls.filter((c) => c.path === "/joinStatus").length >= 2);
    });
  });

  test("a session ended on another device says why: the password changed, or this device was removed", async () => {
    const cases = [
      ["password_changed", "en", "The archive password was changed on another device."],
      ["device_removed", "en", "This device was removed from the archive on another device"],
      ["device_removed", "ro", "Acest dispozitiv a fost eliminat din arhivă de pe alt dispozitiv"],
      [undefined, "en", null],
    ];
    for (const [ended, locale, text] of cases) {
      const api = (path) => {
        if (path === "/status") return statusReply("locked", { email: "ann@example.com", ...(ended ? { sessionEnded: ended } : {}) });
        if (path === "/detectLocale") return { locale };
      };
      await withApp(api, {}, async (page, server) => {
        await page.goto(server.url);
        await page.getByTestId("unlock-form").waitFor();
        const box = page.getByTestId("session-ended");
        if (text === null) {
          assert.equal(await box.count(), 0);
        } else {
          assert.ok((await box.innerText()).includes(text), `${ended} in ${locale}: ${await box.innerText()}`);
        }
        if (ended === "device_removed" && locale === "en") await screenshot(page, "unlock-device-removed");
      });
    }
  });

  test("help dialog, switch confirmation and a failed reset", async () => {
    const api = (path) => {
      if (path === "/status") return statusReply("locked");
      if (path === "/detectLocale") return { locale: "en" };
      if (path === "/reset") return httpReply(500, { error: "statedb: reset: disk full" });
    };
    await withApp(api, {}, async (page, server) => {
      await page.goto(server.url);
      await page.getByRole("button", { name: "Trouble signing in?" }).click();
      await page.getByRole("dialog").getByText("Your password is one recovery path. You have others.").waitFor();
      await screenshot(page, "unlock-help");
      await page.getByRole("button", { name: /Use a different account/ }).click();
      await page.getByRole("heading", { name: "Switch account?" }).waitFor();
      // The safe choice has the focus: Enter alone must not reset the device.
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Cancel");
      await page.getByRole("button", { name: "Reset this device" }).click();
      await page.getByText("statedb: reset: disk full").waitFor();
      assert.ok(await page.getByRole("button", { name: "Reset this device" }).isEnabled());
      await screenshot(page, "unlock-switch-error");
      await page.keyboard.press("Escape");
      assert.equal(await page.getByRole("dialog").count(), 0);
      assert.equal(server.calls.filter((c) => c.path === "/reset").length, 1);
    });
  });

  test("recovers with the phrase; mismatching new passwords send nothing", async () => {
    let state = "locked";
    const api = (path, body) => {
      if (path === "/status") return statusReply(state);
      if (path === "/detectLocale") return { locale: "en" };
      if (path === "/recoverWithPhrase") {
        assert.deepEqual(body, { Email: "ann@example.com", Phrase: PHRASE });
        return { ok: true };
      }
      if (path === "/resetPassword") {
        state = "unlocked";
        return { ok: true, pending: false };
      }
      if (path === "/pendingDeviceRequests") return { requests: [] };
    };
    await withApp(api, {}, async (page, server) => {
      await page.goto(server.url);
      await page.getByRole("button", { name: "Trouble signing in?" }).click();
      await page.getByRole("button", { name: /Use your recovery phrase/ }).click();
      await page.getByRole("heading", { name: "Recover with your phrase" }).waitFor();
      await page.getByLabel("Email").fill("ann@example.com");
      await page.getByLabel("Recovery phrase").fill(`  ${PHRASE}\n`);
      await screenshot(page, "unlock-phrase");
      await page.getByRole("button", { name: "Continue" }).click();
      await page.getByRole("heading", { name: "Set a new password" }).waitFor();
      await page.getByLabel("New password", { exact: true }).fill("new password 1");
      await page.getByLabel("Confirm new password").fill("new password 2");
      await page.getByRole("button", { name: "Set password and unlock" }).click();
      await page.getByText("Passwords do not match.").waitFor();
      assert.equal(server.calls.filter((c) => c.path === "/resetPassword").length, 0);
      await page.getByLabel("Confirm new password").fill("new password 1");
      await page.getByRole("button", { name: "Set password and unlock" }).click();
      await page.getByTestId("archive-view").waitFor();
    });
  });
});

describe("archive frame", () => {
  test("progress banner, update failure banner, device prompt, Romanian texts", async () => {
    let requests = [{ requestId: "r1", deviceId: "dev1", name: "Laptop" }];
    const api = (path, body) => {
      if (path === "/status")
        return statusReply("unlocked", {
          rev: 5,
          update: "failed",
          updateError: "checksum mismatch",
          sync: { active: true, folder: "INBOX", archived: 40, total: 1200, saved: 300 },
        });
      if (path === "/detectLocale") return { locale: "ro" };
      if (path === "/pendingDeviceRequests") return { requests };
      if (path === "/respondDeviceRequest") {
        assert.deepEqual(body, { RequestId: "r1", Approve: true });
        requests = [];
        return { ok: true };
      }
    };
    for (const scheme of ["light", "dark"]) {
      await withApp(api, { colorScheme: scheme }, async (page, server) => {
        requests = [{ requestId: "r1", deviceId: "dev1", name: "Laptop" }];
        await page.goto(server.url);
        await page.getByTestId("device-approval").waitFor();
        await page.getByText("Permiți acest dispozitiv?").waitFor();
        assert.equal(await page.getByTestId("approval-device-id").textContent(), "dev1");
        await page.getByText("Se arhivează Inbox…").waitFor();
        await page.getByText("300 din 1.200 de mesaje").waitFor();
        await page
          .getByText("Actualizarea a eșuat — poți folosi aplicația în continuare. (checksum mismatch)")
          .waitFor();
        await screenshot(page, `archive-approval-ro-${scheme}`);
        await page.getByRole("button", { name: "Permite" }).click();
        await page.getByTestId("device-approval").waitFor({ state: "detached" });
        assert.equal(server.calls.filter((c) => c.path === "/respondDeviceRequest").length, 1);
        await page.getByRole("button", { name: "Închide" }).click();
        assert.equal(await page.getByTestId("update-failed").count(), 0);
        await page.getByRole("button", { name: "Fișiere" }).click();
        await page.getByTestId("pane-files").waitFor();
        await screenshot(page, `archive-files-ro-${scheme}`);
      });
    }
  });

  test("device prompt: the focus denies, and an answered request stays answered", async () => {
    let requests = [{ requestId: "r1", deviceId: "dev1", name: "Laptop" }];
    let polls = 0;
    const api = async (path, body) => {
      if (path === "/status") return statusReply("unlocked", { rev: 1 });
      if (path === "/detectLocale") return { locale: "en" };
      if (path === "/pendingDeviceRequests") {
        // Later polls answer with what was pending when they arrived, but slowly: one is
        // still on its way when the user answers.
        const snapshot = requests;
        if (++polls > 1) await new Promise((ok) => setTimeout(ok, 1500));
        return { requests: snapshot };
      }
      if (path === "/respondDeviceRequest") {
        assert.deepEqual(body, { RequestId: "r1", Approve: false });
        requests = [];
        return { ok: true };
      }
    };
    await withApp(api, {}, async (page, server) => {
      await page.goto(server.url);
      await page.getByTestId("device-approval").waitFor();
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Deny");
      // Wait until a second poll is in flight, then answer with a stray Enter.
      while (server.calls.filter((c) => c.path === "/pendingDeviceRequests").length < 2) {
        await page.waitForTimeout(100);
      }
      await page.keyboard.press("Enter");
      await page.getByTestId("device-approval").waitFor({ state: "detached" });
      // The poll that was running returns the old list; the prompt stays closed.
      await page.waitForTimeout(2500);
      assert.equal(await page.getByTestId("device-approval").count(), 0);
      const answers = server.calls.filter((c) => c.path === "/respondDeviceRequest");
      assert.deepEqual(
        answers.map((c) => c.body),
        [{ RequestId: "r1", Approve: false }],
      );
    });
  });

  test("update overlay covers the access screens until the update phase ends", async () => {
    let update = "downloading";
    const api = (path) => {
      if (path === "/status") return statusReply("locked", { update, updateVersion: "2.1.0" });
      if (path === "/detectLocale") return { locale: "en" };
    };
    await withApp(api, {}, async (page, server) => {
      await page.goto(server.url);
      await page.getByText("Installing version 2.1.0").waitFor();
      await page.getByText("The app will restart automatically.").waitFor();
      await screenshot(page, "update-overlay");
      update = "idle";
      await page.getByText("Installing version 2.1.0").waitFor({ state: "detached", timeout: 15_000 });
      await page.getByRole("heading", { name: "Unlock your archive" }).waitFor();
    });
  });
});
