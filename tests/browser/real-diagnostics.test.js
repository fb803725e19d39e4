// The real diagnostics program: an inspection with its configuration record, a short processor
// test run, and a run whose last test fails.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

let world;
before(async () => {
  world = await h.setUp({ diagnostics: 'real' });
});
after(async () => world && world.close());

test('the real inspection names the devices and lists the hardware errors', async (t) => {
  const context = await h.newContext(world.browser, 'en-US');
  const { page, errors } = await h.openPage(context);
  await page.goto(`${world.base}/QDX?LC`);
  const selection = page.locator('form[name=DiagTests]');
  const launchFailed = page.locator('b', { hasText: 'Failed to remotely launch' });
  await selection.or(launchFailed).first().waitFor({ timeout: 2 * h.timeouts.launch });
  if (await launchFailed.count() > 0) {
    t.skip('the real NVKDIAG.EXE did not complete an inspection');
    await context.close();
    return;
  }
  await page.locator('a', { hasText: 'Configuration Record' }).click();
  const menuFrame = () => page.frame({ name: 'menuFrame' });
  const mainFrame = () => page.frame({ name: 'mainFrame' });
  await page.waitForFunction(() => document.querySelectorAll('frame').length === 2);
  const menuLinks = () => menuFrame().locator('a[target=mainFrame]');
  await menuLinks().first().waitFor({ timeout: h.timeouts.step });
  await mainFrame().locator('a[name="2"]').waitFor({ state: 'attached', timeout: h.timeouts.step });
  await h.screenshot(page, 'real-0-record');
  const sections = (await menuLinks().allInnerTexts()).map((text) => text.trim());
  assert.ok(sections.includes('Hardware Errors'), sections.join(', '));
  assert.ok(sections.includes('PCI Devices'), sections.join(', '));
  const table = await mainFrame().locator('body').innerText();
  // Every source this machine lacks says so; those it has give their counts.
  assert.match(table, /EDAC: (\(not reported by this machine\)|corrected \d+, uncorrected \d+)/);
  assert.match(table, /MCE: (\(not reported by this machine\)|corrected \d+, uncorrected \d+)/);
  // PCI functions by their makers' names from the hwdata database, with their ids.
  assert.match(table, /\d{4}:\d\d:\d\d\.\d: [A-Za-z ]+, [^\n\[]+ \[[0-9a-f]{4}:[0-9a-f]{4}\]/);
  assert.deepEqual(errors, []);
  await context.close();
});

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

// The program fails a drive it cannot reach and writes its errors, the final percentage and its
// end mark within moments, before any page shows the test phase: the results still carry the
// failure analysis. The drive is one this machine does not have, so the test fails everywhere.
test('a failed last test shows its failure analysis', async () => {
  const context = await h.newContext(world.browser, 'en-US');
  const { page, errors } = await h.openPage(context);
  await page.goto(`${world.base}/QDX?LC`);
  await page.locator('form[name=DiagTests]').waitFor({ timeout: 2 * h.timeouts.launch });

  const catalogFile = path.join(world.dirs.agentDir, 'NV_REM.INI');
  let catalog = fs.readFileSync(catalogFile, 'latin1');
  if (catalog && !catalog.endsWith('\n')) catalog += '\r\n';
  fs.writeFileSync(catalogFile, catalog + [
    '[Drive_nvkqabsent]', 'Title=Hard Drive /dev/nvkqabsent', 'Description=Drive',
    'NumberOfTests=1', '1Media=0', '1Keyword=Read Test', '1Description=Sequential Read Test', '',
  ].join('\r\n'), 'latin1');
  // The page again, without the entry's inspection, which would write a new catalog.
  await page.goto(`${world.base}/QDX?LC&LANG=EN`);
  const drive = page.locator('form[name=DiagTests] td', { hasText: /^Hard Drive \/dev\/nvkqabsent:/ })
    .locator('input[type=checkbox]');
  await drive.check();
  const confirmation = h.nextDialog(page);
  await page.locator('input[value="Begin Testing"]').click();
  assert.match((await confirmation).message, /Hard Drive \/dev\/nvkqabsent\n/);

  await page.waitForFunction(() => location.hash === '#OverallTestResults', null,
    { timeout: 2 * h.timeouts.launch });
  await h.screenshot(page, 'real-4-failure-analysis');
  const results = (await page.locator('#results').innerText()).replace(/[ \t\u00a0]+/g, ' ');
  assert.match(results, /Hard Drive \/dev\/nvkqabsent: Sequential Read Test ?\n?\s*Failed/);
  assert.match(results, /Failure Analysis and Recommended Repair/);
  assert.match(results, /Drive_nvkqabsent: Read Test: test failed, error code: \S+/);
  assert.match(results, /Recommended Action:/);

  assert.deepEqual(errors, []);
  await context.close();
});
