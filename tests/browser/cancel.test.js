// Cancel Testing during a run: the run ends as aborted.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

let world;
before(async () => {
  world = await h.setUp({ script: { LoadPercent: 100, TestMs: 8000, RunMs: 1000 } });
});
after(async () => world && world.close());

test('Cancel Testing ends the run as aborted', async () => {
  const context = await h.newContext(world.browser, 'en-US');
  const { page, errors } = await h.openPage(context);
  await h.inspectToSelection(page, world.base, 'cancel-1');

  await page.locator('input[name=D_1]').check();
  await page.locator('input[name=D_3]').check();
  const confirmation = h.nextDialog(page);
  await page.locator('input[value="Begin Testing"]').click();
  assert.match((await confirmation).message, /Processor\nNetwork Adapter\n/);
  // No drive or memory among them: no warning.
  assert.doesNotMatch((await confirmation).message, /extensive period/);

  const cancel = page.locator('input[type=button][value="Cancel Testing"]');
  await cancel.waitFor({ timeout: h.timeouts.launch });
  await h.screenshot(page, 'cancel-2-testing');
  const question = h.nextDialog(page);
  await cancel.click();
  assert.deepEqual(await question, { type: 'confirm', message: 'Are you sure you want to cancel?' });
  await page.waitForURL(/\/QDX\?LC&LANG=&OPTION=CANCEL$/, { timeout: h.timeouts.step });
  // The progress stays until the program has ended, without the button.
  if (await page.locator('meta[http-equiv=REFRESH]').count() > 0) {
    assert.equal(await cancel.count(), 0);
    await h.screenshot(page, 'cancel-3-cancelling');
  }

  await page.locator('form[name=DiagTests]').waitFor({ timeout: h.timeouts.step });
  await page.locator('#results', { hasText: 'Overall Test Results' }).waitFor({ timeout: 5000 });
  await h.screenshot(page, 'cancel-4-aborted');
  const results = (await page.locator('#results').innerText()).replace(/[ \t\u00a0]+/g, ' ');
  assert.match(results, /Status: Aborted/);
  assert.match(results, /Processor: Register Test ?\n?\s*Aborted/);
  assert.match(results, /Processor: Cache Test ?\n?\s*Aborted/);
  assert.match(results, /Network Adapter: Loopback Test ?\n?\s*Aborted/);
  assert.doesNotMatch(results, /Passed/);

  assert.deepEqual(errors, []);
  await context.close();
});
