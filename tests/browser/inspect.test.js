// The entry address: the language redirect, the inspection's loading progress, the device
// selection.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

let world;
before(async () => {
  world = await h.setUp({ script: { LoadPercent: 40, RunMs: 4000 } });
});
after(async () => world && world.close());

test('the entry page redirects with the language, shows the loading, then the selection', async () => {
  const context = await h.newContext(world.browser, 'en-US');
  const { page, errors, navigations } = await h.openPage(context);
  // What the entry address answers before any language is known: a blank page that redirects.
  const body = await (await fetch(`${world.base}/QDX?LC`)).text();
  assert.match(body, /var mydest = '\/QDX\?LC&LANG=';/);
  assert.doesNotMatch(body, /DiagTests/);

  await page.goto(`${world.base}/QDX?LC`);
  const loading = page.locator('b', { hasText: /^Loading \.\.\. 40%$/ });
  await loading.waitFor({ timeout: h.timeouts.launch });
  await h.screenshot(page, 'inspect-1-loading');

  // The redirect asked for an inspection in the browser's language and kept the entry marker.
  assert.ok(
    navigations.some((url) =>
      url.startsWith(`${world.base}/QDX?LC&LANG=en-US&URL=${world.base}/QDX?LC&OPTION=INSPECT`)),
    navigations.join('\n'));

  // The progress page reloads itself and draws the bar: 40 of 100 pixels blue.
  assert.equal(await page.locator('meta[http-equiv=REFRESH]').getAttribute('content'), '5');
  assert.equal(await page.locator('td[bgcolor="#0000FF"]').getAttribute('width'), '40');
  assert.equal(await page.locator('input[value="Cancel Testing"]').count(), 0);

  const boxes = page.locator('form[name=DiagTests] input[type=checkbox]');
  await boxes.first().waitFor({ timeout: h.timeouts.step });
  await h.screenshot(page, 'inspect-2-selection');
  assert.equal(await boxes.count(), 3);
  const rows = await page.locator('form[name=DiagTests] td[align=LEFT]').allInnerTexts();
  assert.deepEqual(rows.map((row) => row.replace(/\s+/g, ' ').trim()), [
    'Processor: Stand-in processor',
    'Hard Drive C:\\: Primary (* Drive Self Test)',
    'Network Adapter: Ethernet',
  ]);
  assert.equal(await page.locator('meta[http-equiv=REFRESH]').count(), 0);
  await assert.doesNotReject(
    page.locator('input[type=button][value="Begin Testing"]').waitFor({ timeout: 1000 }));
  assert.equal(await page.locator('a', { hasText: 'Configuration Record' }).getAttribute('href'),
    '/QDX/CR.HTM?LC');
  assert.match(await page.locator('p.version').innerText(), /Tessara Version 9\.1 \(12\/01\/2026 10:00AM\)/);
  // The page stayed on the entry marker's address: the run's end jumps within the page.
  assert.match(page.url(), /^[^#]*\?LC&LANG=en-US&[^#]*(#OverallTestResults)?$/);

  // Pictures of the page load.
  const broken = await page.evaluate(() =>
    [...document.images].filter((image) => !image.complete || image.naturalWidth === 0)
      .map((image) => image.src));
  assert.deepEqual(broken, []);

  // Nothing ticked: the alert explains, nothing is sent.
  const dialog = h.nextDialog(page);
  const before = page.url();
  await page.locator('input[value="Begin Testing"]').click();
  const seen = await dialog;
  assert.equal(seen.type, 'alert');
  assert.equal(seen.message, 'No devices have been selected for testing.\n\n' +
    'Please check the box of the device(s) to be tested\nand then press the Begin Testing button.');
  assert.equal(page.url(), before);

  assert.deepEqual(errors, []);
  await context.close();
});
