// The password prompt in chromium: the page's password control, a blank, a refused and an
// accepted password through the real agent, and a second browser that is still asked.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

// The agent's key; the control must scramble with the same bytes.
const kKey = [3, 6, 1, 5, 2];
function scramble(typed) {
  return Array.from(typed.toUpperCase(), (c, i) =>
    String.fromCharCode(c.charCodeAt(0) + kKey[i % kKey.length])).join('');
}

// A browser window that answers every alert and records its text.
async function openWindow(browser) {
  const context = await browser.newContext();
  const { page, errors } = await h.openPage(context);
  const alerts = [];
  page.on('dialog', (dialog) => { alerts.push(dialog.message()); dialog.accept(); });
  const cabinetRequests = [];
  page.on('request', (request) => {
    if (/ruvado/i.test(request.url())) cabinetRequests.push(request.url());
  });
  const missing = [];
  page.on('console', (message) => {
    if (/Failed to load resource/.test(message.text())) missing.push(message.location().url);
  });
  return { context, page, errors, alerts, cabinetRequests, missing };
}

async function waitForPrompt(page) {
  await page.waitForSelector('#PasswordBox', { timeout: 15000 });
}

async function submit(page, typed) {
  await page.fill('#PasswordBox', typed);
  const [response] = await Promise.all([page.waitForNavigation(), page.click('input[type=submit]')]);
  await page.waitForLoadState('load');
  return response;
}

test('password prompt, refusal, acceptance for one browser only', async () => {
  // The stand-in ends its inspect run at once, with a catalog.
  const dirs = h.makeAgentDirectory({ standinScript: '[Script]\r\nCatalog=CATALOG.INI\r\n' });
  fs.writeFileSync(path.join(dirs.agentDir, 'CATALOG.INI'),
                   '[Diagnostics]\r\nQDXFrontEndVersion=5.1\r\n');
  execFileSync(path.join(dirs.agentDir, 'nvkqdx-password'), ['set', '--dir', dirs.agentDir],
               { input: 'K3Y9\nK3Y9\n' });
  const agent = await h.startAgent(dirs);
  const { browser, userData } = await h.launchBrowser();
  try {
    const a = await openWindow(browser);
    await a.page.goto(agent.base + '/QDX?LC');
    await waitForPrompt(a.page);

    // The control: a password field of the form without a name, offering Text and EncryptedText.
    const control = await a.page.evaluate(() => {
      const box = document.PasswordForm.PasswordBox;
      return { tag: box.tagName, type: box.type, name: box.getAttribute('name'),
               inForm: box.form === document.PasswordForm,
               text: typeof box.Text, encrypted: typeof box.EncryptedText };
    });
    assert.deepStrictEqual(control, { tag: 'INPUT', type: 'password', name: null, inForm: true,
                                      text: 'string', encrypted: 'string' });

    // Every letter and digit under every key byte, typed in either case.
    const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789';
    const typedTexts = [];
    for (const c of alphabet) typedTexts.push(c.repeat(5), c.toLowerCase().repeat(5));
    const scrambled = await a.page.evaluate((texts) => texts.map((t) => {
      const box = document.PasswordForm.PasswordBox;
      box.value = t;
      return [box.Text, box.EncryptedText];
    }), typedTexts);
    for (let i = 0; i < typedTexts.length; i++) {
      assert.strictEqual(scrambled[i][0], typedTexts[i]);
      assert.strictEqual(scrambled[i][1], scramble(typedTexts[i]));
      assert.match(scrambled[i][1], /^[\x21-\x60]+$/, 'printable, unchanged by upper-casing');
    }

    // A blank entry is refused in the page.
    await a.page.fill('#PasswordBox', '');
    await a.page.click('input[type=submit]');
    assert.deepStrictEqual(a.alerts, ['Password cannot be blank!']);

    // A wrong password: the mismatch alert and the prompt again.
    await submit(a.page, 'K3Y8');
    await waitForPrompt(a.page);
    assert.strictEqual(a.alerts.length, 2);
    assert.match(a.alerts[1], /^Passwords do not match!/);

    // The refused request started nothing: no run that reloads the page, no program started.
    const again = await a.context.request.get(agent.base + '/QDX?LC&LANG=en-US&OPTION=PASSWORD');
    assert.ok(!(await again.text()).includes('http-equiv="REFRESH"'));
    assert.strictEqual(fs.existsSync(path.join(dirs.agentDir, 'STANDIN.OUT')), false);
    await a.page.goto(agent.base + '/QDX?LC&LANG=en-US&OPTION=PASSWORD');
    await waitForPrompt(a.page);

    // The right one, typed in lower case: the diagnostics page, and the session cookie is not
    // visible to scripts.
    const admitted = await submit(a.page, 'k3y9');
    assert.strictEqual(await a.page.$('#PasswordBox'), null);
    assert.strictEqual(a.alerts.length, 2);
    const setCookie = await admitted.headerValue('set-cookie');
    assert.match(setCookie, /^QDXSESSION=[0-9a-f]{32}; Path=\/QDX; HttpOnly; SameSite=Strict$/);
    assert.strictEqual(await a.page.evaluate(() => document.cookie), '');
    await h.screenshot(a.page, 'password-accepted');

    // A second browser is still asked.
    const b = await openWindow(browser);
    await b.page.goto(agent.base + '/QDX?LC');
    await waitForPrompt(b.page);
    await h.screenshot(b.page, 'password-prompt');

    for (const w of [a, b]) {
      // The browser's own icon request is the only resource allowed to be missing.
      assert.deepStrictEqual(w.missing.filter((url) => !/favicon\.ico$/.test(url)), []);
      assert.deepStrictEqual(w.errors.filter((e) => !/Failed to load resource/.test(e)), []);
      assert.deepStrictEqual(w.cabinetRequests, [], 'the control is the page script, no cabinet');
      await w.context.close();
    }
  } finally {
    await browser.close();
    await h.stopAgent(agent);
    fs.rmSync(userData, { recursive: true, force: true });
    fs.rmSync(dirs.top, { recursive: true, force: true });
  }
});
