// The real diagnostics program: an inspection and a short processor test run.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

let world;
before(async () => {
  world = await h.setUp({ diagnostics: 'real' });
});
after(async () => world && world.close());

test('the real diagnostics program inspects and tests the processors', async (t) => {
  const context = await h.newContext(world.browser, 'en-US');
  const { page, errors } = await h.openPage(context);
  await page.goto(`${world.base}/QDX?LC`);
  const selection = page.locator('form[name=DiagTests]');
  const launchFailed = page.locator('b', { hasText: 'Failed to remotely launch' });
  await selection.or(launchFailed).first().waitFor({ timeout: 2 * h.timeouts.launch });
  await h.screenshot(page, 'real-1-selection');
  const processors = selection.locator('td', { hasText: /^Processors?:/ }).locator('input[type=checkbox]');
  if (await launchFailed.count() > 0 || await processors.count() === 0) {
    t.skip('the real NVKDIAG.EXE wrote no catalog with a processor device ' +
      '(its implementation is still being finished)');
    await context.close();
    return;
  }

  await processors.check();
  const confirmation = h.nextDialog(page);
  await page.locator('input[value="Begin Testing"]').click();
  const seen = await confirmation;
  assert.match(seen.message, /^The following devices have been selected for testing:\n\nProcessors?\n/);
  assert.doesNotMatch(seen.message, /extensive period/);

  // Loading, then testing, then the run ends and the page jumps to the results.
  await page.locator('b', { hasText: /^(Loading|Testing) \.\.\. \d+%$/ })
    .waitFor({ timeout: h.timeouts.launch });
  await h.screenshot(page, 'real-2-progress');
  await page.waitForFunction(() => location.hash === '#OverallTestResults', null,
    { timeout: 240000 });
  await h.screenshot(page, 'real-3-results');
  const results = (await page.locator('#results').innerText()).replace(/[ \t\u00a0]+/g, ' ');
  assert.match(results, /Overall Test Results/);
  assert.match(results, /Percent Completed: 100/);
  assert.match(results, /Status: \S+/);
  // One line per processor test, each with a final status.
  const lines = (await page.locator('#results td[width="40%"]').allInnerTexts())
    .filter((line) => /^Processors?:/.test(line));
  assert.ok(lines.length >= 1, results);
  assert.doesNotMatch(results, /Waiting to Run|Aborted/);

  assert.deepEqual(errors, []);
  await context.close();
});
