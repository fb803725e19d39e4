// Two devices tested: the confirmation, the loading and testing progress, the results, and the
// one jump to them.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

let world;
before(async () => {
  world = await h.setUp({
    script: {
      LoadPercent: 50, LoadMs: 6000, TestMs: 4000, RunMs: 3000, FailKeyword: 'CPU Cache Test',
    },
  });
});
after(async () => world && world.close());

test('a test run of two devices, from the confirmation to the results', async () => {
  const context = await h.newContext(world.browser, 'en-US');
  const { page, errors, navigations } = await h.openPage(context);
  await h.inspectToSelection(page, world.base, 'testrun-1');

  await page.locator('input[name=D_1]').check();
  await page.locator('input[name=D_2]').check();
  const dialog = h.nextDialog(page);
  await page.locator('input[value="Begin Testing"]').click();
  const seen = await dialog;
  assert.equal(seen.type, 'confirm');
  assert.equal(seen.message,
    'The following devices have been selected for testing:\n\nProcessor\nHard Drive C:\n' +
    '\n\nTesting of these devices may take an extensive period of time.\n' +
    '\n\nPress OK to Begin Testing or Cancel to change selections');

  await page.locator('b', { hasText: /^Loading \.\.\. 50%$/ }).waitFor({ timeout: h.timeouts.launch });
  assert.ok(navigations.some((url) => url.endsWith('/QDX?LC&LANG=&OPTION=TEST&d1&d2&end')),
    navigations.join('\n'));
  assert.equal(await page.locator('input[value="Cancel Testing"]').count(), 0);
  await h.screenshot(page, 'testrun-2-loading');

  const cancel = page.locator('input[type=button][value="Cancel Testing"]');
  await cancel.waitFor({ timeout: h.timeouts.step });
  assert.match(await page.locator('b', { hasText: /^Testing \.\.\. / }).innerText(), /^Testing \.\.\. \d+%$/);
  await h.screenshot(page, 'testrun-3-testing');

  // The run ends: the selection comes back with the results below it, and the page jumps to them.
  const overall = page.locator('#results', { hasText: 'Overall Test Results' });
  await page.locator('form[name=DiagTests]').waitFor({ timeout: h.timeouts.step });
  await overall.waitFor({ timeout: h.timeouts.step });
  await page.waitForFunction(() => location.hash === '#OverallTestResults', null,
    { timeout: 10000 });
  const anchorTop = await page.evaluate(() => {
    const anchor = document.getElementsByName('OverallTestResults')[0] ||
      document.getElementById('OverallTestResults');
    return anchor.getBoundingClientRect().top;
  });
  // Scrolled as far as the page allows: the results' heading is in view.
  assert.ok(await page.evaluate(() => window.scrollY) > 0, 'the page scrolled');
  assert.ok(anchorTop >= -5 && anchorTop < 600 / 2, `the results are in view (${anchorTop})`);
  await h.screenshot(page, 'testrun-4-results');

  const results = (await page.locator('#results').innerText()).replace(/[ \t\u00a0]+/g, ' ');
  assert.match(results, /Previous Overall Test Results/);
  assert.match(results, /Number of Tests Completed: 3/);
  assert.match(results, /Percent Completed: 100/);
  assert.match(results, /Status: Failed/);
  assert.match(results, /Previous Individual Test Results/);
  assert.match(results, /Processor: Register Test ?\n?\s*Passed/);
  assert.match(results, /Processor: Cache Test ?\n?\s*Failed/);
  assert.match(results, /Hard Drive C:\\: Drive Self Test ?\n?\s*Passed/);
  assert.match(results, /Failure Analysis and Recommended Repair/);
  assert.match(results, /CPU0: CPU Cache Test: test failed, error code: E-0042 - Stand-in failure/);
  assert.match(results, /Recommended Action:\s*\n?\s*Replace it/);

  // Once: the next visit of the page stays at the top.
  await page.goto(page.url().split('#')[0]);
  assert.equal(await page.evaluate(() => location.hash), '');
  assert.equal(await page.evaluate(() => window.scrollY), 0);
  await h.screenshot(page, 'testrun-5-again');

  assert.deepEqual(errors, []);
  await context.close();
});
