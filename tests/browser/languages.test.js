// The browser's language chooses the pages' language.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

let world;
before(async () => {
  world = await h.setUp({ script: { RunMs: 1000 } });
});
after(async () => world && world.close());

const languages = [
  { locale: 'de-DE', heading: 'Diagnose Geräteauswahl für Tests', begin: 'Test starten',
    record: 'Konfigurationsprotokoll', nothing: 'Es wurden keine Geräte zum Testen ausgewählt.' },
  { locale: 'fr-FR', heading: 'Diagnostics Sélection des périphériques à tester',
    begin: 'Lancer le test', record: 'Relevé de configuration' },
  { locale: 'ja-JP', heading: '診断 テストするデバイスの選択', begin: 'テスト開始', record: '構成記録' },
];

for (const language of languages) {
  test(`the pages in ${language.locale}`, async () => {
    const context = await h.newContext(world.browser, language.locale);
    const { page, errors, navigations } = await h.openPage(context);
    await h.inspectToSelection(page, world.base, `language-${language.locale}`);
    assert.ok(navigations.some((url) => url.includes(`&LANG=${language.locale}&`)),
      navigations.join('\n'));
    const form = page.locator('form[name=DiagTests]');
    assert.equal((await page.locator('tr[bgcolor="#006699"]').first().innerText()).trim(),
      language.heading);
    assert.equal(await form.locator('input[type=button]').getAttribute('value'), language.begin);
    assert.equal((await page.locator('a[href^="/QDX/CR.HTM"]').innerText()).trim(), language.record);
    if (language.nothing) {
      const dialog = h.nextDialog(page);
      await form.locator('input[type=button]').click();
      assert.ok((await dialog).message.startsWith(language.nothing));
    }
    assert.deepEqual(errors, []);
    await context.close();
  });
}
