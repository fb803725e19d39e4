// With a setup password, as an administrator meets it: the prompt, a blank and a wrong
// password, the right one, and another browser still asked.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

let world;
before(async () => {
  world = await h.setUp({
    script: { RunMs: 1000 },
    before: (dirs) => {
      execFileSync(path.join(dirs.agentDir, 'nvkqdx-password'), ['set', '--dir', dirs.agentDir],
        { input: 'ABC123\nABC123\n', stdio: ['pipe', 'ignore', 'pipe'] });
    },
  });
});
after(async () => world && world.close());

async function prompt(page) {
  await page.goto(`${world.base}/QDX?LC`);
  await page.waitForURL(/OPTION=PASSWORD/, { timeout: h.timeouts.step });
  await page.locator('form[name=PasswordForm]').waitFor({ timeout: h.timeouts.step });
}

test('the setup password guards the pages', async () => {
  const context = await h.newContext(world.browser, 'en-US');
  const { page, errors } = await h.openPage(context);
  await prompt(page);
  await h.screenshot(page, 'password-prompt-1-prompt');
  // The page's control turns PasswordBox into a password field; without it nobody can enter.
  const field = page.locator('form[name=PasswordForm] input[type=password]');
  assert.equal(await field.count(), 1, 'the prompt has its password control');
  const text = await page.locator('form[name=PasswordForm]').innerText();
  assert.match(text, /Remote Diagnostics requires a Password\./);
  assert.match(text, /Password:/);
  assert.equal(await page.locator('form[name=DiagTests]').count(), 0);
  assert.equal(await page.locator('#results').isVisible(), false);

  const continueButton = page.locator('form[name=PasswordForm] input[type=submit]');
  let dialog = h.nextDialog(page);
  await continueButton.click();
  assert.deepEqual(await dialog, { type: 'alert', message: 'Password cannot be blank!' });

  await field.fill('WRONG9');
  dialog = h.nextDialog(page);
  await continueButton.click();
  const mismatch = await dialog;
  assert.equal(mismatch.type, 'alert');
  assert.equal(mismatch.message.trim(), 'Passwords do not match!');
  await page.locator('form[name=PasswordForm]').waitFor({ timeout: h.timeouts.step });
  await h.screenshot(page, 'password-prompt-2-refused');
  assert.equal(await page.locator('form[name=DiagTests]').count(), 0);

  // The refused request started nothing: no run, so no page that reloads itself, and the
  // diagnostics program was never started.
  const promptAddress = `${world.base}/QDX?LC&LANG=en-US&OPTION=PASSWORD`;
  assert.doesNotMatch(await (await context.request.get(promptAddress)).text(), /http-equiv="?refresh/i);
  assert.equal(fs.existsSync(path.join(world.dirs.agentDir, 'STANDIN.OUT')), false);
  await page.goto(promptAddress);
  await page.locator('form[name=PasswordForm]').waitFor({ timeout: h.timeouts.step });

  await page.locator('form[name=PasswordForm] input[type=password]').fill('abc123');
  await continueButton.click();
  await page.locator('form[name=DiagTests] input[type=checkbox]').first()
    .waitFor({ timeout: h.timeouts.launch });
  await h.screenshot(page, 'password-prompt-3-accepted');
  assert.equal(await page.locator('form[name=PasswordForm]').count(), 0);

  // Another browser is asked all the same.
  const other = await h.newContext(world.browser, 'en-US');
  const second = await h.openPage(other);
  await prompt(second.page);
  assert.equal(await second.page.locator('form[name=DiagTests]').count(), 0);
  await h.screenshot(second.page, 'password-prompt-4-other-browser');

  assert.deepEqual(errors, []);
  assert.deepEqual(second.errors, []);
  await other.close();
  await context.close();
});

// Cancel leaves the agent's pages for the address before "QDX": the site the agent's entry was
// published under. That site's root leads to the entry, which asks again.
test('the Cancel button goes to the address before QDX', async () => {
  const context = await h.newContext(world.browser, 'en-US');
  const { page, errors } = await h.openPage(context);
  await prompt(page);
  assert.match(page.url(), /\/QDX\?/);
  const cancel = page.locator('form[name=PasswordForm] input[type=button][value="Cancel"]');
  assert.equal(await cancel.count(), 1);
  const root = `${world.base}/`;
  const [rootResponse] = await Promise.all([
    page.waitForResponse((response) => response.url() === root, { timeout: h.timeouts.step }),
    cancel.click(),
  ]);
  assert.equal(rootResponse.status(), 302);
  assert.equal(rootResponse.headers().location, '/QDX?LC');
  await page.waitForURL(/\/QDX\?LC&LANG=en-US&URL=.*&OPTION=PASSWORD$/, { timeout: h.timeouts.step });
  await page.locator('form[name=PasswordForm]').waitFor({ timeout: h.timeouts.step });
  assert.deepEqual(errors, []);
  await context.close();
});
