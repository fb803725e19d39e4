// Over HTTPS with the administrator's certificate: the password prompt, the entry and the device
// selection in chromium, and a session cookie that is never sent in clear.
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
    before: (dirs) => {
      execFileSync(path.join(dirs.agentDir, 'nvkqdx-password'), ['set', '--dir', dirs.agentDir],
        { input: 'TLS42\nTLS42\n', stdio: ['pipe', 'ignore', 'pipe'] });
      execFileSync(path.join(h.buildDir, 'tests', 'nvkq_test_certificate'),
        [path.join(dirs.top, 'cert.pem'), path.join(dirs.top, 'key.pem'), '127.0.0.1', 'localhost']);
    },
    environment: (dirs) => ({
      NVKQDX_TLS_CERT: path.join(dirs.top, 'cert.pem'),
      NVKQDX_TLS_KEY: path.join(dirs.top, 'key.pem'),
    }),
  });
});
after(async () => world && world.close());

test('the pages over HTTPS, behind the password', async () => {
  assert.match(world.base, /^https:\/\/127\.0\.0\.1:\d+$/);
  // The test certificate is self-signed: this browser is told to take it, as an administrator
  // who trusts it would.
  const context = await world.browser.newContext({ ignoreHTTPSErrors: true, locale: 'en-US' });
  const { page, errors } = await h.openPage(context);
  await page.goto(`${world.base}/QDX?LC`);
  await page.waitForURL(/OPTION=PASSWORD/, { timeout: h.timeouts.step });
  await page.locator('form[name=PasswordForm] input[type=password]').fill('tls42');
  await page.locator('form[name=PasswordForm] input[type=submit]').click();
  await page.locator('form[name=DiagTests] input[type=checkbox]').first()
    .waitFor({ timeout: h.timeouts.launch });
  await h.screenshot(page, 'tls-selection');

  const [session] = (await context.cookies()).filter((cookie) => cookie.name === 'QDXSESSION');
  assert.ok(session, 'a session cookie');
  assert.equal(session.secure, true);
  assert.equal(session.httpOnly, true);
  assert.equal(session.sameSite, 'Strict');

  // The port speaks nothing but TLS: a plain request gets no page.
  const plain = world.base.replace('https://', 'http://');
  await assert.rejects(fetch(`${plain}/QDX/OK.GIF`));
  assert.deepEqual(errors, []);
  await context.close();
});
