// The configuration record: the frameset, the section menu with its icons, a jump to a section,
// the changed rows in red.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

const separator = '_'.repeat(46);
function record(memorySize) {
  const lines = [];
  const section = (title, rows) => lines.push(title, separator, ...rows, '');
  const filler = (name) => Array.from({ length: 25 }, (_, i) => `  ${name} item ${i + 1} = value ${i + 1}`);
  section('System Information', ['Machine Name = STANDIN', ...filler('System')]);
  section('Memory', [`Total Memory = ${memorySize}`, ...filler('Memory')]);
  section('Storage', ['Drive C: = 512 GB', ...filler('Storage')]);
  return lines.join('\r\n');
}

let world;
before(async () => {
  world = await h.setUp({
    script: { RunMs: 1000, NowLogFile: 'NEXT.LOG' },
    files: { 'BASE.LOG': record('8192 MB'), 'NEXT.LOG': record('4096 MB') },
  });
});
after(async () => world && world.close());

test('the configuration record shows the sections, jumps to one, marks the changes red', async () => {
  const context = await h.newContext(world.browser, 'en-US');
  const { page, errors } = await h.openPage(context);
  await h.inspectToSelection(page, world.base);

  await page.locator('a', { hasText: 'Configuration Record' }).click();
  await page.waitForURL(`${world.base}/QDX/CR.HTM?LC`);
  assert.equal(await page.locator('frameset').getAttribute('cols'), '160,*');
  const menuFrame = () => page.frame({ name: 'menuFrame' });
  const mainFrame = () => page.frame({ name: 'mainFrame' });
  await page.waitForFunction(() => document.querySelectorAll('frame').length === 2);
  const menuLinks = () => menuFrame().locator('a[target=mainFrame]');
  await menuLinks().first().waitFor({ timeout: h.timeouts.step });
  await mainFrame().locator('a[name="2"]').waitFor({ state: 'attached', timeout: h.timeouts.step });
  await h.screenshot(page, 'record-1-frameset');

  // One entry per section, "Failed" for the changed one, "OK" for the others; the icons load.
  assert.deepEqual((await menuLinks().allInnerTexts()).map((text) => text.trim()),
    ['System Information', 'Memory', 'Storage']);
  const icons = await menuFrame().locator('a[target=mainFrame] img').evaluateAll((images) =>
    images.map((image) => [new URL(image.src).pathname, image.complete && image.naturalWidth > 0]));
  assert.deepEqual(icons, [['/QDX/OK.GIF', true], ['/QDX/Failed.GIF', true], ['/QDX/OK.GIF', true]]);

  // The changed row is red with both sides; the unchanged rows are not.
  const red = mainFrame().locator('tr[bgcolor="#FF0000"]');
  assert.equal(await red.count(), 1);
  const redText = (await red.innerText()).replace(/\s+/g, ' ');
  assert.match(redText, /Total Memory = 8192 MB.*Total Memory = 4096 MB/);
  assert.equal(await red.evaluate((row) => getComputedStyle(row).backgroundColor), 'rgb(255, 0, 0)');
  assert.equal(await mainFrame().locator('tr', { hasText: 'Machine Name = STANDIN' })
    .getAttribute('bgcolor'), null);

  // A click on a section scrolls the table to it.
  assert.equal(await mainFrame().evaluate(() => window.scrollY), 0);
  await menuLinks().nth(1).click();
  await page.waitForFunction(() => {
    const frame = window.frames.mainFrame;
    return frame && frame.location.hash === '#1' && frame.document.readyState === 'complete';
  }, null, { timeout: h.timeouts.step });
  await mainFrame().locator('a[name="1"]').waitFor({ state: 'attached' });
  const top = await mainFrame().evaluate(async () => {
    await new Promise((resolve) => requestAnimationFrame(() => resolve()));
    return [window.scrollY, document.getElementsByName('1')[0].getBoundingClientRect().top];
  });
  assert.ok(top[0] > 0, `the table scrolled (${top})`);
  assert.ok(Math.abs(top[1]) < 40, `the section stands at the top (${top})`);
  await page.screenshot({ path: require('node:path').join(h.resultsDir, 'record-2-memory.png') });

  assert.deepEqual(errors, []);
  await context.close();
});
